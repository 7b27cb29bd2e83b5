#pragma once

#include <functional>

#include "record/Presets.h"

namespace grel {

// What a main window offers its menus, each callable bound to that window's own model.
// The window builds a fresh record whenever the menus ask, so what it holds always
// follows the window's state. An empty std::function is an absent action.
struct GrelActions {
    std::function<void()> importImage;
    // Present only while a photo is loaded and no export runs. (`export` itself is a
    // C++ keyword, hence the longer name.)
    std::function<void()> exportImage;
    std::function<void(const FilterPreset&)> applyFilter;
    std::function<bool(const FilterPreset&)> isFilterActive;
    std::function<void(const FilmSimulation&)> applyFilm;
    std::function<bool(const FilmSimulation&)> isFilmActive;
};

}  // namespace grel

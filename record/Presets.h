#pragma once

#include <array>
#include <string_view>

#include "record/Adjustments.h"

namespace grel {

// A colour filter on the lens, imitated by fixed channel-mixer weights.
struct FilterPreset {
    std::string_view name;  // display name and identity
    double red;
    double green;
    double blue;
};

// The Filters menu, in menu order.
extern const std::array<FilterPreset, 8> filterPresets;

// `adjustments` with the mixer replaced by the preset's weights; nothing else changes.
Adjustments applyingFilter(Adjustments adjustments, const FilterPreset& preset);

// True when each mixer weight lies strictly within 0.005 of the preset's; NaN never matches.
bool filterMatches(const Adjustments& adjustments, const FilterPreset& preset);

// A classic film stock's look: a complete record under a name.
struct FilmSimulation {
    std::string_view name;  // display name and identity
    Adjustments look;
};

// The Film menu, in menu order.
extern const std::array<FilmSimulation, 9> filmSimulations;

// The film's look with the user's vignette and HDR settings of `current` put in.
Adjustments mergedFilmLook(const Adjustments& current, const FilmSimulation& film);

// True when `current` equals the merged look exactly.
bool filmMatches(const Adjustments& current, const FilmSimulation& film);

const FilterPreset* findFilterPreset(std::string_view name);
const FilmSimulation* findFilmSimulation(std::string_view name);

}  // namespace grel

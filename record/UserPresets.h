#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/Adjustments.h"

namespace grel {

// A look the user saved under a name: a whole record, kept as a settings file
// NAME.grelworks in the presets folder. Applying one sets all seventeen fields.
struct UserPreset {
    std::string name;
    Adjustments look;
};

// $XDG_CONFIG_HOME/Grelworks/presets, or ~/.config/Grelworks/presets when that is unset;
// nothing when neither it nor $HOME is known.
std::optional<std::filesystem::path> userPresetsFolder();

// Why `name` cannot name a preset file (empty, a path, hidden, too long), or nothing.
std::optional<std::string> presetNameProblem(std::string_view name);

// The presets in `folder`, sorted by name; a missing folder has none. Files that cannot
// be read are left out, each with a line in `skipped` when given.
std::vector<UserPreset> loadUserPresets(const std::filesystem::path& folder,
                                        std::vector<std::string>* skipped = nullptr);

// The preset's file in `folder`.
std::filesystem::path userPresetFile(const std::filesystem::path& folder, std::string_view name);

// Saves (or replaces) a preset, creating the folder when needed. Nothing on success,
// else a message for the user.
std::optional<std::string> saveUserPreset(const std::filesystem::path& folder, std::string_view name,
                                          const Adjustments& look);

}  // namespace grel

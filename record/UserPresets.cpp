/*
 * Keeps presets as one settings file per name, so the file name is the only place a preset's name
 * is stored. Saving checks the name, makes the folder, then hands the record to writeSettingsFile;
 * loading lists the folder and takes each name back from its file's stem. Failures come back as
 * values: a message, an empty result or a line in the caller's list.
 */
#include "record/UserPresets.h"

#include <algorithm>
#include <cstdlib>

#include "record/SettingsFile.h"

namespace grel {

namespace fs = std::filesystem;

std::optional<fs::path> userPresetsFolder()
{
    // Only an absolute XDG_CONFIG_HOME counts, as the XDG base directory rules say.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    // An empty value fails this test too and falls through to $HOME.
    if (config && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/')
            return std::nullopt;
        base = fs::path(home) / ".config";
    }
    return base / "Grelworks" / "presets";
}

std::optional<std::string> presetNameProblem(std::string_view name)
{
    // A name becomes a file name: it may not leave the folder, hide the file or exceed
    // what file systems take (255 bytes, with the extension).
    if (name.find_first_not_of(" \t") == std::string_view::npos)
        return "A preset needs a name.";
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return "A preset's name can't contain \u201C/\u201D.";
    // front() needs a non-empty name, which the blank check above ensures.
    if (name.front() == '.')
        return "A preset's name can't begin with \u201C.\u201D.";
    // The extension takes 10 bytes, so a name may have up to 245 bytes, not characters.
    if (name.size() + settingsFileExtension.size() > 255)
        return "That name is too long for a preset.";
    return std::nullopt;
}

fs::path userPresetFile(const fs::path& folder, std::string_view name)
{
    // Appended as text because replace_extension would cut a name at its last dot: "v1.5" becomes
    // "v1.5.grelworks", whose stem is "v1.5" again.
    return folder / (std::string(name) + std::string(settingsFileExtension));
}

std::vector<UserPreset> loadUserPresets(const fs::path& folder, std::vector<std::string>* skipped)
{
    std::vector<UserPreset> presets;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    // Any failure to open the folder, not just its absence, ends here with nothing added to
    // `skipped`.
    if (error)
        return presets;
    for (const fs::directory_entry& entry : entries) {
        const fs::path& file = entry.path();
        const std::string filename = file.filename().string();
        if (file.extension() != settingsFileExtension || filename.front() == '.' || !entry.is_regular_file(error))
            continue;
        SettingsReading reading = readSettingsFile(file);
        if (!reading.adjustments) {
            if (skipped)
                skipped->push_back(reading.error);
            continue;
        }
        presets.push_back({file.stem().string(), *reading.adjustments});
    }
    // Names compare byte by byte, so "Zebra" comes before "apple".
    std::sort(presets.begin(), presets.end(),
              [](const UserPreset& a, const UserPreset& b) { return a.name < b.name; });
    return presets;
}

std::optional<std::string> saveUserPreset(const fs::path& folder, std::string_view name, const Adjustments& look)
{
    if (std::optional<std::string> problem = presetNameProblem(name))
        return problem;
    std::error_code error;
    fs::create_directories(folder, error);
    // A folder that already exists sets no error.
    if (error)
        return "The presets folder \u201C" + folder.string() + "\u201D couldn't be made: " + error.message() + ".";
    return writeSettingsFile(userPresetFile(folder, name), look);
}

}  // namespace grel

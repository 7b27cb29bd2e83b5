#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/Adjustments.h"

namespace grel {

// A settings file (".grelworks", MIME type application/x-grelworks-settings) is the
// record saved as a small JSON object:
//
//   {
//     "format": "grelworks-settings",
//     "version": 1,
//     "adjustments": {
//       "red": 0.3,
//       "green": 0.59,
//       ...
//     }
//   }
//
// "adjustments" holds the record's fields by their names in code (those of
// adjustmentFields), each a JSON number written with the fewest digits that read back
// to the same 64-bit value, so a record survives a save and a load exactly, including
// values outside the slider ranges. The same text goes through the clipboard.
//
// Reading: a field that is missing takes its default; a member no version-1 reader
// knows is skipped with a warning; a value that is not a finite number is refused with
// a message naming its field; "format" must be "grelworks-settings" and "version" 1.
inline constexpr std::string_view settingsFormatName = "grelworks-settings";
inline constexpr int settingsVersion = 1;
inline constexpr std::string_view settingsFileExtension = ".grelworks";
inline constexpr std::string_view settingsMimeType = "application/x-grelworks-settings";

// What reading a settings text gave: the record, or the reason it was refused; and
// what was skipped on the way.
struct SettingsReading {
    std::optional<Adjustments> adjustments;  // absent when refused
    std::string error;                       // why it was refused; empty otherwise
    std::vector<std::string> warnings;       // members that were skipped
};

// Reads a settings text. A pure function of the bytes: never throws, for any input.
SettingsReading parseSettings(std::string_view text);

// The settings text of a record, ending in a newline. Every field must be finite
// (JSON has no NaN or infinity): otherwise throws std::invalid_argument naming the field.
std::string formatSettings(const Adjustments& adjustments);

// Reads a settings file; a file that cannot be read is refused with a message naming it.
SettingsReading readSettingsFile(const std::filesystem::path& file);

// Writes a settings file in full or not at all: the text goes to a temporary file
// beside it that replaces `file` once it is on disk. Nothing on success, else a
// message for the user that names the file.
std::optional<std::string> writeSettingsFile(const std::filesystem::path& file, const Adjustments& adjustments);

}  // namespace grel

#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "record/Adjustments.h"
#include "render/Export.h"

namespace grel::convert {

// What the command line asks for.
struct ConvertOptions {
    enum class Action { convert, list, help, version };
    Action action = Action::convert;

    // Files, folders (with --recursive) and "-" for standard input.
    std::vector<std::filesystem::path> inputs;
    // A file (one input), a folder, or "-" for standard output.
    std::optional<std::filesystem::path> output;
    // -o names a folder: one that exists, or one written with a trailing slash, which
    // is made when missing.
    bool outputIsFolder = false;
    FileType format = FileType::jpeg;
    ExportOptions exportOptions;  // --depth, --grey
    Adjustments adjustments;  // --settings, then --film, then --filter, then each --set in order
    // What the user should hear about but need not stop for (unknown fields in a
    // settings file).
    std::vector<std::string> warnings;
    bool autoLevels = false;
    int jobs = 1;
    bool verbose = false;
    bool quiet = false;      // errors and warnings only
    bool overwrite = false;
    bool convertProfiles = false;  // embedded colour profiles converted to sRGB first
    bool recursive = false;  // folders as inputs: every image below them
    bool allowOutOfRange = false;
    bool allowDamaged = false;  // damaged inputs converted as far as they decode, with a warning
};

// The name "-" that stands for standard input (as an input) or standard output (as -o).
inline const std::filesystem::path standardStream = "-";

// A command line that cannot be carried out; the text says why and how to mend it.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

ConvertOptions parseOptions(int argc, char** argv);

std::string helpText();
// The films, the user's own presets, the filters and the fields with their defaults and
// slider ranges.
std::string listText();

// "jpg", "png" or "tif".
std::string extensionFor(FileType type);

}  // namespace grel::convert

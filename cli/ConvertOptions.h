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

    std::vector<std::filesystem::path> inputs;
    std::optional<std::filesystem::path> output;  // a file (one input) or an existing folder
    FileType format = FileType::jpeg;
    Adjustments adjustments;  // --film, then --filter, then each --set in order
    bool autoLevels = false;
    int jobs = 1;
    bool verbose = false;
    bool overwrite = false;
    bool convertProfiles = false;  // embedded colour profiles converted to sRGB first
};

// A command line that cannot be carried out; the text says why and how to mend it.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

ConvertOptions parseOptions(int argc, char** argv);

std::string helpText();
// The films, the filters and the fields with their defaults and slider ranges.
std::string listText();

// "jpg", "png" or "tif".
std::string extensionFor(FileType type);

}  // namespace grel::convert

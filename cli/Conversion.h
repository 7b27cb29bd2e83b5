#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/ConvertOptions.h"

namespace grel::convert {

// One input and where its picture goes.
struct ConversionTask {
    std::filesystem::path input;   // as the user named it, or as found below a folder; "-" for standard input
    std::filesystem::path output;  // "-" for standard output
    std::filesystem::path source;  // the file read: `input`, or the copy of standard input
    bool makesFolder = false;      // the output's folder is made when missing (-o DIR/, -r)
    std::optional<std::string> problem;  // known before converting: the task fails with it
};

// What was piped into standard input, kept in a temporary file: the engine reads its
// source more than once, and a pipe can be read only once. The file's name is removed
// at once, so nothing is left behind however the program ends; `path()` reaches it
// through the process's open descriptor.
class StandardInputCopy {
public:
    StandardInputCopy();  // reads all of standard input; throws std::runtime_error saying why it could not
    ~StandardInputCopy();
    StandardInputCopy(const StandardInputCopy&) = delete;
    StandardInputCopy& operator=(const StandardInputCopy&) = delete;
    std::filesystem::path path() const;

private:
    int fd_ = -1;
};

// How a path is named in messages: quoted, or "Standard input" / "Standard output" for "-".
std::string shownPath(const std::filesystem::path& path, bool asOutput = false);

// Where each input's output goes: into the folder named by -o (below it, the folders
// an image was found in with -r), at the file named by -o, or next to the input as
// NAME-grel.EXT. `standardInputCopy` is the file that holds what was read from "-".
std::vector<ConversionTask> planConversions(const ConvertOptions& options,
                                            const std::filesystem::path& standardInputCopy = {});

// What became of one file.
struct ConversionResult {
    enum class Outcome { converted, skipped, failed };
    Outcome outcome = Outcome::converted;
    std::optional<std::string> message;  // for the user, naming the file; none when converted
    std::optional<std::string> warning = std::nullopt;  // for a file converted all the same (a damaged photo)
};

// Converts one file. Never writes over any of `inputs`, and over an existing output only
// with --overwrite (else the file is skipped).
ConversionResult convertFile(const ConversionTask& task, const ConvertOptions& options,
                             const std::vector<std::filesystem::path>& inputs);

// What happened to one file, reported as each one finishes (from worker threads, one
// report at a time).
struct ConversionReport {
    const ConversionTask& task;
    const ConversionResult& result;
    std::size_t finished;
    std::size_t total;
};

struct ConversionCounts {
    std::size_t converted = 0, skipped = 0, failed = 0;
};

// Converts every task with `options.jobs` files at once.
ConversionCounts convertAll(const std::vector<ConversionTask>& tasks, const ConvertOptions& options,
                            const std::function<void(const ConversionReport&)>& report);

}  // namespace grel::convert

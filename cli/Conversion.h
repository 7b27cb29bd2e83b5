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
    std::filesystem::path input;
    std::filesystem::path output;
};

// Where each input's output goes: into the folder named by -o, at the file named by
// -o, or next to the input as NAME-grel.EXT.
std::vector<ConversionTask> planConversions(const ConvertOptions& options);

// Converts one file. Nothing on success, else a message for the user that names the
// file. Never writes over any of `inputs`, and over an existing output only with
// --overwrite.
std::optional<std::string> convertFile(const ConversionTask& task, const ConvertOptions& options,
                                       const std::vector<std::filesystem::path>& inputs);

// What happened to one file, reported as each one finishes (from worker threads, one
// report at a time).
struct ConversionReport {
    const ConversionTask& task;
    std::optional<std::string> error;
    std::size_t finished;
    std::size_t total;
};

// Converts every task with `options.jobs` files at once. Returns how many failed.
std::size_t convertAll(const std::vector<ConversionTask>& tasks, const ConvertOptions& options,
                       const std::function<void(const ConversionReport&)>& report);

}  // namespace grel::convert

#include "cli/Conversion.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <vips/vips.h>

#include "render/Loading.h"
#include "render/Renderer.h"
#include "render/ThreadPool.h"

namespace grel::convert {

namespace fs = std::filesystem;

namespace {

std::string inQuotes(const fs::path& path)
{
    return "\u201C" + path.string() + "\u201D";
}

// A spelling of the path that two spellings of one file share, even before it exists.
fs::path normalised(const fs::path& path)
{
    std::error_code error;
    fs::path result = fs::weakly_canonical(fs::absolute(path), error);
    return error ? fs::absolute(path).lexically_normal() : result;
}

bool isSameFile(const fs::path& a, const fs::path& b)
{
    std::error_code error;
    return fs::equivalent(a, b, error) || normalised(a) == normalised(b);
}

// Why the input cannot be converted before any decoding is tried, or nothing.
std::optional<std::string> inputProblem(const fs::path& input)
{
    std::error_code error;
    const fs::file_status status = fs::status(input, error);
    if (!fs::exists(status))
        return inQuotes(input) + " doesn't exist.";
    if (fs::is_directory(status))
        return inQuotes(input) + " is a folder, not an image.";
    if (!fs::is_regular_file(status))
        return inQuotes(input) + " is not a regular file.";
    const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return inQuotes(input) + " can't be read: " + std::strerror(errno) + ".";
    ::close(fd);
    return std::nullopt;
}

// An output that was there before (or appeared while the picture was being made), left
// as it was.
std::string existingOutput(const ConversionTask& task)
{
    return inQuotes(task.output) + " already exists; use --overwrite to replace it (converting " +
           inQuotes(task.input) + ").";
}

std::string notAnImage(const fs::path& input)
{
    return inQuotes(input) + " couldn't be opened as an image.";
}

}  // namespace

std::vector<ConversionTask> planConversions(const ConvertOptions& options)
{
    const bool intoFolder = options.output && fs::is_directory(*options.output);
    const std::string suffix = "-grel." + extensionFor(options.format);
    std::vector<ConversionTask> tasks;
    for (const fs::path& input : options.inputs) {
        fs::path output;
        if (intoFolder)
            output = *options.output / (input.stem().string() + suffix);
        else if (options.output)
            output = *options.output;
        else
            output = input.parent_path() / (input.stem().string() + suffix);
        tasks.push_back({input, output});
    }
    return tasks;
}

std::optional<std::string> convertFile(const ConversionTask& task, const ConvertOptions& options,
                                       const std::vector<fs::path>& inputs)
{
    if (std::optional<std::string> problem = inputProblem(task.input))
        return problem;
    for (const fs::path& input : inputs)
        if (isSameFile(task.output, input))
            return inQuotes(task.output) + " is an input file; it is never written over (converting " +
                   inQuotes(task.input) + ").";
    std::error_code error;
    if (fs::exists(fs::symlink_status(task.output, error)) && !options.overwrite)
        return existingOutput(task);

    Adjustments adjustments = options.adjustments;
    if (options.autoLevels) {
        const std::optional<Image> preview = Renderer::loadThumbnail(task.input, Renderer::previewMaxPixelSize);
        if (!preview)
            return notAnImage(task.input);
        if (const auto levels = Renderer::autoLevels(*preview, adjustments, Renderer::autoClipFraction)) {
            adjustments.blackPoint = levels->first;
            adjustments.whitePoint = levels->second;
        }
    }
    try {
        Renderer::exportImage(task.input, adjustments, task.output, options.format,
                              options.overwrite ? ExistingFile::replace : ExistingFile::keep);
    } catch (const DestinationExists&) {
        return existingOutput(task);
    } catch (const ExportError& e) {
        if (e.errorCase() == ExportError::unreadableSource)
            return notAnImage(task.input);
        return inQuotes(task.output) + ": " + e.what();
    } catch (const WriteError& e) {
        return std::string(e.what());
    } catch (const std::exception& e) {
        return inQuotes(task.input) + " couldn't be converted: " + e.what();
    }
    return std::nullopt;
}

std::size_t convertAll(const std::vector<ConversionTask>& tasks, const ConvertOptions& options,
                       const std::function<void(const ConversionReport&)>& report)
{
    std::vector<std::optional<std::string>> planned(tasks.size());
    // Two inputs that would write one output: the first one keeps it.
    std::map<fs::path, std::size_t> writers;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const auto [existing, inserted] = writers.emplace(normalised(tasks[i].output), i);
        if (!inserted)
            planned[i] = inQuotes(tasks[i].output) + " would be written for both " +
                         inQuotes(tasks[existing->second].input) + " and " + inQuotes(tasks[i].input) + "; " +
                         inQuotes(tasks[i].input) + " is skipped.";
    }

    const std::size_t workers = std::min<std::size_t>(std::max(1, options.jobs), tasks.size());
    // Every file already runs on libvips's threads; with several files at once, share
    // the threads between them instead of multiplying them. As many threads in all as
    // the engine has: VIPS_CONCURRENCY when it is set, else the number of cores.
    const int allThreads = detail::renderThreadCount();
    vips_concurrency_set(std::max(1, allThreads / int(std::max<std::size_t>(1, workers))));

    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> failed{0};
    std::size_t finished = 0;
    std::mutex reporting;
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < tasks.size();) {
            std::optional<std::string> error =
                planned[i] ? planned[i] : convertFile(tasks[i], options, options.inputs);
            if (error)
                ++failed;
            std::lock_guard lock(reporting);
            report({tasks[i], error, ++finished, tasks.size()});
        }
    };
    std::vector<std::jthread> threads;
    for (std::size_t t = 1; t < workers; ++t)
        threads.emplace_back(work);
    work();
    threads.clear();
    return failed;
}

}  // namespace grel::convert

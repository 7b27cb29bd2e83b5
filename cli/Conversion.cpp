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

#include "cli/Quoting.h"
#include "render/CameraRaw.h"
#include "render/Loading.h"
#include "render/Renderer.h"
#include "render/ThreadPool.h"
#include "render/Vips.h"

namespace grel::convert {

namespace fs = std::filesystem;

namespace {

std::string inQuotes(const fs::path& path)
{
    return shownPath(path);
}

// A spelling of the path that two spellings of one file share, even before it exists.
fs::path normalised(const fs::path& path)
{
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error)
        return path.lexically_normal();
    fs::path result = fs::weakly_canonical(absolute, error);
    return error ? absolute.lexically_normal() : result;
}

bool isSameFile(const fs::path& a, const fs::path& b)
{
    std::error_code error;
    return fs::equivalent(a, b, error) || normalised(a) == normalised(b);
}

// Why the input cannot be converted before any decoding is tried, or nothing.
std::optional<std::string> inputProblem(const fs::path& input)
{
    if (input.empty())
        return inQuotes(input) + " is an empty argument, not a file name.";
    std::error_code error;
    const fs::file_status status = fs::status(input, error);
    if (!fs::exists(status))
        return inQuotes(input) + " doesn't exist.";
    if (fs::is_directory(status))
        return inQuotes(input) + " is a folder, not an image; -r converts the images in it.";
    if (!fs::is_regular_file(status))
        return inQuotes(input) + " is not a regular file.";
    const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return inQuotes(input) + " can't be read: " + std::strerror(errno) + ".";
    ::close(fd);
    return std::nullopt;
}

// An output that was there before (or appeared while the picture was being made), left
// as it was: the file is skipped, which is no failure, so a batch can be run again.
ConversionResult existingOutput(const ConversionTask& task)
{
    return {ConversionResult::Outcome::skipped,
            inQuotes(task.output) + " already exists; skipped (--overwrite replaces it)."};
}

std::string notAnImage(const fs::path& input)
{
    return inQuotes(input) + " couldn't be opened as an image.";
}

std::string damaged(const fs::path& input, Damage damage)
{
    return inQuotes(input) + " is damaged: " + damageReason(damage) + ".";
}

// A damaged input converted on request: the warning that goes with its output.
std::string convertedDamaged(const fs::path& input, Damage damage)
{
    return "warning: " + inQuotes(input) + " is damaged (" + damageReason(damage) +
           "); what could be read of it was converted.";
}

std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno) + ".";
}

// Writes all of `size` bytes, or fails with the reason.
bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= std::size_t(written);
    }
    return true;
}

// Copies what is left to read from one descriptor to another; false when reading fails
// (errno set), throws when writing does.
bool copyAll(int from, int to, const std::string& writeFailure)
{
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!writeAll(to, buffer, std::size_t(n)))
            throw WriteError(systemError(writeFailure));
    }
}

// An export needs a file to write and then rename, so the picture for standard output
// is made in a private temporary folder and copied out from there. The folder is gone
// before the copy starts, so nothing is left behind whatever ends the program then.
std::optional<Damage> exportToStandardOutput(const fs::path& source, const Adjustments& adjustments, FileType type,
                                             DamagedSource damaged,
                                             const ExportOptions& exportOptions)
{
    std::string folder = (fs::temp_directory_path() / "grelworks-convert-XXXXXX").string();
    if (!::mkdtemp(folder.data()))
        throw WriteError(systemError("No temporary folder could be made for standard output"));
    struct RemovedAtEnd {
        fs::path folder;
        ~RemovedAtEnd()
        {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } removed{folder};
    const fs::path file = removed.folder / ("picture." + extensionFor(type));
    const std::optional<Damage> damage =
        Renderer::exportImage(source, adjustments, file, type, exportOptions, ExistingFile::replace, damaged);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw WriteError(systemError("The picture for standard output couldn't be read back"));
    std::error_code ignored;
    fs::remove_all(removed.folder, ignored);
    try {
        if (!copyAll(fd, STDOUT_FILENO, "Standard output could not take the picture"))
            throw WriteError(systemError("The picture for standard output couldn't be read back"));
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return damage;
}

// Whether a file holds a picture the engine reads, by its contents. Text that libvips
// would read as a matrix or a table, and documents, are not photos.
bool isImageFile(const fs::path& file)
{
    if (detail::isCameraRaw(file))
        return true;
    const char* loader = vipsLoaderFor(file.c_str());
    if (!loader)
        return false;
    const std::string_view name(loader);  // the loader's class name
    for (std::string_view notAPhoto :
         {"VipsForeignLoadCsv", "VipsForeignLoadMatrix", "VipsForeignLoadPdf", "VipsForeignLoadVips"})
        if (name.starts_with(notAPhoto))
            return false;
    return true;
}

// Hidden files and folders, and what an earlier run wrote (NAME-grel.jpg), are left out
// of a folder's images.
bool isLeftOut(const fs::path& entry)
{
    const std::string name = entry.filename().string();
    return name.starts_with('.') || entry.stem().string().ends_with("-grel");
}

struct ImageFound {
    fs::path file;
    std::optional<std::string> problem;  // a folder below that could not be read
};

// Every image below `folder`, in name order, folder by folder.
std::vector<ImageFound> imagesBelow(const fs::path& folder)
{
    std::vector<ImageFound> found;
    std::vector<fs::path> files, folders;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path entry = it->path();
        if (isLeftOut(entry))
            continue;
        std::error_code statusError;
        if (it->is_directory(statusError) && !it->is_symlink(statusError))
            folders.push_back(entry);
        else if (it->is_regular_file(statusError))
            files.push_back(entry);
    }
    if (error) {
        found.push_back({folder, inQuotes(folder) + " couldn't be read: " + error.message() + "."});
        return found;
    }
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    for (const fs::path& file : files)
        if (isImageFile(file))
            found.push_back({file, std::nullopt});
    for (const fs::path& below : folders) {
        std::vector<ImageFound> inside = imagesBelow(below);
        found.insert(found.end(), std::make_move_iterator(inside.begin()), std::make_move_iterator(inside.end()));
    }
    return found;
}

// The folder of `file` below `folder`; empty for a file directly in it.
fs::path relativeFolder(const fs::path& file, const fs::path& folder)
{
    const fs::path below = file.parent_path().lexically_relative(folder);
    return below == "." ? fs::path() : below;
}

}  // namespace

StandardInputCopy::StandardInputCopy()
{
    std::string name = (fs::temp_directory_path() / "grelworks-convert-stdin-XXXXXX").string();
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error(systemError("Standard input couldn't be stored in a temporary file"));
    ::unlink(name.c_str());
    try {
        if (!copyAll(STDIN_FILENO, fd_, "Standard input couldn't be stored in a temporary file"))
            throw std::runtime_error(systemError("Standard input couldn't be read"));
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

StandardInputCopy::~StandardInputCopy()
{
    ::close(fd_);
}

fs::path StandardInputCopy::path() const
{
    return "/proc/self/fd/" + std::to_string(fd_);
}

std::string shownPath(const fs::path& path, bool asOutput)
{
    if (path == standardStream)
        return asOutput ? "Standard output" : "Standard input";
    return grel::convert::inQuotes(path.string());
}

std::vector<ConversionTask> planConversions(const ConvertOptions& options, const fs::path& standardInputCopy)
{
    const std::string suffix = "-grel." + extensionFor(options.format);
    std::vector<ConversionTask> tasks;
    // `below` is the folder of the file relative to the folder given with -r.
    auto plan = [&](const fs::path& input, const fs::path& below) {
        ConversionTask task;
        task.input = input;
        task.source = input == standardStream ? standardInputCopy : input;
        const std::string name = (input == standardStream ? std::string("stdin") : input.stem().string()) + suffix;
        if (options.outputIsFolder) {
            task.output = *options.output / below / name;
            task.makesFolder = true;
        } else if (options.output) {
            task.output = *options.output;
        } else {
            task.output = input.parent_path() / name;
        }
        tasks.push_back(std::move(task));
    };
    for (const fs::path& input : options.inputs) {
        if (options.recursive && input != standardStream && fs::is_directory(input)) {
            for (const ImageFound& found : imagesBelow(input)) {
                if (found.problem)
                    tasks.push_back({found.file, found.file, found.file, false, found.problem});
                else
                    plan(found.file, relativeFolder(found.file, input));
            }
        } else {
            plan(input, {});
        }
    }
    return tasks;
}

ConversionResult convertFile(const ConversionTask& task, const ConvertOptions& options,
                             const std::vector<fs::path>& inputs)
{
    using Outcome = ConversionResult::Outcome;
    auto failed = [](std::string message) { return ConversionResult{Outcome::failed, std::move(message)}; };
    if (task.problem)
        return failed(*task.problem);
    if (std::optional<std::string> problem = inputProblem(task.source))
        return failed(task.input == standardStream ? "Standard input couldn't be read." : *problem);
    const bool toStandardOutput = task.output == standardStream;
    if (!toStandardOutput) {
        for (const fs::path& input : inputs)
            if (input != standardStream && isSameFile(task.output, input))
                return failed(inQuotes(task.output) + " is an input file; it is never written over (converting " +
                              inQuotes(task.input) + ").");
        std::error_code error;
        if (fs::exists(fs::symlink_status(task.output, error)) && !options.overwrite)
            return existingOutput(task);
        if (task.makesFolder) {
            fs::create_directories(task.output.parent_path(), error);
            if (error)
                return failed("The folder " + inQuotes(task.output.parent_path()) +
                              " couldn't be made: " + error.message() + ".");
        }
    }

    const DamagedSource onDamage = options.allowDamaged ? DamagedSource::convert : DamagedSource::refuse;
    Adjustments adjustments = options.adjustments;
    if (options.autoLevels) {
        const std::optional<Renderer::Thumbnail> preview =
            Renderer::loadCheckedThumbnail(task.source, Renderer::previewMaxPixelSize);
        if (!preview)
            return failed(notAnImage(task.input));
        if (preview->damage && onDamage == DamagedSource::refuse)
            return failed(damaged(task.input, *preview->damage));
        if (const auto levels = Renderer::autoLevels(preview->image, adjustments, Renderer::autoClipFraction)) {
            adjustments.blackPoint = levels->first;
            adjustments.whitePoint = levels->second;
        }
    }
    std::optional<Damage> damage;
    try {
        if (toStandardOutput)
            damage = exportToStandardOutput(task.source, adjustments, options.format, onDamage, options.exportOptions);
        else
            damage = Renderer::exportImage(task.source, adjustments, task.output, options.format,
                                           options.exportOptions,
                                           options.overwrite ? ExistingFile::replace : ExistingFile::keep, onDamage);
    } catch (const DestinationExists&) {
        return existingOutput(task);
    } catch (const DamagedSourceError& e) {
        return failed(damaged(task.input, e.damage()));
    } catch (const ExportError& e) {
        if (e.errorCase() == ExportError::unreadableSource)
            return failed(notAnImage(task.input));
        return failed(shownPath(task.output, true) + ": " + e.what());
    } catch (const WriteError& e) {
        return failed(std::string(e.what()));
    } catch (const std::exception& e) {
        return failed(inQuotes(task.input) + " couldn't be converted: " + e.what());
    }
    if (damage) {
        ConversionResult converted;
        converted.warning = convertedDamaged(task.input, *damage);
        return converted;
    }
    return {};
}

ConversionCounts convertAll(const std::vector<ConversionTask>& tasks, const ConvertOptions& options,
                            const std::function<void(const ConversionReport&)>& report)
{
    std::vector<fs::path> inputs;
    for (const ConversionTask& task : tasks)
        inputs.push_back(task.input);
    std::vector<std::optional<std::string>> planned(tasks.size());
    // Two inputs that would write one output: the first one keeps it, the second counts as
    // failed (it is not an existing output that a second run may skip), and says so.
    std::map<fs::path, std::size_t> writers;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (tasks[i].output == standardStream)
            continue;
        const auto [existing, inserted] = writers.emplace(normalised(tasks[i].output), i);
        if (!inserted)
            planned[i] = inQuotes(tasks[i].output) + " would be written for both " +
                         inQuotes(tasks[existing->second].input) + " and " + inQuotes(tasks[i].input) + "; " +
                         inQuotes(tasks[i].input) + " is not converted.";
    }

    const std::size_t workers = std::min<std::size_t>(std::max(1, options.jobs), tasks.size());
    // Every file already runs on libvips's threads; with several files at once, share
    // the threads between them instead of multiplying them. As many threads in all as
    // the engine has: VIPS_CONCURRENCY when it is set, else the number of cores.
    const int allThreads = detail::renderThreadCount();
    vips_concurrency_set(std::max(1, allThreads / int(std::max<std::size_t>(1, workers))));

    std::atomic<std::size_t> next{0};
    ConversionCounts counts;
    std::size_t finished = 0;
    std::mutex reporting;
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < tasks.size();) {
            const ConversionResult result = planned[i]
                                                ? ConversionResult{ConversionResult::Outcome::failed, planned[i]}
                                                : convertFile(tasks[i], options, inputs);
            std::lock_guard lock(reporting);
            switch (result.outcome) {
            case ConversionResult::Outcome::converted:
                ++counts.converted;
                break;
            case ConversionResult::Outcome::skipped:
                ++counts.skipped;
                break;
            case ConversionResult::Outcome::failed:
                ++counts.failed;
                break;
            }
            report({tasks[i], result, ++finished, tasks.size()});
        }
    };
    std::vector<std::jthread> threads;
    for (std::size_t t = 1; t < workers; ++t)
        threads.emplace_back(work);
    work();
    threads.clear();
    return counts;
}

}  // namespace grel::convert

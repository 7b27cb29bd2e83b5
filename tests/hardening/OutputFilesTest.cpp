// libvips before Qt: GLib uses "signals" as a name.
#include <vips/vips8>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "HardeningSupport.h"

namespace grel::hardening {
namespace {

// A photo that takes the converter a good part of a second, and many bytes as PNG.
fs::path noisyPhoto(const testing::TemporaryFolder& folder, const std::string& name)
{
    const fs::path file = folder / name;
    // Noise barely compresses, so the PNG written from it is large and slow to make. The tests
    // that interrupt a run or let several overlap depend on that.
    const vips::VImage grey = vips::VImage::gaussnoise(2000, 1500, vips::VImage::option()->set("sigma", 60));
    // One noise image and its two mirrored copies serve as the three bands, so the channels differ
    // at almost every pixel. The cast brings the float noise to 8 bits, and the sRGB tag marks the
    // bands as colour.
    grey.bandjoin({grey.flip(VIPS_DIRECTION_HORIZONTAL), grey.flip(VIPS_DIRECTION_VERTICAL)})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .jpegsave(file.c_str(), vips::VImage::option()->set("Q", 95));
    return file;
}

bool hasTemporaryFiles(const testing::TemporaryFolder& folder)
{
    const std::vector<std::string> names = folder.names();
    // A leading dot is taken as the mark of a temporary file. No output these tests ask for starts
    // with one, so a match is a leftover.
    return std::any_of(names.begin(), names.end(), [](const std::string& name) { return name.starts_with("."); });
}

std::size_t countOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    // The search resumes one character after each match, not after its end, so overlapping matches
    // count too: "aa" is found twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Each kind of file that is not a regular one, made in `folder`; false when this
// process may not make it (a device node needs root).
struct SpecialFile {
    const char* kind;
    // The lambdas in the table capture nothing, so each converts to this plain function pointer.
    bool (*make)(const fs::path& file);
    // Matched as a part of the text, in the app's error message as well as in the converter's
    // error output.
    const char* message;
};

const SpecialFile specialFiles[] = {
    {"a named pipe", [](const fs::path& file) { return ::mkfifo(file.c_str(), 0666) == 0; }, "it is a named pipe"},
    {"a device like /dev/null",
     [](const fs::path& file) { return ::mknod(file.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
     "it is a device"},
    {"a socket",
     [](const fs::path& file) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // The path and its closing zero must both fit in sun_path. With the 108 bytes Linux gives
         // it, 107 characters pass and 108 are turned down, and the test then skips this kind.
         if (file.native().size() >= sizeof address.sun_path)
             return false;
         std::strcpy(address.sun_path, file.c_str());
         // It is bind that creates the file. The file outlives the descriptor, so a socket nobody
         // listens on stays at the path.
         const bool made = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
         ::close(fd);
         return made;
     },
     "it is a socket"},
    {"a folder", [](const fs::path& file) { return fs::create_directory(file); }, "a folder of that name is in the way"},
};

std::uint32_t kindOf(const fs::path& file)
{
    // Zeroed first, so a path that lstat cannot read gives 0, which is no file type. A destination
    // that was deleted therefore differs from the kind noted before. lstat also reports a symbolic
    // link as itself, so a link put in its place would show.
    struct stat status {};
    ::lstat(file.c_str(), &status);
    return status.st_mode & S_IFMT;
}

TEST(OutputFiles, ADeviceAPipeASocketOrAFolderIsNeverTheDestination)
{
    // The app and then the converter are pointed at the same special file, and its kind is
    // compared after each. An error message alone would not show that the file had survived.
    for (const SpecialFile& special : specialFiles) {
        SCOPED_TRACE(special.kind);
        testing::TemporaryFolder out;
        // The converter's own name for the photo's output in that folder.
        const fs::path destination = out / "good-grel.jpg";
        if (!special.make(destination)) {
            std::cerr << "not tried (this process may not make " << special.kind << ")\n";
            continue;
        }
        const std::uint32_t kind = kindOf(destination);

        // The app's save flow, after its dialog confirmed the name.
        GrelModel model;
        ASSERT_TRUE(loadAndWaitForPreview(model, corpus() / "good.jpg"));
        model.setSavePanelFactory(confirmingPanels(destination));
        model.startExport();
        ASSERT_TRUE(waitForExportToEnd(model));
        ASSERT_TRUE(model.errorMessage());
        EXPECT_TRUE(model.errorMessage()->contains(QString::fromUtf8(special.message)))
            << model.errorMessage()->toStdString();
        EXPECT_EQ(kindOf(destination), kind);

        // The converter, told it may replace what is there.
        const ProcessOutcome run =
            runConverter({"--overwrite", "-o", out.path().string(), (corpus() / "good.jpg").string()});
        EXPECT_EQ(run.exitCode, 1) << run.errorOutput;
        EXPECT_NE(run.errorOutput.find(special.message), std::string::npos) << run.errorOutput;
        EXPECT_EQ(kindOf(destination), kind);
        EXPECT_FALSE(hasTemporaryFiles(out));
        drainBackgroundWork();
    }
}

TEST(OutputFiles, ConvertersRunningAtOnceNeverReplaceEachOthersFile)
{
    testing::TemporaryFolder in, out;
    const fs::path photo = noisyPhoto(in, "photo.jpg");
    const fs::path destination = out / "shared.png";
    constexpr int runs = 4;
    std::vector<ProcessOutcome> outcomes(runs);
    {
        // A jthread joins when destroyed, so the end of this block waits for all four runs before
        // any outcome is read. Each thread fills only its own element, and the vector already has
        // its final size, so the references stay valid.
        std::vector<std::jthread> converters;
        for (ProcessOutcome& outcome : outcomes)
            converters.emplace_back(
                [&] { outcome = runConverter({"-f", "png", "-o", destination.string(), photo.string()}); });
    }
    // One run writes the file; the others find it there and skip it, which is no failure.
    int written = 0;
    for (const ProcessOutcome& outcome : outcomes) {
        EXPECT_EQ(outcome.exitCode, 0) << outcome.errorOutput;
        if (outcome.errorOutput.find(" -> ") != std::string::npos) {
            ++written;
            continue;
        }
        EXPECT_NE(outcome.errorOutput.find("already exists; skipped"), std::string::npos) << outcome.errorOutput;
    }
    EXPECT_EQ(written, 1);
    // The exact list also rules out a temporary file left by one of the runs that lost.
    EXPECT_EQ(out.names(), std::vector<std::string>{"shared.png"});
    EXPECT_EQ(testing::decoded(destination).width(), 2000);
}

TEST(OutputFiles, TheLongestLegalNamesAreWritten)
{
    testing::TemporaryFolder out;
    const struct {
        const char* what;
        std::string name;
    } names[] = {
        {"246 bytes", std::string(242, 'x') + ".jpg"},
        {"255 bytes, the most a name may have", std::string(251, 'y') + ".png"},
        {"255 bytes of two-byte letters", [] {
             std::string name;
             while (name.size() < 250)
                 name += "\u00E9";
             return name + ".tif";
         }()},
    };
    for (const auto& [what, name] : names) {
        SCOPED_TRACE(what);
        const ProcessOutcome run = runConverter({"-o", (out / name).string(), (corpus() / "good.jpg").string()});
        EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
        EXPECT_EQ(testing::decoded(out / name).width(), 640);
    }
    EXPECT_EQ(out.names().size(), std::size(names));
    EXPECT_FALSE(hasTemporaryFiles(out));
}

std::vector<std::string> copiesOf(const fs::path& photo, const testing::TemporaryFolder& in, int count)
{
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        // Each copy has a stem of its own, so the outputs named after them do not collide in one
        // folder. copy_file throws when the target exists, so call this once for each input
        // folder.
        const fs::path copy = in / ("photo" + std::to_string(i) + ".jpg");
        fs::copy_file(photo, copy);
        files.push_back(copy.string());
    }
    return files;
}

// The converter's command line for execv.
struct ConverterWords {
    explicit ConverterWords(const std::vector<std::string>& arguments) : words{converterProgram().string()}
    {
        // All words must be in place before any pointer is taken: growing the vector moves the
        // strings, and a short string keeps its characters inside itself. For the same reason,
        // leave words unchanged once argv is built.
        words.insert(words.end(), arguments.begin(), arguments.end());
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
    }
    std::vector<std::string> words;
    std::vector<char*> argv;
};

// Runs the converter with its standard error into a pipe, reads its first line and
// closes the pipe, as `grelworks-convert ... 2>&1 | head -1` does. The signal status of
// the converter's end.
int runIntoAClosingPipe(const std::vector<std::string>& arguments)
{
    // Built before the fork, so the child allocates nothing before execv. In a process with
    // several threads, another thread may hold the allocator's lock at the fork, and the child
    // would wait for it forever.
    ConverterWords command(arguments);
    std::vector<char*>& argv = command.argv;
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        // A shell's child starts with SIGPIPE as the default, whatever the test runner set.
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        ::dup2(pipeEnds[1], STDERR_FILENO);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    // Reads byte by byte to stop right after the newline. The parent has closed its own write end
    // by now, so if the converter ends without a full line, read returns 0 and the loop ends too.
    for (char c = 0; c != '\n' && ::read(pipeEnds[0], &c, 1) == 1;) {
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // An ordinary exit gives 0 whatever its code, including the 127 of a failed execv, so neither
    // can pass for SIGPIPE.
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(OutputFiles, AReaderThatGoesAwayLeavesNoTemporaryFile)
{
    testing::TemporaryFolder in, out;
    std::vector<std::string> arguments{"-j", "4", "-f", "png", "-o", out.path().string()};
    const std::vector<std::string> photos = copiesOf(noisyPhoto(in, "noisy.jpg"), in, 8);
    arguments.insert(arguments.end(), photos.begin(), photos.end());
    EXPECT_EQ(runIntoAClosingPipe(arguments), SIGPIPE);
    EXPECT_FALSE(hasTemporaryFiles(out)) << ::testing::PrintToString(out.names());
    // How many photos were finished depends on timing, and none is allowed. Any file under a final
    // name must decode at full width, though.
    for (const std::string& name : out.names())
        EXPECT_EQ(testing::decoded(out / name).width(), 2000) << name;
}

// `nohup grelworks-convert ...`: a hangup that the caller chose to ignore does not end
// the batch.
TEST(OutputFiles, ASignalTheCallerIgnoresStaysIgnored)
{
    testing::TemporaryFolder in, out;
    ConverterWords command({"-f", "png", "-o", out.path().string(), noisyPhoto(in, "photo.jpg").string()});
    const pid_t child = ::fork();
    if (child == 0) {
        // An ignored signal stays ignored across execv, while a handler would be reset. The
        // converter therefore starts with SIGHUP ignored, as it does under nohup.
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, STDERR_FILENO);
        ::signal(SIGHUP, SIG_IGN);
        ::execv(command.argv[0], command.argv.data());
        ::_exit(127);
    }
    // Once it writes, it has set up its own handling of signals.
    bool writing = false;
    // waitpid with WNOHANG returns 0 while the child runs. The loop ends at the first name in the
    // folder, temporary or final, or when the child has exited, which leaves writing false.
    while (!writing && ::waitpid(child, nullptr, WNOHANG) == 0) {
        writing = !out.names().empty();
        ::usleep(500);
    }
    ASSERT_TRUE(writing) << "finished before the hangup";
    ::kill(child, SIGHUP);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(out.names(), std::vector<std::string>{"photo-grel.png"});
}

// Every file that does not fit gets the reason of its own failed write, however many
// are written at once.
void expectEveryFailureSaysWhy(const ProcessOutcome& run, const std::string& reason, std::size_t files)
{
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << run.errorOutput;
    // Each failure line carries the program's name, and so does the closing summary. With 12 files
    // of which 5 fail, the name appears 6 times, 6 - 1 = 5 failures, and 7 arrows make up the 12.
    const std::size_t failed = countOf(run.errorOutput, "grelworks-convert: ") - 1;  // less the summary
    EXPECT_GE(failed, 1u) << run.errorOutput;
    // Equal counts mean that no failure was reported with some other reason.
    EXPECT_EQ(countOf(run.errorOutput, reason), failed) << run.errorOutput;
    EXPECT_EQ(countOf(run.errorOutput, " -> ") + failed, files) << run.errorOutput;
}

TEST(OutputFiles, AFullDiskIsNamedAsTheReasonForEveryFileAtAnyJobCount)
{
    testing::TemporaryFolder in;
    const std::vector<std::string> photos = copiesOf(corpus() / "good.jpg", in, 12);
    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        // A new folder for each job count: outputs left by the first round would be skipped as
        // already existing in the second.
        testing::TemporaryFolder out;
        std::vector<std::string> arguments{"-j", jobs, "-f", "png", "-o", out.path().string()};
        arguments.insert(arguments.end(), photos.begin(), photos.end());
        RunOptions limited;
        // 32 x 1024 = 32768 bytes, small enough that at least one output must fail. This needs no
        // mount, so it also runs where the tmpfs test is skipped.
        limited.fileSizeLimit = 32 * 1024;
        expectEveryFailureSaysWhy(runConverter(arguments, limited), "it would be too large.", photos.size());
        EXPECT_FALSE(hasTemporaryFiles(out));
    }
}

// A small disk of its own that fills up while several files are written to it.
class SmallDisk {
public:
    explicit SmallDisk(const char* size)
    {
        mounted_ = ::mount("tmpfs", folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                           (std::string("size=") + size).c_str()) == 0;
    }
    ~SmallDisk()
    {
        // This body runs before folder_ is destroyed, so the mount is gone from the path by then.
        // MNT_DETACH takes it away even while something still uses it.
        if (mounted_)
            ::umount2(folder_.path().c_str(), MNT_DETACH);
    }
    // Check this before using the folder: without the mount it is an ordinary folder with no size
    // limit.
    bool mounted() const { return mounted_; }
    const testing::TemporaryFolder& folder() const { return folder_; }

private:
    testing::TemporaryFolder folder_;
    bool mounted_ = false;
};

TEST(OutputFiles, AFullTmpfsIsNamedAsTheReasonForEveryFileAtAnyJobCount)
{
    testing::TemporaryFolder in;
    const std::vector<std::string> photos = copiesOf(noisyPhoto(in, "noisy.jpg"), in, 12);
    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        // A fresh disk for each job count, so both rounds start empty. 5m is 5 x 1024 x 1024 =
        // 5242880 bytes, too little for twelve noisy photos of 2000 x 1500 pixels.
        const SmallDisk disk("5m");
        if (!disk.mounted())
            GTEST_SKIP() << "this process may not mount a tmpfs (the file-size limit test covers the messages)";
        std::vector<std::string> arguments{"-j", jobs, "-f", "png", "-o", disk.folder().path().string()};
        arguments.insert(arguments.end(), photos.begin(), photos.end());
        expectEveryFailureSaysWhy(runConverter(arguments), "There isn't enough space to save", photos.size());
        EXPECT_FALSE(hasTemporaryFiles(disk.folder()));
    }
}

}  // namespace
}  // namespace grel::hardening

// libvips before Qt: GLib uses "signals" as a name.
#include <vips/vips8>

#include "HardeningSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <QCoreApplication>
#include <QThreadPool>

#include "ModelTestSupport.h"

namespace grel::hardening {

namespace {

// A variable that is set but empty counts as unset, so the built-in path is used then too.
fs::path fromEnvironment(const char* name, const char* built)
{
    const char* given = std::getenv(name);
    return fs::path(given && *given ? given : built);
}

}  // namespace

fs::path converterProgram()
{
    return fromEnvironment("GREL_TEST_CONVERT", GREL_CONVERT);
}

fs::path corpusScript()
{
    return fromEnvironment("GREL_TEST_CORPUS_SCRIPT", GREL_CORPUS_SCRIPT);
}

Corpus::Corpus()
{
    // The quotes keep a path with spaces in one piece for the shell that std::system starts.
    const std::string command = "'" + corpusScript().string() + "' '" + folder_.path().string() + "'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("make-bad-corpus.sh failed");
    // Mode 755: other users may list and enter the folder, but only its owner may change it.
    fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
}

bool Corpus::hasHeic() const
{
    // The file itself is the evidence: the script leaves it out when it cannot be written.
    return fs::exists(folder_ / "truncated.heic");
}

const Corpus& corpus()
{
    // A constructor that throws leaves the static unmade, so the next call runs the script again.
    static const Corpus made;
    return made;
}

bool permissionsAreIgnored()
{
    // The effective user id counts, as that is what the kernel goes by when it checks access to a
    // file.
    return ::geteuid() == 0;
}

std::optional<unsigned> unprivilegedUser()
{
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody)
        return std::nullopt;
    // Copied out at once, because getpwnam() returns storage that a later lookup may overwrite.
    return unsigned(nobody->pw_uid);
}

ProcessOutcome runProgram(const fs::path& program, const std::vector<std::string>& arguments,
                          const RunOptions& options)
{
    const std::optional<unsigned> asUser = options.asUser;
    // All the strings and pointer arrays are built before the fork, since allocating memory is not
    // allowed in the child. The pointers lead into these vectors, which must not change until the
    // program has started.
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** variable = environ; *variable; ++variable)
        variables.emplace_back(*variable);
    variables.insert(variables.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    // A file rather than a pipe: a pipe that nobody empties would block a talkative program, and
    // the output is read only after the end. Unlinked at once, the file lives on through its
    // descriptor and vanishes when that is closed.
    char errorPath[] = "/tmp/grel-stderr-XXXXXX";
    const int errorFile = ::mkstemp(errorPath);
    if (errorFile < 0)
        throw std::runtime_error("mkstemp failed");
    ::unlink(errorPath);
    gid_t group = 0;
    // Looked up before the fork, because getpwuid() is not async-signal-safe. A user without an
    // entry gets the group with the same number.
    if (asUser) {
        const passwd* user = ::getpwuid(*asUser);
        group = user ? user->pw_gid : gid_t(*asUser);
    }

    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec: the parent has threads.
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(errorFile, STDOUT_FILENO);
        ::dup2(errorFile, STDERR_FILENO);
        // Soft and hard limit alike, in the child only. The captured output is a file too, so the
        // limit holds for it as well.
        if (options.fileSizeLimit) {
            const rlimit limit{rlim_t(*options.fileSizeLimit), rlim_t(*options.fileSizeLimit)};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(126);
        }
        // The order matters: once setuid() has given up root, the groups can no longer be changed.
        // Any failure ends the child, so that the program does not run with more rights than asked
        // for.
        if (asUser && (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(*asUser) != 0))
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }

    ProcessOutcome outcome;
    int status = 0;
    rusage usage{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    for (;;) {
        // With WNOHANG the call returns 0 while the child runs, which leaves room to check the
        // deadline every 5 ms or so.
        const pid_t ended = ::wait4(child, &status, WNOHANG, &usage);
        if (ended == child) {
            outcome.finished = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::wait4(child, &status, 0, &usage);
            // `finished` stays false. The blocking wait above has collected the killed child, so
            // status and usage are filled in here too, with SIGKILL as the signal.
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status))
        outcome.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        outcome.signal = WTERMSIG(status);
    // wait4() reports on this child alone, so memory used by the test process or by earlier runs
    // does not count. Linux gives the value in KiB.
    outcome.peakMemoryKiB = usage.ru_maxrss;

    ::lseek(errorFile, 0, SEEK_SET);
    // The child's descriptors share their offset with this one, so it stood at the end of the
    // output until the rewind above.
    char buffer[4096];
    for (ssize_t n; (n = ::read(errorFile, buffer, sizeof buffer)) > 0;)
        outcome.errorOutput.append(buffer, std::size_t(n));
    ::close(errorFile);
    return outcome;
}

ProcessOutcome runConverter(const std::vector<std::string>& arguments, const RunOptions& options)
{
    return runProgram(converterProgram(), arguments, options);
}

void expectPassesAsUnprivilegedUser(const std::string& testName)
{
    const std::optional<unsigned> nobody = unprivilegedUser();
    // The skip also returns from this function; callers return right after it, so the rest of
    // their test does not run as root.
    if (!nobody)
        GTEST_SKIP() << "running as root, whom permission bits do not stop, and there is no user "
                        "\"nobody\" to try it as";
    // The checkout may lie in a folder only its owner may enter (a clone in a folder
    // made by mktemp -d): the programs that run are copied where every user may read
    // and run them.
    testing::TemporaryFolder programs;
    const auto readableCopy = [&](const fs::path& original) {
        const fs::path copy = programs / original.filename().string();
        fs::copy_file(original, copy);
        // Set explicitly because copy_file() carries over the original's permissions, which may
        // shut other users out.
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        return copy;
    };
    fs::permissions(programs.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    // The link is resolved first so that the copy bears the binary's own name instead of "exe".
    const fs::path self = readableCopy(fs::read_symlink("/proc/self/exe"));
    RunOptions options;
    // The second run makes its own corpus and may start converters that have 60 seconds each, so
    // it needs more than the default.
    options.timeoutSeconds = 300;
    options.asUser = nobody;
    // converterProgram() and corpusScript() read these in the second run and so use the copies.
    options.environment = {"GREL_TEST_CONVERT=" + readableCopy(converterProgram()).string(),
                           "GREL_TEST_CORPUS_SCRIPT=" + readableCopy(corpusScript()).string()};
    // There permissionsAreIgnored() is false, so the test takes its normal path and does not start
    // itself yet again.
    const ProcessOutcome run = runProgram(self, {"--gtest_filter=" + testName}, options);
    ASSERT_TRUE(run.finished) << testName << " did not end as \"nobody\"";
    EXPECT_EQ(run.exitCode, 0) << testName << " as \"nobody\":\n" << run.errorOutput;
    // Exit code 0 is not enough: GoogleTest also returns it when the filter matches nothing or the
    // test is skipped.
    EXPECT_NE(run.errorOutput.find("[       OK ] " + testName), std::string::npos)
        << testName << " did not run as \"nobody\":\n" << run.errorOutput;
}

QString loadFailure(const std::string& fileName)
{
    return QStringLiteral("\u201C") + QString::fromStdString(fileName) +
           QStringLiteral("\u201D couldn't be opened as an image.");
}

bool loadAndWaitForPreview(GrelModel& model, const fs::path& file)
{
    // Taken before the load, so that the previous photo's preview is not mistaken for the new one.
    const std::optional<BitmapImage> before = model.previewImage();
    // A failed load keeps the earlier photo and its path, so comparing the path tells failure from
    // success.
    if (!test::loadAndWait(model, file) || model.sourceURL() != file)
        return false;
    return test::processEventsUntil([&] { return model.previewImage() && model.previewImage() != before; });
}

namespace {

class ConfirmingPanel : public test::ScriptedPanel {
public:
    ConfirmingPanel(fs::path destination, int formatIndex)
    {
        // The values are captured by copy, as the script runs only when the model shows the panel.
        // The location is set last, so it stands whatever choosing the format did; true confirms.
        script = [destination, formatIndex](test::ScriptedPanel& panel) {
            panel.choose(formatIndex);
            panel.location = destination;
            return true;
        };
    }
};

}  // namespace

SavePanelFactory confirmingPanels(fs::path destination, int formatIndex)
{
    // Makes a new panel on each call, so one factory can serve several exports.
    return [destination, formatIndex] { return std::make_unique<ConfirmingPanel>(destination, formatIndex); };
}

bool waitForExportToEnd(GrelModel& model)
{
    // True at once when no export is running, so startExport() has to come first.
    return test::processEventsUntil([&] { return !model.isExporting(); });
}

void drainBackgroundWork()
{
    // The workers must end before the events are sent: their results arrive as calls queued for
    // the main thread, and one queued later would be left undelivered.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

}  // namespace grel::hardening

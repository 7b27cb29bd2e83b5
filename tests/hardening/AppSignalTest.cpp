// The desktop app as a person runs it, on a virtual X server (Xvfb) and driven with
// xdotool: ended in the middle of an export, it leaves nothing half-written.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/files/Fixtures.h"

extern char** environ;

namespace grel::testing {
namespace {

using namespace std::chrono_literals;

bool hasProgram(const char* name)
{
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// Starts `words` in `folder` with `environment` added to this process's, its output
// discarded; `extraDescriptor` (when not -1) becomes its descriptor 3.
pid_t start(const std::vector<std::string>& words, const std::vector<std::string>& environment,
            const fs::path& folder, int extraDescriptor = -1)
{
    std::vector<std::string> variables(environment);
    for (char** v = environ; *v; ++v)
        variables.emplace_back(*v);
    std::vector<char*> envp, argv;
    for (std::string& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy(words);
    for (std::string& w : copy)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    if (extraDescriptor >= 0)
        posix_spawn_file_actions_adddup2(&actions, extraDescriptor, 3);
    pid_t child = -1;
    if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        child = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// A virtual screen of its own, on a display number the server picks.
class VirtualScreen {
public:
    VirtualScreen()
    {
        int ends[2];
        if (::pipe(ends) != 0)
            return;
        server_ = start({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {},
                        fs::temp_directory_path(), ends[1]);
        ::close(ends[1]);
        std::string number;
        for (char c; ::read(ends[0], &c, 1) == 1 && c != '\n';)
            number += c;
        ::close(ends[0]);
        if (!number.empty())
            display_ = ":" + number;
    }
    ~VirtualScreen()
    {
        if (server_ > 0) {
            ::kill(server_, SIGTERM);
            ::waitpid(server_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t server_ = -1;
    std::string display_;
};

// xdotool's answer on `display`, its last line without the newline.
std::string xdotool(const std::string& display, const std::string& arguments)
{
    const std::string command = "DISPLAY=" + display + " timeout 30 xdotool " + arguments + " 2>/dev/null";
    std::FILE* output = ::popen(command.c_str(), "r");
    std::string text;
    for (char line[256]; output && std::fgets(line, sizeof line, output);)
        text = line;
    if (output)
        ::pclose(output);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

bool hasTemporaryFile(const TemporaryFolder& folder)
{
    for (const std::string& name : folder.names())
        if (name.starts_with(".") && name.ends_with(".tmp"))
            return true;
    return false;
}

TEST(App, EndedDuringAnExportItLeavesNoHalfWrittenFile)
{
    if (!hasProgram("Xvfb") || !hasProgram("xdotool"))
        GTEST_SKIP() << "needs Xvfb and xdotool";
    TemporaryFolder folder, settings;
    // Noise at 24 megapixels: its export takes long enough to be caught in the middle.
    const vips::VImage grey = vips::VImage::gaussnoise(6000, 4000, vips::VImage::option()->set("sigma", 60));
    grey.bandjoin({grey, grey})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .jpegsave((folder / "photo.jpg").c_str());

    const VirtualScreen screen;
    ASSERT_FALSE(screen.display().empty()) << "Xvfb did not start";
    const pid_t app = start({GREL_APP, "photo.jpg"},
                            {"DISPLAY=" + screen.display(), "QT_QPA_PLATFORM=xcb",
                             "XDG_CONFIG_HOME=" + settings.path().string()},
                            folder.path());
    ASSERT_GT(app, 0);
    const std::string window = xdotool(screen.display(), "search --sync --onlyvisible --pid " + std::to_string(app));
    ASSERT_FALSE(window.empty()) << "no window";
    // The photo's preview first, then Export… (its dialog offers photo-grel.jpg in the
    // working folder) and Return.
    std::this_thread::sleep_for(1500ms);
    xdotool(screen.display(), "windowfocus --sync " + window);
    xdotool(screen.display(), "key ctrl+e");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (xdotool(screen.display(), "getwindowfocus getwindowname") != "Export\u2026" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    xdotool(screen.display(), "key Return");
    while (!hasTemporaryFile(folder) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(hasTemporaryFile(folder)) << ::testing::PrintToString(folder.names());

    ::kill(app, SIGTERM);
    int status = 0;
    ::waitpid(app, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(folder.names(), std::vector<std::string>{"photo.jpg"});
}

}  // namespace
}  // namespace grel::testing

// The desktop app as a person runs it, on a virtual X server (Xvfb) and driven with
// xdotool: ended in the middle of an export, it leaves nothing half-written.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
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

// The app on a screen of its own with a 24-megapixel photo, in the middle of exporting it
// as photo-grel.jpg: its temporary file has appeared.
class AppExportingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!hasProgram("Xvfb") || !hasProgram("xdotool"))
            GTEST_SKIP() << "needs Xvfb and xdotool";
        // Noise at 24 megapixels: its export takes long enough to be caught in the middle.
        const vips::VImage grey = vips::VImage::gaussnoise(6000, 4000, vips::VImage::option()->set("sigma", 60));
        grey.bandjoin({grey, grey})
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .jpegsave((folder_ / "photo.jpg").c_str());

        screen_ = std::make_unique<VirtualScreen>();
        ASSERT_FALSE(screen_->display().empty()) << "Xvfb did not start";
        app_ = start({GREL_APP, "photo.jpg"},
                     {"DISPLAY=" + screen_->display(), "QT_QPA_PLATFORM=xcb",
                      "XDG_CONFIG_HOME=" + settings_.path().string()},
                     folder_.path());
        ASSERT_GT(app_, 0);
        window_ = xdotool("search --sync --onlyvisible --pid " + std::to_string(app_));
        ASSERT_FALSE(window_.empty()) << "no window";
        // The photo's preview first, then Export… (its dialog offers photo-grel.jpg in the
        // working folder) and Return.
        std::this_thread::sleep_for(1500ms);
        xdotool("windowfocus --sync " + window_);
        xdotool("key ctrl+e");
        // A minute: the sanitized build on a loaded machine takes seconds to open a
        // 24-megapixel photo (the engine's own JPEG decoder is instrumented too).
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (xdotool("getwindowfocus getwindowname") != "Export\u2026" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        xdotool("key Return");
        while (!hasTemporaryFile(folder_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(hasTemporaryFile(folder_)) << ::testing::PrintToString(folder_.names());
    }

    void TearDown() override
    {
        if (app_ > 0 && ::waitpid(app_, nullptr, WNOHANG) == 0) {
            ::kill(app_, SIGKILL);
            ::waitpid(app_, nullptr, 0);
        }
    }

    std::string xdotool(const std::string& arguments) const { return testing::xdotool(screen_->display(), arguments); }

    TemporaryFolder folder_, settings_;
    std::unique_ptr<VirtualScreen> screen_;
    pid_t app_ = -1;
    std::string window_;
};

TEST_F(AppExportingTest, EndedByASignalItLeavesNoHalfWrittenFile)
{
    ::kill(app_, SIGTERM);
    int status = 0;
    ::waitpid(app_, &status, 0);
    app_ = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(folder_.names(), std::vector<std::string>{"photo.jpg"});
}

// The window stays, showing the export's progress, until the file is written; then the
// program ends by itself, with the whole picture in the file.
TEST_F(AppExportingTest, QuitFinishesTheFileBeforeTheWindowCloses)
{
    // Without a window manager, the closed dialog leaves the keyboard focus nowhere.
    xdotool("windowfocus --sync " + window_);
    xdotool("key ctrl+q");
    int status = 0;
    std::vector<std::string> namesWhenTheWindowWent;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (::waitpid(app_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
        if (namesWhenTheWindowWent.empty() &&
            xdotool("search --onlyvisible --pid " + std::to_string(app_)).empty())
            namesWhenTheWindowWent = folder_.names();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(WIFEXITED(status)) << "still running after two minutes, or ended by a signal: " << status;
    app_ = -1;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::vector<std::string> expected{"photo-grel.jpg", "photo.jpg"};
    if (!namesWhenTheWindowWent.empty()) {
        EXPECT_EQ(namesWhenTheWindowWent, expected) << "the window went before the file was written";
    }
    EXPECT_EQ(folder_.names(), expected);
    const vips::VImage written = vips::VImage::new_from_file((folder_ / "photo-grel.jpg").c_str(),
                                                             vips::VImage::option()->set("fail", true));
    EXPECT_EQ(written.width(), 6000);
    EXPECT_EQ(written.height(), 4000);
    EXPECT_GT(written.avg(), 1.0) << "decodes to the end";
}

}  // namespace
}  // namespace grel::testing

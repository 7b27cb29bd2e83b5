// Grelworks: opens each photo named on the command line in its own main window (the way
// the desktop's "Open with" passes files), or one empty main window.
#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QThreadPool>
#include <QUrl>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "model/GrelModel.h"
#include "record/Version.h"
#include "render/Export.h"
#include "render/Vips.h"
#include "ui/AppCommandLine.h"
#include "ui/ImageImporter.h"
#include "ui/MainWindow.h"
#include "ui/MyApp.h"
#include "ui/ScreenshotMode.h"

namespace {

// The file a photo argument names, from the argument's own bytes: Qt's text of a name
// that is not UTF-8 would name another file.
std::filesystem::path photoArgument(const std::string& argument) {
    if (argument.starts_with("file:")) {
        return grel::urlPath(QUrl::fromEncoded(QByteArray::fromStdString(argument)));
    }
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(argument, error);
    return error ? std::filesystem::path(argument) : absolute.lexically_normal();
}

// The command line's bytes of each photo argument that Qt spelled as `photos`, in order.
std::vector<std::string> argumentBytes(const QStringList& photos, int argc, char** argv) {
    std::vector<std::string> bytes;
    int next = 1;
    for (const QString& photo : photos) {
        while (next < argc && QString::fromLocal8Bit(argv[next]) != photo) {
            ++next;
        }
        bytes.push_back(next < argc ? std::string(argv[next++]) : QFile::encodeName(photo).toStdString());
    }
    return bytes;
}

// The windows are closed; a window closes only once its export has been written. What
// may still run on the pool are previews, magnified regions, loads and Auto for windows
// that are gone, which QApplication's destructor would wait for: 0.8 s of an invisible
// process after a 1:1 click on a 96 MP photo with two cores. Exports still writing
// (none, unless a window was destroyed without closing) are waited for, then the rest is
// dropped: the settings are written as they change, so nothing else is left to save.
int endPromptly(int status) {
    using namespace std::chrono_literals;
    while (grel::GrelModel::exportsBeingWritten() > 0) {
        std::this_thread::sleep_for(10ms);
    }
    if (QThreadPool::globalInstance()->activeThreadCount() == 0) {
        return status;  // nothing to wait for: the ordinary ending, destructors and all
    }
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    grel::Renderer::keepLargeBlocksReturnable();
    // Help, the version and a wrong option need no window system: answered before Qt
    // looks for a display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(QString::fromLocal8Bit(argv[i]));
    }
    const grel::AppCommandLine commandLine = grel::parseAppCommandLine(arguments);
    switch (commandLine.action) {
    case grel::AppCommandLine::Action::help:
        std::fputs(qPrintable(grel::appHelpText()), stdout);
        return 0;
    case grel::AppCommandLine::Action::version:
        std::fputs(grel::versionText("grelworks").c_str(), stdout);
        return 0;
    case grel::AppCommandLine::Action::refuse:
        std::fprintf(stderr, "grelworks: %s\n%s\nTry 'grelworks --help' for more information.\n",
                     qPrintable(commandLine.problem), qPrintable(grel::appUsageLine()));
        return 2;
    case grel::AppCommandLine::Action::run:
        break;
    }

    // Before QApplication takes its own options out of argv.
    const std::vector<std::string> photos = argumentBytes(commandLine.photos, argc, argv);
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Grelworks"));
    QApplication::setApplicationName(QStringLiteral("Grelworks"));
    QApplication::setDesktopFileName(QStringLiteral("grelworks"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("grelworks")));
    grel::ensureVipsStarted();
    // Ended by logout or a terminal's ^C in the middle of an export, the app leaves no
    // half-written file beside the photo.
    grel::Renderer::removeUnfinishedExportsOnSignals();

    const auto switches = grel::StartupSwitches::fromEnvironment();
    grel::MyApp app;
    std::vector<grel::MainWindow*> windows;
    if (photos.empty()) {
        windows.push_back(app.openMainWindow());
    }
    for (const std::string& photo : photos) {
        windows.push_back(app.openMainWindow(photoArgument(photo)));
    }
    if (!switches.film.isEmpty()) {
        for (grel::MainWindow* window : windows) {
            if (!grel::applyFilmByName(*window, switches.film)) {
                std::fprintf(stderr, "grelworks: no film called \"%s\"\n", qPrintable(switches.film));
                return 2;
            }
        }
    }
    if (!switches.screenshotPath.isEmpty()) {
        grel::captureWhenPreviewShown(*windows.front(), switches.screenshotPath);
    }
    const int status = QApplication::exec();
    return endPromptly(status);
}

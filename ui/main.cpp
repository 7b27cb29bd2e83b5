// Grelworks: opens each photo named on the command line in its own main window (the way
// the desktop's "Open with" passes files), or one empty main window.
#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QUrl>

#include <cstdio>

#include "record/Version.h"
#include "render/Export.h"
#include "render/Vips.h"
#include "ui/AppCommandLine.h"
#include "ui/ImageImporter.h"
#include "ui/MainWindow.h"
#include "ui/MyApp.h"
#include "ui/ScreenshotMode.h"

namespace {

std::filesystem::path photoArgument(const QString& argument) {
    if (argument.startsWith(QLatin1String("file:"))) {
        return grel::localPath(QUrl(argument).toLocalFile());
    }
    return grel::localPath(QFileInfo(argument).absoluteFilePath());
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
    const QStringList& photos = commandLine.photos;
    if (photos.isEmpty()) {
        windows.push_back(app.openMainWindow());
    }
    for (const QString& photo : photos) {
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
    return QApplication::exec();
}

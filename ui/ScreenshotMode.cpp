/*
 * Applies a named film to a window, or grabs the window into a PNG and ends the program. The
 * capture sets the window's size first and then waits for a signal from the model, so it has to be
 * set up before that signal first fires.
 */
#include "ui/ScreenshotMode.h"

#include <QApplication>
#include <QPixmap>
#include <QSize>
#include <QTimer>

#include "model/GrelModel.h"
#include "record/Presets.h"
#include "ui/ContentView.h"
#include "ui/MainWindow.h"

namespace grel {

namespace {

// Lets the last layout and paint after the preview's publication settle.
constexpr int settleMilliseconds = 500;
constexpr int giveUpMilliseconds = 60000;
constexpr QSize screenshotWindowSize{1280, 820};

}  // namespace

StartupSwitches StartupSwitches::fromEnvironment() {
    return {qEnvironmentVariable("GRELWORKS_FILM"), qEnvironmentVariable("GRELWORKS_SCREENSHOT")};
}

bool applyFilmByName(MainWindow& window, const QString& name) {
    const FilmSimulation* film = findFilmSimulation(name.toStdString());
    if (!film) {
        return false;
    }
    window.content()->model().applyFilm(*film);
    return true;
}

void captureWhenPreviewShown(MainWindow& window, const QString& path) {
    window.resize(screenshotWindowSize);
    GrelModel& model = window.content()->model();
    auto grab = [&window, path] {
        const bool written = window.grab().save(path, "PNG");
        QApplication::exit(written ? 0 : 1);
    };
    // The window is the context of this connection and of both timers, so none of them runs once
    // it is gone. The time limit also covers the settling: a signal later than 59,500 ms is too
    // late.
    QObject::connect(&model, &GrelModel::histogramChanged, &window,
                     [&window, grab] { QTimer::singleShot(settleMilliseconds, &window, grab); },
                     Qt::SingleShotConnection);
    QTimer::singleShot(giveUpMilliseconds, &window, [] { QApplication::exit(1); });
}

}  // namespace grel

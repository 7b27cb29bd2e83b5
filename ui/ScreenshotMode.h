#pragma once

#include <QString>

namespace grel {

class MainWindow;

// Hidden switches for making the README's picture, read from the environment so that
// the program keeps no command-line options of its own:
//   GRELWORKS_FILM=NAME        every window opened at start gets that film applied
//   GRELWORKS_SCREENSHOT=PATH  the first window is grabbed into PATH (PNG) once its
//                              preview is shown, and the program quits
struct StartupSwitches {
    QString film;
    QString screenshotPath;

    static StartupSwitches fromEnvironment();
};

// Applies the film of that name to the window's model; false for an unknown name.
bool applyFilmByName(MainWindow& window, const QString& name);

// Once the window shows its first preview, grabs it into `path` and quits the program
// (exit status 1 when the file could not be written or no preview came within a minute).
void captureWhenPreviewShown(MainWindow& window, const QString& path);

}  // namespace grel

#pragma once

#include <QString>
#include <QStringList>

namespace grel {

// What `grelworks ARGUMENTS` asks for. Read before any window system is touched, so that
// --help and --version work without a display.
struct AppCommandLine {
    enum class Action { run, help, version, refuse };
    Action action = Action::run;
    QStringList photos;  // paths or file: URLs, as the desktop passes them
    QString problem;     // for `refuse`: what is wrong, in one sentence
};

// `arguments` includes the program name first, as argv does. Qt's own options
// (-platform NAME, -style NAME, ...) are let through for QApplication to take.
AppCommandLine parseAppCommandLine(const QStringList& arguments);

QString appUsageLine();
QString appHelpText();

}  // namespace grel

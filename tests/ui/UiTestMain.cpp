// Shared entry point of the widget tests: a real QApplication on the offscreen platform,
// with QSettings writing into a folder that disappears with the process, so that no test
// reads or changes the user's own settings.
#include <QApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "render/Vips.h"
#include "ui/AppSettings.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir settingsDir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    QSettings::setPath(grel::AppSettings::storeFormat(), QSettings::UserScope, settingsDir.path());
    // The user's presets too live in the throw-away folder.
    qputenv("XDG_CONFIG_HOME", settingsDir.path().toLocal8Bit());

    grel::ensureVipsStarted();
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Grelworks"));
    QApplication::setApplicationName(QStringLiteral("Grelworks"));

    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

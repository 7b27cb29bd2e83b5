// File ▸ Convert Colour Profiles to sRGB, as a user meets it: off at first, one switch
// for every window, the open photos shown again under it, remembered for the next start.
#include <cstdlib>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "model/GrelModel.h"
#include "render/ColourProfiles.h"
#include "ui/AppSettings.h"
#include "ui/ContentView.h"
#include "ui/MainWindow.h"
#include "ui/MyApp.h"

namespace grel {
namespace {

using test::waitUntil;

// Takes the first menu of the bar to be File and compares the whole item text, so a changed word
// or an added mnemonic ampersand gives null.
QAction* fileMenuItem(MainWindow& window, const QString& title) {
    QMenu* file = window.menuBar()->actions().first()->menu();
    for (QAction* item : file->actions()) {
        if (item->text() == title) {
            return item;
        }
    }
    return nullptr;
}

// The red byte in the middle of the window's preview, once one is shown.
int previewGrey(MainWindow& window) {
    // The preview must already exist, so callers wait for previewImage() before the first call.
    const GrelModel& model = window.content()->model();
    const RGBABitmap& bitmap = model.previewImage()->bitmap();
    // Rows are packed without padding, four bytes to a pixel. In a 64 by 48 bitmap the middle
    // pixel starts at (24 * 64 + 32) * 4 = 6272.
    return bitmap.pixels[(std::size_t(bitmap.height / 2) * bitmap.width + bitmap.width / 2) * 4];
}

// QSettings is asked only for its file name; the value is parsed from the file itself, so a change
// held only in memory does not count. A missing file or key reads as off.
bool storedSettingIsOn() {
    QFile file(QSettings(AppSettings::storeFormat(), QSettings::UserScope, QStringLiteral("Grelworks"),
                         QStringLiteral("Grelworks"))
                   .fileName());
    return file.open(QIODevice::ReadOnly) &&
           QJsonDocument::fromJson(file.readAll()).object().value(AppSettings::convertsColourProfilesKey).toBool();
}

TEST(ColourProfileMenuTest, OneSwitchForEveryWindowShowsOpenPhotosAgainAndIsRemembered) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // A green field shot in sRGB, and the same field as a camera stores it in Adobe RGB.
    const QString scene = QDir(folder.path()).filePath(QStringLiteral("srgb.png"));
    const QString adobe = QDir(folder.path()).filePath(QStringLiteral("adobe.png"));
    const std::string colord = "/usr/share/color/icc/colord/";
    // Needs vips, ImageMagick's convert and the colord profiles on the machine. Black times 1 plus
    // 40, 190, 60 gives the flat field; of the two -profile options the first assigns sRGB and the
    // second converts the pixels. The && chain stops at the first failure, which makes the status
    // non-zero.
    ASSERT_EQ(std::system(("vips black '" + folder.path().toStdString() + "/black.v' 64 48 --bands 3 && vips linear '" +
                           folder.path().toStdString() + "/black.v' '" + scene.toStdString() +
                           "' '1 1 1' '40 190 60' --uchar && convert '" + scene.toStdString() + "' -profile " +
                           colord + "sRGB.icc -profile " + colord + "AdobeRGB1998.icc '" + adobe.toStdString() + "'")
                              .c_str()),
              0);

    MyApp app;
    AppSettings& settings = AppSettings::shared();
    // The switch is shared by the whole program and has to start off, or the first previews would
    // not show the values as stored.
    ASSERT_FALSE(settings.convertsColourProfiles());
    MainWindow* reference = app.openMainWindow(scene.toStdString());
    MainWindow* photo = app.openMainWindow(adobe.toStdString());
    MainWindow* empty = app.openMainWindow();
    // Without delete-on-close the pointers stay valid until the loop at the end deletes the
    // windows.
    for (MainWindow* window : {reference, photo, empty}) {
        window->setAttribute(Qt::WA_DeleteOnClose, false);
    }
    ASSERT_TRUE(waitUntil([&] {
        return reference->content()->model().previewImage() && photo->content()->model().previewImage();
    }));
    const int sceneGrey = previewGrey(*reference);
    const int storedGrey = previewGrey(*photo);
    // The same colour has a different red number in each colour space, so the two previews must
    // differ while profiles are ignored.
    EXPECT_GT(std::abs(storedGrey - sceneGrey), 5) << "values as stored";

    QAction* item = fileMenuItem(*photo, QStringLiteral("Convert Colour Profiles to sRGB"));
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->isCheckable());
    EXPECT_FALSE(item->isChecked());
    const Adjustments look = [] {
        Adjustments a;
        a.contrast = 1.1;
        return a;
    }();
    // Both photos get the same look, so the reference shows what the other one should become once
    // it is converted.
    reference->content()->model().setAdjustments(look);
    photo->content()->model().setAdjustments(look);
    ASSERT_TRUE(waitUntil([&] { return previewGrey(*photo) != storedGrey; }));
    const int sceneLookGrey = previewGrey(*reference);
    const int storedLookGrey = previewGrey(*photo);

    item->trigger();
    // Setting, file, renderer and every window's menu item are checked without waiting: they must
    // all have changed when trigger() returns. Only the new preview takes time.
    EXPECT_TRUE(settings.convertsColourProfiles());
    EXPECT_TRUE(storedSettingIsOn());
    EXPECT_TRUE(Renderer::convertsProfilesToSRGB());
    for (MainWindow* window : {reference, photo, empty}) {
        EXPECT_TRUE(window->convertProfilesAction()->isChecked());
    }
    // The photo is read again in its new colours; its adjustments stay.
    EXPECT_TRUE(waitUntil([&] { return std::abs(previewGrey(*photo) - sceneLookGrey) <= 1; }))
        << previewGrey(*photo) << " against " << sceneLookGrey;
    EXPECT_EQ(photo->content()->model().adjustments(), look);
    // This photo holds sRGB values already, so conversion must leave its number exactly as it was.
    EXPECT_EQ(previewGrey(*reference), sceneLookGrey);

    // Turned off from another window, for every window again.
    fileMenuItem(*empty, QStringLiteral("Convert Colour Profiles to sRGB"))->trigger();
    EXPECT_FALSE(settings.convertsColourProfiles());
    EXPECT_FALSE(storedSettingIsOn());
    EXPECT_FALSE(item->isChecked());
    // Switching off must bring back the exact earlier number, so no tolerance is given here.
    EXPECT_TRUE(waitUntil([&] { return previewGrey(*photo) == storedLookGrey; }));

    for (MainWindow* window : {reference, photo, empty}) {
        delete window;
    }
}

}  // namespace
}  // namespace grel

// The look carried from the app to a batch and back: settings saved by the window and
// given to the converter give the same files as the window's own export; undo, the
// clipboard and the user's presets as the menus offer them.
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "model/GrelModel.h"
#include "record/SettingsFile.h"
#include "record/UserPresets.h"
#include "ui/ContentView.h"
#include "ui/MainWindow.h"
#include "ui/SettingsCommands.h"

namespace grel {
namespace {

using test::waitUntil;
using test::writeTestPhoto;

// A save dialog that answers at once with a file in `folder`, named as the app
// suggests, in the format it starts with.
class AnsweringPanel : public SavePanel {
public:
    // The folder is fixed when the panel is made, while the name stays empty until the app
    // suggests one.
    explicit AnsweringPanel(std::filesystem::path folder) : folder_(std::move(folder)) {}
    QString nameFieldStringValue() const override { return name_; }
    void setNameFieldStringValue(const QString& name) override { name_ = name; }
    void setAllowedContentType(FileType) override {}
    void setAccessory(FormatAccessory accessory) override { accessory_ = std::move(accessory); }
    // The first format stays selected whatever the app asks for, because selectFormat does
    // nothing. The export therefore keeps the format it starts with, which the batch test expects
    // to be JPEG.
    int indexOfSelectedFormat() const override { return 0; }
    void selectFormat(int) override {}
    bool runModal() override { return true; }
    // Joined afresh on each call, so the answer follows the last suggested name: with
    // "first-grel.jpg" stored it is that file inside the folder.
    std::optional<std::filesystem::path> url() const override { return folder_ / name_.toStdString(); }

private:
    std::filesystem::path folder_;
    QString name_;
    FormatAccessory accessory_;
};

// A file that cannot be opened reads as an empty array, just like an empty file. Two missing files
// would thus compare equal, so a caller comparing contents has to check the size as well.
QByteArray contentsOf(const std::filesystem::path& file)
{
    QFile in(QString::fromStdString(file.string()));
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

// Gives each test its own temporary folder, removed with the fixture. Windows are held by the test
// bodies, so they are gone before the folder is.
class SettingsWorkflowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running without a folder.
        ASSERT_TRUE(scratch.isValid());
        folder = scratch.path().toStdString();
    }

    std::unique_ptr<MainWindow> openWindow()
    {
        auto window = std::make_unique<MainWindow>();
        // The returned pointer owns the window. If closing also deleted it, the pointer would
        // later delete it a second time.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->show();
        return window;
    }

    // The reference belongs to the window, so it must not be kept longer than the window lives.
    static SettingsCommands& commandsOf(MainWindow& window) { return *window.settingsCommands(); }

    QTemporaryDir scratch;
    std::filesystem::path folder;
};

// Builds one look through the widgets, saves it with the menu action, exports both photos from the
// app, then runs the converter on the same photos with the saved file. Equal bytes mean that
// neither the settings file nor the converter lost or altered part of the look.
TEST_F(SettingsWorkflowTest, ALookTunedInTheAppConvertsABatchToTheSameBytes)
{
    // One landscape and one portrait photo of different sizes, so the look is also tried on a
    // photo it was not tuned on.
    const QString photos[] = {writeTestPhoto(scratch.path(), QStringLiteral("first.jpg"), 640, 480),
                              writeTestPhoto(scratch.path(), QStringLiteral("second.jpg"), 300, 500)};
    auto window = openWindow();
    GrelModel& model = window->content()->model();
    model.loadImage(photos[0].toStdString());
    // Loading finishes through the event loop, and the tuning below should start from a photo that
    // is really there.
    ASSERT_TRUE(waitUntil([&] { return model.previewImage().has_value(); }));

    // Tuned as a person does: a film from the menu, keys on two sliders, Auto.
    window->filmMenu()->actions().at(8)->trigger();
    for (const char* name : {"contrast", "vignette"}) {
        // The sliders are found by object name, so renaming one in the panel makes this lookup
        // return null.
        auto* slider = window->content()->controlsPanel()->findChild<QSlider*>(QString::fromLatin1(name));
        ASSERT_TRUE(slider) << name;
        slider->setFocus();
        for (int i = 0; i < 7; ++i)
            QTest::keyClick(slider, Qt::Key_Right);
    }
    auto* autoButton = window->content()->controlsPanel()->findChild<QPushButton*>(QStringLiteral("auto"));
    // Taken before the click because Auto's result may arrive later; the wait below recognises it
    // by the adjustments having changed.
    const Adjustments beforeAuto = model.adjustments();
    autoButton->click();
    ASSERT_TRUE(waitUntil([&] { return model.adjustments() != beforeAuto; }));
    const Adjustments look = model.adjustments();
    EXPECT_EQ(commandsOf(*window).undoAction()->text(), QStringLiteral("Undo Auto"));

    const std::filesystem::path settings = folder / "look.grelworks";
    // Replaces the file dialog. The suggestion must be the photo's name with the settings suffix,
    // beside the photo: first.jpg gives first.grelworks. The answer is a different name,
    // look.grelworks, which the converter reads below. The lambda refers to locals of this test,
    // so it must not be called after the test ends.
    commandsOf(*window).setFileChooser([&](QWidget*, bool saving, const std::filesystem::path& suggested) {
        EXPECT_TRUE(saving);
        EXPECT_EQ(suggested, folder / "first.grelworks");
        return std::optional(settings);
    });
    commandsOf(*window).saveSettingsAction()->trigger();
    ASSERT_TRUE(std::filesystem::exists(settings));

    // The app's own export of each photo.
    const std::filesystem::path byApp = folder / "app", byBatch = folder / "batch";
    std::filesystem::create_directories(byApp);
    std::filesystem::create_directories(byBatch);
    // A new panel is made per request, so no name is carried from one export to the next.
    model.setSavePanelFactory([&] { return std::make_unique<AnsweringPanel>(byApp); });
    for (const QString& photo : photos) {
        model.loadImage(photo.toStdString());
        ASSERT_TRUE(waitUntil([&] { return model.sourceURL() == std::filesystem::path(photo.toStdString()); }));
        // The look has to survive the change of photo; otherwise the two sides would be comparing
        // different looks.
        ASSERT_EQ(model.adjustments(), look);
        window->exportAction()->trigger();
        ASSERT_TRUE(waitUntil([&] { return !model.isExporting(); }, 60000));
        // The message is dereferenced just when the assertion fails, which is when there is one.
        ASSERT_FALSE(model.errorMessage()) << model.errorMessage()->toStdString();
    }

    QProcess batch;
    // The relative names look.grelworks and batch/ resolve against this folder.
    batch.setWorkingDirectory(scratch.path());
    batch.start(QStringLiteral(GREL_CONVERT), {QStringLiteral("--settings"), QStringLiteral("look.grelworks"),
                                               QStringLiteral("-o"), QStringLiteral("batch/"), photos[0], photos[1]});
    // False when the converter could not be started as well as when two minutes pass.
    ASSERT_TRUE(batch.waitForFinished(120000));
    ASSERT_EQ(batch.exitCode(), 0) << batch.readAllStandardError().toStdString();
    for (const char* name : {"first-grel.jpg", "second-grel.jpg"}) {
        const QByteArray app = contentsOf(byApp / name), converted = contentsOf(byBatch / name);
        // Rules out two missing or empty files passing as equal.
        EXPECT_GT(app.size(), 1000) << name;
        EXPECT_TRUE(app == converted) << name << ": the converter's file differs from the app's";
    }
}

TEST_F(SettingsWorkflowTest, UndoRedoAndTheClipboardFollowTheMenus)
{
    auto window = openWindow();
    GrelModel& model = window->content()->model();
    SettingsCommands& commands = commandsOf(*window);
    // A new window has nothing to undo.
    EXPECT_FALSE(commands.undoAction()->isEnabled());
    EXPECT_EQ(commands.undoAction()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Z")));
    EXPECT_EQ(commands.redoAction()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+Z")));

    // A keyboard burst on one slider is one step.
    auto* contrast = window->content()->controlsPanel()->findChild<QSlider*>(QStringLiteral("contrast"));
    contrast->setFocus();
    for (int i = 0; i < 5; ++i)
        QTest::keyClick(contrast, Qt::Key_Right);
    EXPECT_GT(model.adjustments().contrast, 1.0);
    EXPECT_EQ(commands.undoAction()->text(), QStringLiteral("Undo Contrast"));
    // The shortcuts reach the window through the focused slider, as typed.
    QApplication::setActiveWindow(window.get());
    // Qt matches shortcuts against the active window, so the keys below would do nothing before
    // activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::keyClick(contrast, Qt::Key_Z, Qt::ControlModifier);
    // A single undo has to go all the way back to the defaults. Had the five key presses been five
    // steps, four of them would still be in force.
    EXPECT_EQ(model.adjustments(), Adjustments{});
    EXPECT_EQ(commands.redoAction()->text(), QStringLiteral("Redo Contrast"));
    QTest::keyClick(contrast, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_GT(model.adjustments().contrast, 1.0);

    // Copied from one window, pasted into another, and the same text as a file.
    const Adjustments look = model.adjustments();
    commands.copySettingsAction()->trigger();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), formatSettings(look));
    // The second window has its own model, so the look can reach it just through the clipboard.
    auto other = openWindow();
    commandsOf(*other).pasteSettingsAction()->trigger();
    EXPECT_EQ(other->content()->model().adjustments(), look);
    EXPECT_EQ(commandsOf(*other).undoAction()->text(), QStringLiteral("Undo Paste Settings"));
    // Text that is not settings must produce a message.
    QApplication::clipboard()->setText(QStringLiteral("not settings"));
    commandsOf(*other).pasteSettingsAction()->trigger();
    EXPECT_TRUE(other->content()->model().errorMessage());
}

TEST_F(SettingsWorkflowTest, PresetsAreSavedListedTickedAndApplied)
{
    // Checked before anything is saved: the presets must go to the configuration folder set for
    // the test process, not to the user's own.
    ASSERT_EQ(userPresetsFolder(), std::filesystem::path(qEnvironmentVariable("XDG_CONFIG_HOME").toStdString()) /
                                       "Grelworks" / "presets");
    auto window = openWindow();
    GrelModel& model = window->content()->model();
    SettingsCommands& commands = commandsOf(*window);
    Adjustments look;
    look.contrast = 1.6;
    look.hdrAmount = 0.3;
    model.setAdjustments(look, QStringLiteral("Look"));
    commands.setNameChooser([](QWidget*) { return std::optional(QStringLiteral("Night street")); });
    commands.savePresetAction()->trigger();
    ASSERT_FALSE(model.errorMessage()) << model.errorMessage()->toStdString();

    commands.refreshPresets();
    QList<QAction*> items = commands.myPresetsMenu()->actions();
    // The presets folder is shared by the whole test process, so a preset saved by another test
    // would upset this count.
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0]->text(), QStringLiteral("Night street"));
    // The tick marks the preset that equals the current adjustments; it goes away below once they
    // are reset.
    EXPECT_TRUE(items[0]->isChecked());

    model.setAdjustments(Adjustments{}, QStringLiteral("Reset All"));
    commands.refreshPresets();
    // Fetched again, since a refresh may replace the actions and leave the earlier pointers stale.
    items = commands.myPresetsMenu()->actions();
    EXPECT_FALSE(items[0]->isChecked());
    items[0]->trigger();
    EXPECT_EQ(model.adjustments(), look);
    EXPECT_EQ(commands.undoAction()->text(), QStringLiteral("Undo Night street"));

    // A name that would lead out of the presets folder must be refused with a message.
    commands.setNameChooser([](QWidget*) { return std::optional(QStringLiteral("../elsewhere")); });
    commands.savePresetAction()->trigger();
    EXPECT_TRUE(model.errorMessage());
}

}  // namespace
}  // namespace grel

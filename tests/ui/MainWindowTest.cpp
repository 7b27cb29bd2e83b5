// A main window as a user meets it: the empty state, its menus and their ticks, the
// render requests its edits cause, drops, and the error alert.
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QDir>
#include <QImage>
#include <QDropEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QToolBar>
#include <QKeyEvent>
#include <QUrl>

#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "model/GrelModel.h"
#include "ui/AppSettings.h"
#include "ui/ContentView.h"
#include "ui/EmptyStateView.h"
#include "ui/HelpWindow.h"
#include "ui/ImageImporter.h"
#include "ui/MainWindow.h"
#include "ui/MyApp.h"
#include "ui/PreviewArea.h"
#include "ui/QtSavePanel.h"
#include "ui/TranslucentPanel.h"
#include "ui/ZoomBar.h"

namespace grel {
namespace {

using test::waitUntil;
using test::writeTestPhoto;

// The real engine, with the preview computations counted and their records kept.
struct CountingEngine {
    // Held through a shared pointer because every engine made here captures it: the counts stay
    // readable from the test, and the log lives as long as the last engine that writes to it.
    struct Log {
        std::mutex mutex;
        int renders = 0;
        Adjustments lastRecord;
    };
    std::shared_ptr<Log> log = std::make_shared<Log>();

    GrelEngine engine() const {
        GrelEngine engine = GrelEngine::standard();
        // Both captures are copied before the assignment replaces renderPreview, so render is the
        // standard function. Calling engine.renderPreview from inside the lambda instead would not
        // reach that saved function.
        engine.renderPreview = [log = log, render = engine.renderPreview](const Image& source,
                                                                          const Adjustments& adjustments) {
            {
                // The lock covers only the bookkeeping and is gone before the slow render starts,
                // so renders() does not wait for a picture. A render is therefore counted when it
                // begins, not when its result is published.
                const std::lock_guard lock(log->mutex);
                ++log->renders;
                log->lastRecord = adjustments;
            }
            return render(source, adjustments);
        };
        return engine;
    }
    int renders() const {
        const std::lock_guard lock(log->mutex);
        return log->renders;
    }
};

// Common ground for the window tests: a temporary folder for photos and exports that goes with
// each test, and helpers to open windows, load a photo and read menus.
class MainWindowTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test writes photos into a
    // folder that could not be made.
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }

    std::unique_ptr<MainWindow> openWindow(GrelEngine engine = GrelEngine::standard()) {
        auto window = std::make_unique<MainWindow>(std::move(engine));
        // The returned unique_ptr owns the window. If closing deleted it as well, it would be
        // destroyed twice, and the tests could not look at a window after it has closed.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->resize(1100, 760);
        window->show();
        return window;
    }

    // Loading goes on while the event loop runs, so this waits until the model holds a preview.
    // False means the wait ended without one; callers assert on it before they look at the
    // picture.
    static bool loadAndWaitForPreview(MainWindow& window, const QString& photo) {
        GrelModel& model = window.content()->model();
        model.loadImage(photo.toStdString());
        return waitUntil([&] { return model.previewImage().has_value(); });
    }

    // Separators are left out, so a position in this list can differ from the one in
    // menu->actions() for entries that come after a separator.
    static QStringList itemTitles(const QMenu* menu) {
        QStringList titles;
        for (const QAction* action : menu->actions()) {
            if (!action->isSeparator()) {
                titles.append(action->text());
            }
        }
        return titles;
    }

    static std::vector<bool> ticks(QMenu* menu) {
        // The menu is never opened on screen, so the signal that precedes opening is sent by hand
        // to let the window bring its ticks up to date.
        emit menu->aboutToShow();
        std::vector<bool> checked;
        for (const QAction* action : menu->actions()) {
            // Separators keep their place here, unlike in itemTitles, so the same index serves
            // both this result and menu->actions().
            checked.push_back(action->isChecked());
        }
        return checked;
    }

    QTemporaryDir folder;
};

TEST_F(MainWindowTest, NewWindowShowsTheEmptyStateAndOffersNoExport) {
    auto window = openWindow();
    PreviewArea* area = window->content()->previewArea();
    EmptyStateView* empty = area->emptyState();

    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->titleLabel()->text(), QStringLiteral("No Image"));
    EXPECT_EQ(empty->descriptionLabel()->text(), QStringLiteral("Drag an image here, or import one."));
    EXPECT_EQ(empty->importButton()->text(), QStringLiteral("Import\u2026"));
    EXPECT_FALSE(empty->iconLabel()->pixmap().isNull());
    EXPECT_FALSE(area->zoomBar()->isVisible());
    // isVisible is true only when the parents are shown too, which is why openWindow shows the
    // window before these checks mean anything.
    EXPECT_FALSE(area->exportOverlay()->isVisible());

    EXPECT_TRUE(window->importAction()->isEnabled());
    EXPECT_FALSE(window->exportAction()->isEnabled());
    EXPECT_FALSE(window->content()->actions().exportImage);
    EXPECT_GE(window->content()->width(), 820);
    EXPECT_GE(window->content()->height(), 600);
    EXPECT_EQ(window->content()->controlsPanel()->width(), 300);
}

TEST_F(MainWindowTest, CommandsCarryTheirLabelsAndShortcuts) {
    auto window = openWindow();
    struct Case {
        QAction* action;
        QString title;
        QString shortcut;
    };
    // The texts are parsed into key sequences before comparing. shortcut() gives only the first
    // sequence of an action; the further ones, F1 for help and Ctrl+O for import, have to be
    // looked up in shortcuts() below.
    for (const Case& c : {Case{window->newWindowAction(), "New Window", "Ctrl+N"},
                          Case{window->importAction(), "Import\u2026", "Ctrl+I"},
                          Case{window->exportAction(), "Export\u2026", "Ctrl+E"},
                          Case{window->closeWindowAction(), "Close Window", "Ctrl+W"},
                          Case{window->quitAction(), "Quit", "Ctrl+Q"},
                          Case{window->helpAction(), "Grelworks Help", "Ctrl+?"}}) {
        EXPECT_EQ(c.action->text(), c.title);
        EXPECT_EQ(c.action->shortcut(), QKeySequence(c.shortcut)) << c.title.toStdString();
    }
    EXPECT_TRUE(window->helpAction()->shortcuts().contains(QKeySequence(Qt::Key_F1)));
    EXPECT_TRUE(window->importAction()->shortcuts().contains(QKeySequence(QStringLiteral("Ctrl+O"))));

    const QStringList filters = itemTitles(window->filtersMenu());
    ASSERT_EQ(filters.size(), 8);
    EXPECT_EQ(filters.first(), QStringLiteral("Natural"));
    EXPECT_EQ(filters.last(), QStringLiteral("Infrared"));
    // The films, then the user's own presets.
    const QStringList films = itemTitles(window->filmMenu());
    // Nine films fill positions 0 to 8 and three preset entries follow, which makes twelve titles.
    // mid(9) then takes everything after the last film.
    ASSERT_EQ(films.size(), 12);
    EXPECT_EQ(films.first(), QStringLiteral("Ilford Delta 100"));
    EXPECT_EQ(films[8], QStringLiteral("Kodak Tri-X 400"));
    EXPECT_EQ(films.mid(9), (QStringList{QStringLiteral("My Presets"), QStringLiteral("Save as Preset\u2026"),
                                         QStringLiteral("Manage Presets\u2026")}));
}

TEST_F(MainWindowTest, EachWindowTicksItsOwnPresets) {
    auto first = openWindow();
    auto second = openWindow();
    // The distance from the start of filterPresets is used directly as a menu position, so this
    // test relies on the menu listing the presets in the same order, with nothing put in before
    // them.
    const auto natural = std::find_if(filterPresets.begin(), filterPresets.end(),
                                      [](const FilterPreset& p) { return p.name == "Natural"; }) -
                         filterPresets.begin();
    const auto red = std::find_if(filterPresets.begin(), filterPresets.end(),
                                  [](const FilterPreset& p) { return p.name == "Red"; }) -
                     filterPresets.begin();

    // Default mixer weights are those of "Natural" in both windows.
    EXPECT_TRUE(ticks(first->filtersMenu())[natural]);
    EXPECT_TRUE(ticks(second->filtersMenu())[natural]);

    first->filtersMenu()->actions()[red]->trigger();
    EXPECT_TRUE(ticks(first->filtersMenu())[red]);
    EXPECT_FALSE(ticks(first->filtersMenu())[natural]);
    // The second window has its own model, so the choice made in the first one must leave its tick
    // on "Natural".
    EXPECT_TRUE(ticks(second->filtersMenu())[natural]);
    EXPECT_FALSE(ticks(second->filtersMenu())[red]);

    // Choosing the ticked item applies it again and keeps the tick.
    first->filtersMenu()->actions()[red]->trigger();
    // Triggering a checkable action can flip its tick off. This reads the state straight after the
    // trigger, before ticks() sends aboutToShow and gives the window a chance to correct it.
    EXPECT_TRUE(first->filtersMenu()->actions()[red]->isChecked());
    EXPECT_TRUE(ticks(first->filtersMenu())[red]);

    // Position 8 is the ninth and last film, the same one that filmSimulations.back() names at the
    // end of this test.
    QAction* triX = second->filmMenu()->actions()[8];
    triX->trigger();
    EXPECT_TRUE(ticks(second->filmMenu())[8]);
    EXPECT_FALSE(ticks(first->filmMenu())[8]);
    triX->trigger();
    EXPECT_TRUE(ticks(second->filmMenu())[8]);
    EXPECT_TRUE(second->content()->model().isFilmActive(filmSimulations.back()));
}

TEST_F(MainWindowTest, ExportIsOfferedOnceAPhotoIsLoaded) {
    auto window = openWindow();
    ASSERT_TRUE(loadAndWaitForPreview(*window, writeTestPhoto(folder.path(), "photo.png", 64, 48)));
    // The menu and the widgets are polled rather than checked at once, as they may follow the
    // model only after further turns of the event loop.
    EXPECT_TRUE(waitUntil([&] { return window->exportAction()->isEnabled(); }));
    EXPECT_TRUE(window->content()->actions().exportImage);
    PreviewArea* area = window->content()->previewArea();
    EXPECT_TRUE(waitUntil([&] { return area->zoomBar()->isVisible() && !area->emptyState()->isVisible(); }));
}

// Holding the toolbar's "Original" or the backslash key shows the photo in colour; the
// key's auto-repeat does not end it, letting go does.
TEST_F(MainWindowTest, HoldingOriginalOrBackslashShowsTheColourPhotoUntilReleased) {
    auto window = openWindow();
    // The photo is far larger than the 1100 by 760 window, so the picture fills enough of the area
    // for the pixel counts below and does not fit into it at 1:1.
    ASSERT_TRUE(loadAndWaitForPreview(*window, writeTestPhoto(folder.path(), "photo.png", 2400, 1600)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    GrelModel& model = window->content()->model();
    PreviewArea* area = window->content()->previewArea();
    // Pixels in colour: the converted picture has none, the window's own controls few.
    const auto colourPixels = [area] {
        const QImage shot = area->grab().toImage();
        int count = 0;
        for (int y = 0; y < shot.height(); ++y) {
            for (int x = 0; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                // The spread between the strongest and weakest channel is 0 for any grey. A pixel
                // of 200, 180, 170 has a spread of 30 and counts; one of 120, 115, 110 has 10 and
                // does not.
                count += std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}) > 20;
            }
        }
        return count;
    };
    EXPECT_LT(colourPixels(), 1000);

    auto* toolbar = window->findChild<QToolBar*>();
    ASSERT_TRUE(toolbar);
    // A toolbar action has no widget of its own to press, so the button the toolbar made for it is
    // looked up. Pressing and releasing that button separately is what makes a hold, where
    // trigger() would be a single event.
    auto* button = qobject_cast<QAbstractButton*>(toolbar->widgetForAction(window->originalAction()));
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text(), QStringLiteral("Original"));
    QTest::mousePress(button, Qt::LeftButton);
    EXPECT_TRUE(model.isShowingOriginal());
    // The model's flag changes within the press itself, but the repainted picture is waited for.
    // The wide gap between the limits, 1000 and 20000, keeps coloured controls from deciding the
    // result.
    EXPECT_TRUE(waitUntil([&] { return colourPixels() > 20000; }));
    QTest::mouseRelease(button, Qt::LeftButton);
    EXPECT_FALSE(model.isShowingOriginal());
    EXPECT_TRUE(waitUntil([&] { return colourPixels() < 1000; }));

    // Key events go to the widget with the focus, as they would from a keyboard. There may be
    // none, for example when the window is not active, and then the window itself receives them.
    QWidget* focused = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
    QTest::keyPress(focused, Qt::Key_Backslash);
    EXPECT_TRUE(model.isShowingOriginal());
    // The last argument marks the event as auto-repeat. A held key sends such releases between its
    // repeated presses, and QTest::keyRelease below sends the real one without the mark.
    QKeyEvent repeatedRelease(QEvent::KeyRelease, Qt::Key_Backslash, Qt::NoModifier, QStringLiteral("\\"), true);
    QApplication::sendEvent(focused, &repeatedRelease);
    EXPECT_TRUE(model.isShowingOriginal()) << "an auto-repeat release is not the key let go";
    QTest::keyRelease(focused, Qt::Key_Backslash);
    EXPECT_FALSE(model.isShowingOriginal());

    // At 1:1 as well.
    model.setZoomLevel(1);
    model.refreshRegion();
    // Waits until a region picture exists and no render is running, so that the key press is
    // tested on a settled 1:1 view and not on one still being replaced.
    ASSERT_TRUE(waitUntil([&] { return model.regionImage() && !model.regionRenderInFlight(); }));
    QTest::keyPress(focused, Qt::Key_Backslash);
    EXPECT_TRUE(waitUntil([&] { return colourPixels() > 20000; }));
    QTest::keyRelease(focused, Qt::Key_Backslash);
    EXPECT_FALSE(model.isShowingOriginal());
    EXPECT_TRUE(waitUntil([&] { return colourPixels() < 1000; })) << colourPixels();
}

TEST_F(MainWindowTest, OneSliderStepRequestsOneRenderAndAnEqualPresetNone) {
    CountingEngine counting;
    auto window = openWindow(counting.engine());
    GrelModel& model = window->content()->model();
    ASSERT_TRUE(loadAndWaitForPreview(*window, writeTestPhoto(folder.path(), "photo.png", 64, 48)));
    // Loading causes renders of its own, so the later counts are compared with this figure and not
    // with zero.
    const int rendersAfterLoad = counting.renders();
    const auto taskAfterLoad = model.renderTask();

    auto* contrast = window->content()->controlsPanel()->findChild<QSlider*>(QStringLiteral("contrast"));
    ASSERT_NE(contrast, nullptr);
    // Kept from before the step, because a preview already exists: only a picture that differs
    // from this one shows that the new render has been published.
    const auto publishedBefore = model.previewImage();
    contrast->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    const Adjustments stepped = model.adjustments();
    ASSERT_NE(stepped, Adjustments{});
    ASSERT_TRUE(waitUntil([&] { return model.previewImage() != publishedBefore; }));
    // The three checks belong together: a new task was started, it rendered exactly once, and it
    // worked with the record the slider left in the model.
    EXPECT_NE(model.renderTask(), taskAfterLoad);
    EXPECT_EQ(counting.renders(), rendersAfterLoad + 1);
    EXPECT_EQ(counting.log->lastRecord, stepped);

    // "Natural" on the default mixer writes the same record: no new render job at all.
    model.setAdjustments(Adjustments{});
    // Going back to the defaults is a change and costs a second render. It has to be counted
    // before the preset is tried, or its late arrival could be taken for one the preset caused.
    ASSERT_TRUE(waitUntil([&] { return counting.renders() == rendersAfterLoad + 2; }));
    const auto taskBeforePreset = model.renderTask();
    QAction* natural = window->filtersMenu()->actions().first();
    natural->trigger();
    // Gives a render request made through the event loop the chance to appear before the task is
    // compared. The second pass picks up events that were posted while the first one ran.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(model.renderTask(), taskBeforePreset);
    EXPECT_TRUE(natural->isChecked());
}

// A save panel that confirms at once with a fixed destination.
class ConfirmingPanel : public SavePanel {
public:
    explicit ConfirmingPanel(std::filesystem::path destination) : destination_(std::move(destination)) {}
    QString nameFieldStringValue() const override { return name_; }
    void setNameFieldStringValue(const QString& name) override { name_ = name; }
    void setAllowedContentType(FileType) override {}
    void setAccessory(FormatAccessory) override {}
    int indexOfSelectedFormat() const override { return 0; }
    void selectFormat(int) override {}
    bool runModal() override { return true; }
    // The destination is the one given at construction, whatever name the model proposes; the name
    // is only stored so that it can be read back.
    std::optional<std::filesystem::path> url() const override { return destination_; }

private:
    std::filesystem::path destination_;
    QString name_;
};

// An export that waits until released and then succeeds, or fails with `failure`. It is
// released in any case when this goes, so a failed expectation cannot leave a pool
// thread waiting forever.
class HeldExport {
public:
    explicit HeldExport(std::optional<std::string> failure = std::nullopt) : failure_(std::move(failure)) {}
    ~HeldExport() { release(); }

    GrelEngine engine() const {
        GrelEngine engine = GrelEngine::standard();
        // The lambda holds copies of the future and the failure text, not a pointer to this
        // object, so a copied engine stays usable after the HeldExport is gone.
        engine.exportImage = [held = held_, failure = failure_](const std::filesystem::path&, const Adjustments&,
                                                                const std::filesystem::path&, FileType, ExportOptions) {
            // Blocks the thread that runs the export. A shared future stays ready once set, so an
            // export started after the release passes straight through.
            held.wait();
            if (failure) {
                throw std::runtime_error(*failure);
            }
        };
        return engine;
    }

    void release() {
        // A promise can be set only once, and a second attempt throws. Tests release by hand and
        // the destructor releases again, so the exception is swallowed; leaving the destructor it
        // would end the program.
        try {
            release_.set_value();
        } catch (const std::future_error&) {
        }
    }

private:
    std::promise<void> release_;
    // Members are initialised in the order they are declared, so release_ has to stand before
    // held_, which takes its future from it.
    std::shared_future<void> held_ = release_.get_future().share();
    std::optional<std::string> failure_;
};

// A window with a photo whose export has started and waits for `held`.
class ExportingWindowTest : public MainWindowTest {
protected:
    // Uses EXPECT throughout because gtest's ASSERT macros return without a value, which a
    // function that hands back a window cannot do. After a failure here the test therefore goes
    // on.
    std::unique_ptr<MainWindow> openExportingWindow(const HeldExport& held) {
        auto window = openWindow(held.engine());
        GrelModel& model = window->content()->model();
        EXPECT_TRUE(loadAndWaitForPreview(*window, writeTestPhoto(folder.path(), "photo.png", 64, 48)));
        // Triggering a disabled action does nothing, so the export has to be on offer before the
        // trigger below.
        EXPECT_TRUE(waitUntil([&] { return window->exportAction()->isEnabled(); }));
        const std::filesystem::path destination = folder.filePath("out.jpg").toStdString();
        // The factory must be set before the export is triggered, or the usual panel would be
        // asked for. It copies the path because it is called after this function's own variable
        // may be gone.
        model.setSavePanelFactory([destination] { return std::make_unique<ConfirmingPanel>(destination); });
        window->exportAction()->trigger();
        // The model must report the export by the time trigger() returns; there is no wait here.
        EXPECT_TRUE(model.isExporting());
        return window;
    }
};

TEST_F(ExportingWindowTest, WhileExportingTheOverlayShowsAndOnlyExportIsUnavailable) {
    HeldExport held;
    auto window = openExportingWindow(held);
    GrelModel& model = window->content()->model();

    PreviewArea* area = window->content()->previewArea();
    EXPECT_TRUE(waitUntil([&] { return area->exportOverlay()->isVisible(); }));
    EXPECT_FALSE(window->exportAction()->isEnabled());
    EXPECT_FALSE(window->content()->actions().exportImage);
    EXPECT_TRUE(window->importAction()->isEnabled());
    EXPECT_TRUE(area->zoomBar()->isVisible());

    held.release();
    // The model is waited for first, then the overlay, which may be hidden a little later than the
    // export ends.
    EXPECT_TRUE(waitUntil([&] { return !model.isExporting(); }));
    EXPECT_TRUE(waitUntil([&] { return !area->exportOverlay()->isVisible(); }));
    EXPECT_TRUE(window->exportAction()->isEnabled());
    EXPECT_FALSE(model.errorMessage().has_value());
}

// Closed, or quit, in the middle of an export, the window stays with its progress until
// the file is written: gone from the screen, the export would go on unseen, and a failure
// would have no window left to say so.
TEST_F(ExportingWindowTest, ClosedWhileExportingItStaysUntilTheFileIsWritten) {
    HeldExport held;
    auto window = openExportingWindow(held);
    ExportOverlay* overlay = window->content()->previewArea()->exportOverlay();

    // close() returns false when the window turns the request down. The window has to remember it
    // all the same, since nobody asks again before it disappears after the release.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(waitUntil([&] { return overlay->isVisible(); }));
    EXPECT_EQ(overlay->afterwardsNote(), QStringLiteral("The window closes when the file is written."));

    held.release();
    EXPECT_TRUE(waitUntil([&] { return !window->isVisible(); }));
    // The window is closed but not destroyed, as openWindow turned off deletion on close, so its
    // model can still be asked whether the export failed.
    EXPECT_FALSE(window->content()->model().errorMessage().has_value());
}

TEST_F(ExportingWindowTest, QuitClosesTheOtherWindowsAtOnceAndTheExportingOneWhenItsFileIsWritten) {
    HeldExport held;
    auto exporting = openExportingWindow(held);
    auto idle = openWindow();
    ExportOverlay* overlay = exporting->content()->previewArea()->exportOverlay();

    // One quit has two outcomes: the idle window is gone when trigger() returns, while the
    // exporting one stays and its note speaks of quitting instead of closing.
    exporting->quitAction()->trigger();
    EXPECT_FALSE(idle->isVisible());
    EXPECT_TRUE(exporting->isVisible());
    EXPECT_EQ(overlay->afterwardsNote(), QStringLiteral("Grelworks quits when the file is written."));

    held.release();
    EXPECT_TRUE(waitUntil([&] { return !exporting->isVisible(); }));
}

TEST_F(ExportingWindowTest, AnExportThatFailsAfterQuitKeepsItsWindowAndSaysWhy) {
    HeldExport held("The file could not be written.");
    auto window = openExportingWindow(held);
    GrelModel& model = window->content()->model();

    window->quitAction()->trigger();
    EXPECT_TRUE(window->isVisible());
    held.release();
    // The failure thrown on the export's thread has to travel through the model before an alert
    // exists, hence the wait. The assertion is fatal because the next lines use the alert.
    ASSERT_TRUE(waitUntil([&] { return window->content()->errorAlert() != nullptr; }));
    EXPECT_EQ(window->content()->errorAlert()->text(), QStringLiteral("The file could not be written."));
    EXPECT_TRUE(waitUntil([&] { return window->content()->previewArea()->exportOverlay()->afterwardsNote().isEmpty(); }));

    window->content()->errorAlert()->buttons().first()->click();
    EXPECT_FALSE(model.errorMessage().has_value());
    // Lets the event loop run for a moment, so that a close still pending from the quit would
    // happen now and be noticed by the next check.
    QTest::qWait(50);
    EXPECT_TRUE(window->isVisible());
    // Nothing of the called-off quit is left over: a later close is an ordinary one.
    EXPECT_TRUE(window->close());
}

// A photo cut short opens as far as it decodes, as viewers show it; the window says
// so on the picture, without an alert, and exports what it shows.
TEST_F(MainWindowTest, ADamagedPhotoOpensWithANoticeAndExportsWhatItShows) {
    const QString whole = writeTestPhoto(folder.path(), "whole.jpg", 640, 480);
    QFile wholeFile(whole);
    ASSERT_TRUE(wholeFile.open(QIODevice::ReadOnly));
    const QByteArray bytes = wholeFile.readAll();
    const QString cut = folder.filePath("cut.jpg");
    QFile cutFile(cut);
    ASSERT_TRUE(cutFile.open(QIODevice::WriteOnly));
    // A JPEG keeps its dimensions near the start, so the first half of the bytes still announces
    // 640 by 480 while the data for the lower part of the picture is missing.
    cutFile.write(bytes.left(bytes.size() / 2));
    // Closing writes out what the file object still buffers; otherwise the loader could find fewer
    // bytes than intended.
    cutFile.close();

    auto window = openWindow();
    GrelModel& model = window->content()->model();
    PreviewArea* area = window->content()->previewArea();
    ASSERT_TRUE(loadAndWaitForPreview(*window, cut));
    EXPECT_TRUE(waitUntil([&] { return area->damageNotice()->isVisible(); }));
    EXPECT_EQ(area->damageNotice()->text(), QStringLiteral("This file is damaged: part of the picture is missing."));
    EXPECT_FALSE(model.errorMessage().has_value());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    const std::filesystem::path destination = folder.filePath("out.png").toStdString();
    model.setSavePanelFactory([destination] { return std::make_unique<ConfirmingPanel>(destination); });
    window->exportAction()->trigger();
    EXPECT_TRUE(waitUntil([&] { return !model.isExporting(); }));
    // The streamed message is evaluated only when the expectation fails, that is when there is an
    // error, so the empty optional is not dereferenced otherwise.
    EXPECT_FALSE(model.errorMessage().has_value()) << model.errorMessage()->toStdString();
    // The export has the full size although half of the file is missing. A file that cannot be
    // read would give a null image of size 0 by 0 and fail here too.
    EXPECT_EQ(QImage(QString::fromStdString(destination.string())).size(), QSize(640, 480));

    // Loading the undamaged photo into the same window shows that the notice belongs to the
    // picture and not to the window.
    ASSERT_TRUE(loadAndWaitForPreview(*window, whole));
    EXPECT_TRUE(waitUntil([&] { return !area->damageNotice()->isVisible(); }));
}

// Plays a drag by sending the events straight to the preview area. sendEvent handles each before
// it returns, so the caller's mime data, which the events only point to, may live on the stack.
class DropTest : public MainWindowTest {
protected:
    // Drags `data` onto the middle of the preview area and drops it; true when accepted.
    static bool drop(PreviewArea* area, QMimeData* data) {
        const QPointF middle = QRectF(area->rect()).center();
        QDragEnterEvent enter(middle.toPoint(), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(area, &enter);
        QDropEvent dropped(middle, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        // Starts the drop as refused, so that a true result can only come from the area accepting
        // it.
        dropped.ignore();
        QCoreApplication::sendEvent(area, &dropped);
        return dropped.isAccepted();
    }
};

TEST_F(DropTest, HoveringFileUrlsHighlightsTheArea) {
    auto window = openWindow();
    PreviewArea* area = window->content()->previewArea();
    QMimeData data;
    // The file is never created: the highlight depends on the URLs being dragged, and nothing is
    // read while they hover.
    data.setUrls({QUrl::fromLocalFile(folder.filePath("a.png"))});
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(area, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(area->isDropTargeted());
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(area, &leave);
    EXPECT_FALSE(area->isDropTargeted());
}

TEST_F(DropTest, DroppingTwoFilesLoadsTheFirst) {
    auto window = openWindow();
    const QString first = writeTestPhoto(folder.path(), "first.png", 40, 30);
    const QString second = writeTestPhoto(folder.path(), "second.png", 30, 40);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(first), QUrl::fromLocalFile(second)});
    EXPECT_TRUE(drop(window->content()->previewArea(), &data));
    const GrelModel& model = window->content()->model();
    // The drop only starts the load. The model must already be loading when drop() returns, or
    // this wait would end at once and find no source.
    ASSERT_TRUE(waitUntil([&] { return !model.isLoading(); }));
    ASSERT_TRUE(model.sourceURL().has_value());
    EXPECT_EQ(QString::fromStdString(model.sourceURL()->string()), first);
    EXPECT_FALSE(window->content()->previewArea()->isDropTargeted());
}

TEST_F(DropTest, ADropWithoutUrlsIsRefusedAndKeepsThePhoto) {
    auto window = openWindow();
    const QString photo = writeTestPhoto(folder.path(), "kept.png", 40, 30);
    ASSERT_TRUE(loadAndWaitForPreview(*window, photo));
    QMimeData data;
    // Plain text carries no URL list, so the area has nothing to load and the earlier photo stays,
    // without an error.
    data.setText(QStringLiteral("just some words"));
    EXPECT_FALSE(drop(window->content()->previewArea(), &data));
    EXPECT_EQ(QString::fromStdString(window->content()->model().sourceURL()->string()), photo);
    EXPECT_FALSE(window->content()->model().errorMessage().has_value());
}

TEST_F(DropTest, AFileThatIsNoImageShowsTheAlertUntilOk) {
    auto window = openWindow();
    QFile text(folder.filePath("notes.txt"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not a picture\n");
    text.close();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(text.fileName())});
    // The drop itself is accepted, as it carries a file URL. That the content is no picture comes
    // out only during the load, so the failure arrives through the model's error message.
    EXPECT_TRUE(drop(window->content()->previewArea(), &data));

    GrelModel& model = window->content()->model();
    ASSERT_TRUE(waitUntil([&] { return !model.isLoading(); }));
    ASSERT_TRUE(model.errorMessage().has_value());
    QMessageBox* alert = window->content()->errorAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->windowTitle(), QStringLiteral("Grelworks"));
    EXPECT_EQ(alert->text(), *model.errorMessage());
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons().first()->text(), QStringLiteral("OK"));

    alert->buttons().first()->click();
    EXPECT_FALSE(model.errorMessage().has_value());
    // The model's message is cleared within the click, but the alert itself may take further turns
    // of the event loop to go.
    EXPECT_TRUE(waitUntil([&] { return window->content()->errorAlert() == nullptr; }));

    // The same failure again brings the alert back.
    EXPECT_TRUE(drop(window->content()->previewArea(), &data));
    ASSERT_TRUE(waitUntil([&] { return !model.isLoading(); }));
    // The alert is fetched anew, since the one clicked away above may have been deleted and its
    // pointer must not be used again.
    ASSERT_NE(window->content()->errorAlert(), nullptr);
    EXPECT_TRUE(window->content()->errorAlert()->isVisible());
}

TEST_F(MainWindowTest, OpenRecentListsThePhotosShownAndClears) {
    // The settings object is shared by the whole process, so photos opened by earlier tests would
    // otherwise add entries and upset the exact count below.
    AppSettings::shared().clearRecentPhotos();
    auto first = openWindow();
    const QString photo = writeTestPhoto(folder.path(), QStringLiteral("recent.png"), 64, 48);
    first->content()->model().loadImage(localPath(photo));
    ASSERT_TRUE(waitUntil([&] { return first->content()->model().previewImage().has_value(); }));

    auto second = openWindow();
    // The photo was opened in the first window and is looked for in the second, which shows that
    // the list is common to both. The signal makes the menu take in the current list.
    emit second->openRecentMenu()->aboutToShow();
    const QList<QAction*> items = second->openRecentMenu()->actions();
    ASSERT_EQ(items.size(), 3);  // the photo, a separator, "Clear Menu"
    EXPECT_EQ(items[0]->text(), QStringLiteral("recent.png"));
    EXPECT_EQ(items[2]->text(), QStringLiteral("Clear Menu"));
    EXPECT_TRUE(items[2]->isEnabled());
    items[0]->trigger();
    ASSERT_TRUE(waitUntil([&] { return !second->content()->model().isLoading(); }));
    EXPECT_EQ(second->content()->model().sourceURL(), localPath(photo));

    items[2]->trigger();
    // Clearing in the second window must empty the first one's menu as well. With the photo gone
    // two entries remain, and the last of them is disabled because nothing is left to clear.
    emit first->openRecentMenu()->aboutToShow();
    ASSERT_EQ(first->openRecentMenu()->actions().size(), 2);
    EXPECT_FALSE(first->openRecentMenu()->actions()[1]->isEnabled());
}

TEST(ExportPanelTest, OpensInThePhotosFolder) {
    QTemporaryDir folder;
    const SavePanelFactory panels = QtSavePanel::factoryFor(nullptr, [&] { return folder.path(); });
    const std::unique_ptr<SavePanel> panel = panels();
    // The panel is never run; its folder is set by the time the factory returns it. Both paths go
    // through QDir so that they are compared in the same form.
    EXPECT_EQ(static_cast<QtSavePanel&>(*panel).dialog()->directory().absolutePath(), QDir(folder.path()).absolutePath());
}

TEST(HelpWindowTest, OpeningHelpAgainRaisesTheSameWindow) {
    MyApp app;
    QWidget* help = app.showHelpWindow();
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->windowTitle(), QStringLiteral("Grelworks Help"));
    EXPECT_EQ(help->size(), QSize(700, 650));
    EXPECT_EQ(help->minimumSize(), QSize(500, 400));
    EXPECT_NE(help->findChild<HelpView*>(), nullptr);
    // While the window is open a second request must give back the same pointer. After the close
    // the app has to forget it, and only then does a further request make a new one.
    EXPECT_EQ(app.showHelpWindow(), help);
    help->close();
    EXPECT_TRUE(waitUntil([&] { return app.helpWindow() == nullptr; }));
    // Checks only that a window comes back: comparing with the old pointer would prove nothing, as
    // a new object may get the same address.
    EXPECT_NE(app.showHelpWindow(), nullptr);
}

TEST(HelpWindowTest, CtrlWClosesIt) {
    MyApp app;
    QWidget* help = app.showHelpWindow();
    // Shortcuts work only in the active window, so a key sent before it is active could be lost.
    ASSERT_TRUE(QTest::qWaitForWindowActive(help));
    QTest::keyClick(help, Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(waitUntil([&] { return app.helpWindow() == nullptr; }));
}

TEST(MainWindowSizeTest, ANewWindowTakesTwoThirdsOfTheScreenButNeverLessThanItsMinimum) {
    const QSize minimum(820, 680);
    struct Case {
        QSize available;
        QSize expected;
    };
    // Each side is two thirds of the screen, rounded, then raised to the minimum: 2560 gives
    // 1706.67 and so 1707, and 738 gives 492, which becomes 680. On the 800 by 600 screen both
    // sides are raised, so the window is larger than the screen.
    for (const Case& c : {Case{{1920, 1050}, {1280, 700}}, Case{{2560, 1410}, {1707, 940}},
                          Case{{1366, 738}, {911, 680}}, Case{{800, 600}, {820, 680}}}) {
        EXPECT_EQ(comfortableWindowSize(c.available, minimum), c.expected) << c.available.width();
    }
    MyApp app;
    MainWindow* window = app.openMainWindow();
    // The same rule for a real window, with the screen it is on and its own size hint as the
    // minimum, so the test does not depend on the display it runs on.
    EXPECT_EQ(window->size(), comfortableWindowSize(window->screen()->availableGeometry().size(),
                                                    window->minimumSizeHint()));
    window->close();
}

}  // namespace
}  // namespace grel

/*
 * Works the adjustment panel as a user would and compares it with its model and the section
 * settings. Slider actions, wheel turns and clicks go in through Qt, and the outcome is read from
 * the model's adjustments, its change signal and the widgets; other tests change the model and
 * watch the panel follow. Widgets are found by object name: the field name for a slider, that name
 * plus "Value" for its text, the title for a section. The wheel tests keep one slider focused in a
 * panel short enough to scroll, so that either the scroll bar or the model shows where a notch
 * went.
 */
#include "ui/ControlsPanel.h"

#include <QAccessible>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QtTest/qtestspontaneevent.h>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "model/GrelModel.h"
#include "record/Presets.h"
#include "ui/AppSettings.h"
#include "ui/HistogramView.h"
#include "UiTestSupport.h"

namespace grel {
namespace {

// The size is passed along because a string_view need not end in a zero byte.
QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Stricter than ==: 0.0 and -0.0 count as different here, so even a write that only changed a sign
// of zero would show.
bool sameBits(const Adjustments& a, const Adjustments& b)
{
    return std::memcmp(&a, &b, sizeof(Adjustments)) == 0;
}

// A panel over its own model, with the section settings in a file of the test's own.
class ControlsPanelTest : public ::testing::Test {
protected:
    // The default locale belongs to the whole process. It is fixed so that expected texts such as
    // "0.30" have a decimal point on any machine, and TearDown() puts the system's back for later
    // tests.
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void TearDown() override { QLocale::setDefault(QLocale::system()); }

    QString settingsFile() const { return QDir(dir_.path()).filePath(QStringLiteral("settings.conf")); }

    QSlider* slider(ControlsPanel& panel, std::string_view field) const
    {
        auto* found = panel.findChild<QSlider*>(qs(field));
        EXPECT_NE(found, nullptr) << field;
        return found;
    }

    // A missing label gives a text that matches no expected value, so the comparison fails
    // readably instead of following a null pointer.
    QString valueText(ControlsPanel& panel, std::string_view field) const
    {
        auto* label = panel.findChild<QLabel*>(qs(field) + QStringLiteral("Value"));
        return label ? label->text() : QStringLiteral("<missing>");
    }

    // Finds the section by its title and takes the first tool button inside it. The result is null
    // when either is missing.
    QToolButton* header(ControlsPanel& panel, const QString& title) const
    {
        auto* section = panel.findChild<QWidget*>(title);
        return section ? section->findChild<QToolButton*>() : nullptr;
    }

    // isVisibleTo() tells whether the slider would show if the panel did, so this also works on a
    // panel that was never shown.
    bool isExpanded(ControlsPanel& panel, const AdjustmentField& row) const
    {
        return slider(panel, row.name)->isVisibleTo(&panel);
    }

    // PNG is lossless, so every pixel is read back with the one level 128.
    QString writeFlatGreyPhoto()
    {
        QImage photo(64, 48, QImage::Format_RGB32);
        photo.fill(QColor(128, 128, 128));
        const QString path = QDir(dir_.path()).filePath(QStringLiteral("grey.png"));
        EXPECT_TRUE(photo.save(path));
        return path;
    }

    // Clicks land where a person would click: on a laid-out panel of the column's width.
    static void show(ControlsPanel& panel)
    {
        panel.resize(300, 1600);
        panel.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&panel));
    }

    // The order of these members matters: settings_ takes its path from dir_ while it is being
    // built, and members are destroyed in reverse, so the folder outlives the settings object that
    // uses it.
    QTemporaryDir dir_;
    AppSettings settings_{settingsFile()};
    GrelModel model_;
};

TEST_F(ControlsPanelTest, ShowsTheSectionsAndRowsOfTheTableInOrder)
{
    ControlsPanel panel(&model_, settings_);
    QStringList titles;
    for (const ControlSection& section : controlSections) {
        titles << qs(section.title);
        auto* view = panel.findChild<QWidget*>(qs(section.title));
        ASSERT_NE(view, nullptr) << section.title;
        const QList<QSlider*> sliders = view->findChildren<QSlider*>();
        // Must stop the test on a mismatch, since the loop below uses the table's index on the
        // slider list.
        ASSERT_EQ(sliders.size(), qsizetype(section.fields.size()));
        for (std::size_t i = 0; i < section.fields.size(); ++i) {
            EXPECT_EQ(sliders[qsizetype(i)]->objectName(), qs(section.fields[i]->name));
            EXPECT_EQ(sliders[qsizetype(i)]->accessibleName(), qs(section.fields[i]->label));
        }
    }
    EXPECT_EQ(titles, (QStringList{"Channel Mixer", "HDR", "Tone", "Light & Detail", "Vignette", "Grain"}));

    // The ampersand is shown, not taken for a keyboard mnemonic.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(header(panel, "Light & Detail"));
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Light & Detail"));

    // Auto is the last item of "Tone"; "Reset All" follows the sections.
    auto* autoButton = panel.findChild<QPushButton*>(QStringLiteral("auto"));
    ASSERT_NE(autoButton, nullptr);
    // The button sits in a widget of its own inside the section, hence two steps up.
    EXPECT_EQ(autoButton->parentWidget()->parentWidget(), panel.findChild<QWidget*>(QStringLiteral("Tone")));
    EXPECT_EQ(autoButton->text(), QStringLiteral("Auto"));
    EXPECT_FALSE(autoButton->icon().isNull());
    EXPECT_EQ(autoButton->toolTip(), QStringLiteral("Set black and white points so about 0.5% of pixels clip at each end"));
    EXPECT_EQ(panel.findChild<QPushButton*>(QStringLiteral("resetAll"))->text(), QStringLiteral("Reset All"));
    // With no photo loaded the histogram still has its 256 bins, all zero.
    EXPECT_EQ(panel.findChild<HistogramView*>()->bins(), std::vector<double>(256, 0.0));
}

TEST_F(ControlsPanelTest, ValueTextsShowTheFreshRecordWithTwoDigits)
{
    ControlsPanel panel(&model_, settings_);
    // Written out by hand rather than computed from the field table, so a changed default shows up
    // here as well as a changed format.
    const std::map<std::string_view, QString> expected = {
        {"red", "0.30"},        {"green", "0.59"},     {"blue", "0.11"},       {"contrast", "1.00"},
        {"blackPoint", "0.00"}, {"whitePoint", "1.00"}, {"vignetteSize", "0.50"}, {"grainSize", "1.50"},
        {"hdrRadius", "0.40"},  {"highlights", "0.00"}, {"fade", "0.00"},       {"hdrAmount", "0.00"},
    };
    for (const auto& [field, text] : expected)
        EXPECT_EQ(valueText(panel, field), text) << field;
}

TEST(SliderValueFormat, FollowsTheLocale)
{
    // This test has no fixture to fix the default locale, so each call names its own.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    EXPECT_EQ(formatSliderValue(0.3, english), QStringLiteral("0.30"));
    EXPECT_EQ(formatSliderValue(-1, english), QStringLiteral("-1.00"));
    EXPECT_EQ(formatSliderValue(1.5, german), QStringLiteral("1,50"));
    // The double nearest to 0.005 lies slightly above it, so two digits round up to 0.01.
    EXPECT_EQ(formatSliderValue(0.005, english), QStringLiteral("0.01"));
}

TEST(SliderMapping, CoversTheRangeAndPinsOutsideIt)
{
    const AdjustmentField& blackPoint = *findAdjustmentField("blackPoint");  // 0 … 0.5
    EXPECT_EQ(sliderPosition(blackPoint, 0.0), 0);
    EXPECT_EQ(sliderPosition(blackPoint, 0.25), sliderSteps / 2);
    EXPECT_EQ(sliderPosition(blackPoint, 0.5), sliderSteps);
    // 0.7 lies above the maximum of 0.5 and -3 below the minimum of 0; both land on the nearer
    // end.
    EXPECT_EQ(sliderPosition(blackPoint, 0.7), sliderSteps);
    EXPECT_EQ(sliderPosition(blackPoint, -3), 0);
    // NaN fails every comparison and has no defined conversion to int, so it needs an answer of
    // its own: position 0.
    EXPECT_EQ(sliderPosition(blackPoint, std::nan("")), 0);
    // A quarter of the way through 0 to 0.5 is 0.125.
    EXPECT_DOUBLE_EQ(sliderValue(blackPoint, sliderSteps / 4), 0.125);
    for (const AdjustmentField& field : adjustmentFields) {
        EXPECT_EQ(sliderValue(field, 0), field.minimum) << field.name;
        EXPECT_EQ(sliderValue(field, sliderSteps), field.maximum) << field.name;
        // Position to value and back must return the same position. That takes rounding: a result
        // a hair below 4333 would be truncated to 4332.
        for (int position : {1, 4333, 9999})
            EXPECT_EQ(sliderPosition(field, sliderValue(field, position)), position) << field.name;
    }
}

TEST_F(ControlsPanelTest, ModelChangesMoveTheSlidersAndWriteNothingBack)
{
    ControlsPanel panel(&model_, settings_);
    QSignalSpy changes(&model_, &GrelModel::adjustmentsChanged);

    const FilmSimulation& film = filmSimulations[0];
    model_.applyFilm(film);
    const Adjustments filmLook = model_.adjustments();
    // A film sets many fields but is announced as one change.
    EXPECT_EQ(changes.count(), 1);
    for (const AdjustmentField& field : adjustmentFields) {
        EXPECT_EQ(slider(panel, field.name)->value(), sliderPosition(field, filmLook.*field.member)) << field.name;
        EXPECT_EQ(valueText(panel, field.name), formatSliderValue(filmLook.*field.member)) << field.name;
    }
    // If the moved sliders wrote their rounded positions back, the look could drift from the
    // film's own numbers and no longer match it.
    EXPECT_TRUE(model_.isFilmActive(film));

    // A value beyond the range (as Auto may set) shows as it is; the slider pins at its end.
    Adjustments beyond = filmLook;
    beyond.blackPoint = 0.7123;
    model_.setAdjustments(beyond);
    EXPECT_EQ(valueText(panel, "blackPoint"), QStringLiteral("0.71"));
    EXPECT_EQ(slider(panel, "blackPoint")->value(), sliderSteps);

    // A position set by code, not by the user, writes nothing either.
    slider(panel, "red")->setValue(1234);
    // The two signals come from applyFilm() and setAdjustments(); setValue() must not add a third.
    EXPECT_EQ(changes.count(), 2);
    EXPECT_TRUE(sameBits(model_.adjustments(), beyond));
}

TEST_F(ControlsPanelTest, TheUsersMovementWritesTheOneFieldAtOnce)
{
    ControlsPanel panel(&model_, settings_);
    QSignalSpy changes(&model_, &GrelModel::adjustmentsChanged);
    const AdjustmentField& contrast = *findAdjustmentField("contrast");
    QSlider* contrastSlider = slider(panel, "contrast");

    contrastSlider->triggerAction(QAbstractSlider::SliderSingleStepAdd);  // an arrow key
    Adjustments expected;
    // The new value is that of the new position, not 1.0 plus an amount. With 10000 steps over 0.5
    // to 2.0, 1.0 falls on position 3333, which stands for 0.99995, and the key step is counted
    // from there.
    expected.contrast = sliderValue(contrast, sliderPosition(contrast, 1.0) + contrastSlider->singleStep());
    EXPECT_EQ(changes.count(), 1);
    EXPECT_TRUE(sameBits(model_.adjustments(), expected));
    EXPECT_EQ(valueText(panel, "contrast"), formatSliderValue(expected.contrast));

    // A drag writes every step, each the full value of its position.
    contrastSlider->setSliderDown(true);
    for (int position : {7000, 7001, 9000}) {
        contrastSlider->setSliderPosition(position);
        expected.contrast = sliderValue(contrast, position);
        EXPECT_TRUE(sameBits(model_.adjustments(), expected)) << position;
    }
    contrastSlider->setSliderDown(false);
    // One change from the key and three from the drag; letting go adds none.
    EXPECT_EQ(changes.count(), 4);
    // Position 9000 of 10000 is 0.9 of the range from 0.5 to 2.0, so 1.85.
    EXPECT_DOUBLE_EQ(model_.adjustments().contrast, 0.5 + 1.5 * 0.9);
}

TEST_F(ControlsPanelTest, TheWheelMovesOnlyASliderTheUserHasFocused)
{
    ControlsPanel panel(&model_, settings_);
    show(panel);
    QSlider* fade = slider(panel, "fade");
    const auto turnWheel = [&] {
        const QPointF at(fade->width() / 2.0, fade->height() / 2.0);
        // Qt counts wheel angles in eighths of a degree, so 120 is one 15 degree notch, here away
        // from the user.
        QWheelEvent notch(at, fade->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(fade, &notch);
    };
    turnWheel();
    EXPECT_EQ(model_.adjustments(), Adjustments{});

    fade->setFocus();
    // Focus may arrive only after the window system has activated the window, so it is waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fade->hasFocus(); }));
    turnWheel();
    EXPECT_GT(model_.adjustments().fade, 0.0);
}

// The wheel over a panel short enough to scroll, with Contrast focused as a click leaves
// it. Each notch is delivered as the window system delivers one: to the widget under the
// pointer, and on to its parents while they ignore it.
class PanelWheelTest : public ControlsPanelTest {
protected:
    // The base class has to set the locale first. After that the panel is shown before anything is
    // measured, because the slider's place and the scroll range exist only once the layout is
    // done.
    void SetUp() override
    {
        ControlsPanelTest::SetUp();
        panel_.resize(300, 500);
        panel_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel_));
        QCoreApplication::processEvents();
        focused_ = slider(panel_, "contrast");
        focused_->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return focused_->hasFocus(); }));
        scroller_ = panel_.findChild<QScrollArea*>();
        ASSERT_NE(scroller_, nullptr);
        showFocusedSliderMidway();
        // The bar must stand above 0, or a notch upwards could not move it and the tests that
        // expect no scrolling would prove nothing.
        ASSERT_GT(bar()->value(), 0);
    }

    QScrollBar* bar() const { return scroller_->verticalScrollBar(); }

    void showFocusedSliderMidway()
    {
        // Puts the slider's top edge half a viewport below the upper edge. With the slider at 800
        // in the content and a viewport 480 high, the bar goes to 800 - 240 = 560.
        bar()->setValue(focused_->mapTo(scroller_->widget(), QPoint()).y() - scroller_->viewport()->height() / 2);
    }

    // How far one notch scrolls the panel.
    int notchPixels() const { return QApplication::wheelScrollLines() * bar()->singleStep(); }

    // In panel coordinates, so the answer is out of date as soon as the panel scrolls.
    QPoint centreOf(const QWidget* widget) const { return widget->mapTo(&panel_, widget->rect().center()); }

    // One notch at `at` in the panel: down for -1, up for +1.
    void turnWheel(QPoint at, int direction = -1)
    {
        // childAt() gives the innermost visible widget, or null where there is only the panel
        // itself.
        QWidget* target = panel_.childAt(at);
        if (!target)
            target = &panel_;
        QWheelEvent notch(target->mapFrom(&panel_, QPointF(at)), panel_.mapToGlobal(QPointF(at)), QPoint(),
                          QPoint(0, 120 * direction), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        // Marks the event as coming from the window system. notify() is called directly because
        // sendEvent() would clear that mark again.
        QSpontaneKeyEvent::setSpontaneous(&notch);
        QApplication::instance()->notify(target, &notch);
    }

    // The model and the settings belong to the base class, so they are built before the panel and
    // destroyed after it.
    ControlsPanel panel_{&model_, settings_};
    QSlider* focused_ = nullptr;
    QScrollArea* scroller_ = nullptr;
};

TEST_F(PanelWheelTest, OverAnythingButTheFocusedSliderTheWheelScrollsThePanel)
{
    struct Case {
        const char* what;
        QWidget* widget;
    };
    QWidget* blackPointRow = slider(panel_, "blackPoint")->parentWidget();
    const Case cases[] = {
        {"a slider that never had focus", slider(panel_, "whitePoint")},
        {"another row's label", blackPointRow->findChildren<QLabel*>().first()},
        {"a value text", panel_.findChild<QLabel*>(QStringLiteral("blackPointValue"))},
        {"a section header", header(panel_, QStringLiteral("Tone"))},
        {"the Auto button", panel_.findChild<QPushButton*>(QStringLiteral("auto"))},
    };
    for (const Case& c : cases) {
        // Every case starts from the same scroll position, and the centre of its widget is worked
        // out only after this.
        showFocusedSliderMidway();
        const int before = bar()->value();
        turnWheel(centreOf(c.widget));
        // A notch down moves the content up, so the bar's value grows by one notch.
        EXPECT_EQ(bar()->value(), before + notchPixels()) << c.what;
        EXPECT_TRUE(focused_->hasFocus()) << c.what;
        EXPECT_EQ(model_.adjustments(), Adjustments{}) << c.what;
    }
}

TEST_F(PanelWheelTest, ATurnKeepsScrollingWhenTheFocusedSliderComesUnderThePointer)
{
    // One notch brings the focused slider up to where the pointer rests.
    const QPoint pointer = centreOf(focused_) - QPoint(0, notchPixels());
    // The pointer rests one notch above the slider's centre. These checks make sure that the
    // slider is not under it at first and is there after one notch; otherwise the second notch
    // would test nothing.
    ASSERT_NE(panel_.childAt(pointer), focused_);
    const int start = bar()->value();
    turnWheel(pointer);
    ASSERT_EQ(bar()->value(), start + notchPixels());
    ASSERT_EQ(panel_.childAt(pointer), focused_);

    turnWheel(pointer);
    // The focused slider is now under the pointer, yet the turn began on the panel and must stay
    // with it.
    EXPECT_EQ(bar()->value(), start + 2 * notchPixels());
    EXPECT_EQ(model_.adjustments(), Adjustments{});

    // After a pause, a turn that starts over the focused slider moves it, and the panel stays.
    turnWheel(pointer, +1);
    turnWheel(pointer, +1);
    ASSERT_EQ(bar()->value(), start);
    // Long enough for the running turn to count as over, so the next notch may choose a new
    // target.
    QTest::qWait(600);
    const QPoint onSlider = centreOf(focused_);
    turnWheel(onSlider, +1);
    EXPECT_GT(model_.adjustments().contrast, Adjustments{}.contrast);
    EXPECT_EQ(bar()->value(), start);
}

TEST_F(PanelWheelTest, ATurnOnTheFocusedSliderStopsAtTheEndOfItsRangeWithoutScrolling)
{
    // A user action rather than setValue(), so the maximum also reaches the model.
    focused_->triggerAction(QAbstractSlider::SliderToMaximum);
    const double maximum = model_.adjustments().contrast;
    const int start = bar()->value();
    for (int notch = 0; notch < 3; ++notch)
        turnWheel(centreOf(focused_), +1);
    EXPECT_EQ(model_.adjustments().contrast, maximum);
    // The slider has no room left, but the notches must not pass on to the panel. SetUp() left the
    // bar above 0, so an upward scroll would lower it and show here.
    EXPECT_EQ(bar()->value(), start);
}

TEST_F(ControlsPanelTest, ResetAllIsEnabledExactlyWhileSomethingDiffersAndRestoresEverything)
{
    ControlsPanel panel(&model_, settings_);
    show(panel);
    auto* resetAll = panel.findChild<QPushButton*>(QStringLiteral("resetAll"));
    EXPECT_FALSE(resetAll->isEnabled());

    slider(panel, "vignette")->triggerAction(QAbstractSlider::SliderToMaximum);
    EXPECT_TRUE(resetAll->isEnabled());

    Adjustments everythingChanged;
    // Moves every field off its default, whichever field the button might overlook.
    for (const AdjustmentField& field : adjustmentFields)
        everythingChanged.*field.member = field.defaultValue + 0.25;
    model_.setAdjustments(everythingChanged);
    QSignalSpy changes(&model_, &GrelModel::adjustmentsChanged);
    QTest::mouseClick(resetAll, Qt::LeftButton);
    EXPECT_EQ(model_.adjustments(), Adjustments{});
    // The spy was made after setAdjustments(), so it counts the reset alone: one signal for all
    // fields together.
    EXPECT_EQ(changes.count(), 1);
    EXPECT_FALSE(resetAll->isEnabled());
    // This default is not zero, so a reset that merely cleared the record would fail here.
    EXPECT_EQ(valueText(panel, "hdrRadius"), QStringLiteral("0.40"));
}

TEST_F(ControlsPanelTest, AutoWaitsForAPhotoAndThenSetsThePoints)
{
    ControlsPanel panel(&model_, settings_);
    show(panel);
    auto* autoButton = panel.findChild<QPushButton*>(QStringLiteral("auto"));
    EXPECT_FALSE(autoButton->isEnabled());

    ASSERT_TRUE(test::loadAndWait(model_, writeFlatGreyPhoto().toStdString()));
    ASSERT_TRUE(model_.previewSource().has_value());
    // The button may follow the load only after further events, so its state is waited for.
    EXPECT_TRUE(QTest::qWaitFor([&] { return autoButton->isEnabled(); }));

    // Moved away from 0 and 1 first, or the result of Auto would look the same as no result.
    Adjustments pointsMoved;
    pointsMoved.blackPoint = 0.2;
    pointsMoved.whitePoint = 0.8;
    model_.setAdjustments(pointsMoved);
    QSignalSpy clicked(autoButton, &QPushButton::clicked);
    QTest::mouseClick(autoButton, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1);
    // One flat grey spans too few levels: Auto gives the full range.
    EXPECT_TRUE(QTest::qWaitFor([&] { return model_.adjustments().blackPoint == 0.0; }));
    // Read without another wait, so both points must arrive in the same change.
    EXPECT_EQ(model_.adjustments().whitePoint, 1.0);
    EXPECT_EQ(valueText(panel, "blackPoint"), QStringLiteral("0.00"));
    EXPECT_EQ(valueText(panel, "whitePoint"), QStringLiteral("1.00"));

    // The histogram follows the published render.
    model_.scheduleRender();
    // The render finishes later, so events have to run until an image is published; only then can
    // the two histograms be compared.
    EXPECT_TRUE(QTest::qWaitFor([&] { return model_.previewImage().has_value(); }));
    EXPECT_EQ(panel.findChild<HistogramView*>()->bins(), model_.histogram());
}

TEST_F(ControlsPanelTest, SectionsFollowTheSharedSettingsInEveryPanel)
{
    // The two panels have separate models and share only the settings, so whatever passes between
    // them must go through settings_.
    GrelModel otherModel;
    ControlsPanel first(&model_, settings_);
    ControlsPanel second(&otherModel, settings_);
    show(first);
    show(second);
    const AdjustmentField& highlights = *findAdjustmentField("highlights");
    const AdjustmentField& red = *findAdjustmentField("red");
    EXPECT_TRUE(isExpanded(first, highlights));
    EXPECT_TRUE(isExpanded(second, red));

    QTest::mouseClick(header(first, "Light & Detail"), Qt::LeftButton);
    EXPECT_EQ(settings_.collapsedSections(), QSet<QString>{"Light & Detail"});
    EXPECT_FALSE(isExpanded(first, highlights));
    // The second panel was never clicked; it has to follow the settings' signal. Its other
    // sections stay open.
    EXPECT_FALSE(isExpanded(second, highlights));
    EXPECT_TRUE(isExpanded(second, red));

    // A panel built later (a new window, or after a restart) starts the same way.
    {
        // A second settings object on the same path stands for the restarted program, so the click
        // must have been saved already.
        AppSettings restarted(settingsFile());
        ControlsPanel later(&otherModel, restarted);
        EXPECT_FALSE(isExpanded(later, highlights));
        EXPECT_TRUE(isExpanded(later, red));
    }

    // Clicked in the other panel this time, so opening works from either one.
    QTest::mouseClick(header(second, "Light & Detail"), Qt::LeftButton);
    EXPECT_TRUE(settings_.collapsedSections().isEmpty());
    EXPECT_TRUE(isExpanded(first, highlights));
    EXPECT_TRUE(isExpanded(second, highlights));
}

}  // namespace
}  // namespace grel

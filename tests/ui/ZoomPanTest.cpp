// The magnified view as the user drives it: the zoom bar's states and percentages, the
// wheel, and drag-to-pan.
#include <memory>

#include <QCoreApplication>
#include <QLabel>
#include <QSlider>
#include <QTemporaryDir>
#include <QToolButton>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "model/GrelModel.h"
#include "ui/ContentView.h"
#include "ui/MainWindow.h"
#include "ui/PreviewArea.h"
#include "ui/ZoomBar.h"

namespace grel {
namespace {

using test::waitUntil;
using test::writeTestPhoto;

// Drives one shown window with synthetic events and reads the outcome from its model, zoom bar and
// preview area. A test normally calls load() first, then acts, and lets pending events run before
// looking at labels or cursors.
class ZoomPanTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        window = std::make_unique<MainWindow>();
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        // A known size, large enough to hold the 120 by 90 photo at full size and far too small
        // for the 4000 by 3000 one.
        window->resize(1100, 760);
        window->show();
        // The fitted scale depends on the viewport, which has no size until the window has been
        // laid out.
        ASSERT_TRUE(waitUntil([&] { return model().viewportSize().width > 0; }));
    }

    GrelModel& model() const { return window->content()->model(); }
    PreviewArea* area() const { return window->content()->previewArea(); }
    ZoomBar* bar() const { return area()->zoomBar(); }

    // Writes a photo named after its size, such as photo-4000x3000.png, and returns once the
    // preview and the zoom bar are there.
    void load(int width, int height) {
        model().loadImage(writeTestPhoto(folder.path(), QStringLiteral("photo-%1x%2.png").arg(width).arg(height),
                                         width, height)
                              .toStdString());
        ASSERT_TRUE(waitUntil([&] { return model().previewImage().has_value() && bar()->isVisible(); }));
        QCoreApplication::processEvents();
    }

    QString shownPercentage() const {
        // Lets pending updates reach the label before its text is read.
        QCoreApplication::processEvents();
        return bar()->percentageLabel()->text();
    }

    // A wheel event over the area's centre: precise ones carry pixel deltas, others
    // whole notches of 120.
    void scroll(double deltaY, bool precise, QPointF offset = {}) {
        // The offset is in the area's own coordinates, so a negative x lies left of the centre.
        const QPointF position = QRectF(area()->rect()).center() + offset;
        // A null pixel delta is what marks a plain wheel: scroll(3, false) sends no pixels and an
        // angle of 360, while scroll(10, true) sends 10 as both.
        const QPoint pixels = precise ? QPoint(0, qRound(deltaY)) : QPoint();
        const QPoint angle = precise ? QPoint(0, qRound(deltaY)) : QPoint(0, qRound(deltaY * 120));
        QWheelEvent event(position, area()->mapToGlobal(position), pixels, angle, Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // Delivered synchronously, so the zoom level can be checked as soon as this returns.
        QCoreApplication::sendEvent(area(), &event);
    }

    void mouse(QEvent::Type type, QPointF position, Qt::MouseButtons buttons) {
        // Qt's convention: a move names no causing button, and the button state is the one after
        // the event, so callers pass NoButton with a release.
        QMouseEvent event(type, position, area()->mapToGlobal(position),
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(area(), &event);
    }

    // Declared before the window so that it is destroyed after it, and the photo's folder outlives
    // the window.
    QTemporaryDir folder;
    std::unique_ptr<MainWindow> window;
};

TEST(ZoomPercentageTest, FollowsTheLocalesPercentPattern) {
    struct Case {
        const char* locale;
        double scale;
        const char* shown;
    };
    // The patterns differ in the place of the sign and in the space: 0.08 is "8", a no-break space
    // and "%" in German, but "%8" in Turkish. Swiss German shows that the language alone does not
    // decide, as it has no space.
    for (const Case& c : {Case{"en_US", 0.25, "25%"}, Case{"en_GB", 1.0, "100%"}, Case{"de_DE", 0.08, "8\u00A0%"},
                          Case{"fr_FR", 0.5, "50\u00A0%"}, Case{"tr_TR", 0.08, "%8"}, Case{"de_CH", 2.0, "200%"}}) {
        EXPECT_EQ(formatZoomPercentage(c.scale, QLocale(QString::fromLatin1(c.locale))), QString::fromUtf8(c.shown))
            << c.locale;
    }
}

TEST_F(ZoomPanTest, APhotoSmallerThanTheAreaCannotBeMagnified) {
    load(120, 90);
    EXPECT_FALSE(model().isZoomable());
    EXPECT_FALSE(bar()->isEnabled());
    EXPECT_EQ(area()->cursor().shape(), Qt::ArrowCursor);
    EXPECT_GE(model().effectiveScale(), 1.0);
    EXPECT_EQ(shownPercentage(), formatZoomPercentage(model().fitScale()));
    // Three notches would magnify a larger photo; here the level must stay at 0, the fitted view.
    scroll(3, false);
    EXPECT_EQ(model().zoomLevel(), 0.0);
}

// A strip a few rows high, magnified to less than 1:1, is thinner than a device pixel
// on screen: it stays visible, one device pixel thick, as in the fitted view.
TEST_F(ZoomPanTest, AStripThinnerThanAPixelStaysVisibleWhenMagnified) {
    // At one device pixel per point, fitting 6400 columns into at most 1100 is a scale of about
    // 0.17, which leaves the 3 rows about half a pixel high.
    load(6400, 3);
    for (double zoom : {0.0, 0.3}) {
        SCOPED_TRACE(zoom);
        model().setZoomLevel(zoom);
        // The fitted pass shows the preview; just the magnified one has a region image to wait
        // for.
        if (zoom > 0) {
            ASSERT_TRUE(waitUntil([&] { return model().regionImage().has_value(); }));
        }
        QCoreApplication::processEvents();
        const QImage shown = area()->grab().toImage();
        // The strip runs through the middle of the area, so a pixel near the corner shows the bare
        // backdrop.
        const QColor backdrop = shown.pixelColor(5, 5);
        int drawn = 0;
        // Five rows around the middle, since rounding may put the thin line a row above or below
        // the exact centre.
        for (int y = shown.height() / 2 - 2; y <= shown.height() / 2 + 2; ++y) {
            for (int x = 0; x < shown.width(); ++x) {
                drawn += shown.pixelColor(x, y) != backdrop;
            }
        }
        // A one-pixel line across more than half the width is enough; a strip that vanished would
        // count close to nothing.
        EXPECT_GT(drawn, shown.width() / 2);
    }
}

// Zoom level 0 stands for the fitted view and 1 for actual size, and the slider's two ends match
// them.
TEST_F(ZoomPanTest, FitAndActualSizeButtonsMoveBetweenTheTwoScales) {
    load(4000, 3000);
    ASSERT_TRUE(model().isZoomable());
    EXPECT_TRUE(bar()->isEnabled());
    const QString fitted = formatZoomPercentage(model().fitScale());
    EXPECT_EQ(shownPercentage(), fitted);
    // Makes sure the two scales read differently, so that the label checks below can tell them
    // apart.
    EXPECT_NE(fitted, QStringLiteral("100%"));
    EXPECT_EQ(bar()->slider()->value(), 0);

    bar()->actualSizeButton()->click();
    EXPECT_EQ(model().zoomLevel(), 1.0);
    EXPECT_EQ(shownPercentage(), QStringLiteral("100%"));
    EXPECT_EQ(bar()->slider()->value(), bar()->slider()->maximum());
    EXPECT_EQ(area()->cursor().shape(), Qt::OpenHandCursor);

    bar()->fitButton()->click();
    EXPECT_EQ(model().zoomLevel(), 0.0);
    // Fitting also puts the pan centre back in the middle, so a later magnification does not start
    // from an old position.
    EXPECT_EQ(model().panCenter(), (Point{0.5, 0.5}));
    EXPECT_EQ(shownPercentage(), fitted);
    EXPECT_EQ(bar()->slider()->value(), 0);
    EXPECT_EQ(area()->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(ZoomPanTest, ActualSizeKeepsThePanCentre) {
    load(4000, 3000);
    model().setZoomLevel(0.6);
    QCoreApplication::processEvents();
    // Drag the view towards the photo's top-left corner.
    mouse(QEvent::MouseButtonPress, {200, 200}, Qt::LeftButton);
    mouse(QEvent::MouseMove, {260, 240}, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, {260, 240}, Qt::NoButton);
    QCoreApplication::processEvents();
    const Point before = model().panCenter();
    // Without a centre that has moved, the final comparison would hold even if the button reset
    // it.
    ASSERT_NE(before, (Point{0.5, 0.5}));
    bar()->actualSizeButton()->click();
    EXPECT_EQ(model().panCenter(), before);
}

TEST_F(ZoomPanTest, TheSliderWritesOnlyWhatTheUserMoves) {
    load(4000, 3000);
    // Setting the value on the slider itself takes the user's path: a quarter of its resolution
    // must become level 0.25.
    bar()->slider()->setValue(ZoomBar::sliderResolution / 4);
    EXPECT_DOUBLE_EQ(model().zoomLevel(), 0.25);

    // A zoom made elsewhere moves the slider and is not written back rounded.
    model().setZoomLevel(0.123456789);
    QCoreApplication::processEvents();
    // The slider holds whole steps, so it shows a rounded position. The exact comparison after it
    // fails if that rounded position is ever written back to the model.
    EXPECT_EQ(bar()->slider()->value(), qRound(0.123456789 * ZoomBar::sliderResolution));
    EXPECT_EQ(model().zoomLevel(), 0.123456789);
}

TEST_F(ZoomPanTest, WheelNotchesAndPreciseDeltasZoomByTheirSteps) {
    load(4000, 3000);
    scroll(1, false);
    // One notch is worth 0.06 of the zoom level.
    EXPECT_NEAR(model().zoomLevel(), 0.06, 1e-12);
    // Back to 0, so that the precise step is measured alone.
    model().zoomToFit();
    scroll(10, true);
    // Ten pixels give 0.04, or 0.004 per pixel. The next scroll of -100 would ask for 0.04 - 0.4 =
    // -0.36, and the level must stop at 0.
    EXPECT_NEAR(model().zoomLevel(), 0.04, 1e-12);
    scroll(-100, true);
    EXPECT_EQ(model().zoomLevel(), 0.0);
}

TEST_F(ZoomPanTest, WheelZoomKeepsThePointUnderThePointer) {
    load(4000, 3000);
    // Zooming about a point left of the centre moves the view's centre towards it.
    scroll(5, false, {-150, 0});
    ASSERT_GT(model().zoomLevel(), 0.0);
    EXPECT_LT(model().panCenter().x, 0.5);
    EXPECT_EQ(model().panCenter().y, 0.5);
}

TEST_F(ZoomPanTest, HorizontalScrollingPassesThrough) {
    load(4000, 3000);
    const QPointF centre = QRectF(area()->rect()).center();
    // The whole delta is in x; with no vertical part, the level has nothing to follow.
    QWheelEvent sideways(centre, area()->mapToGlobal(centre), QPoint(), QPoint(120, 0), Qt::NoButton,
                         Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(area(), &sideways);
    EXPECT_EQ(model().zoomLevel(), 0.0);
}

TEST_F(ZoomPanTest, ScrollingOverTheZoomBarZooms) {
    load(4000, 3000);
    QSlider* slider = bar()->slider();
    const QPointF onSlider = QRectF(slider->rect()).center();
    QWheelEvent event(onSlider, slider->mapToGlobal(onSlider), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // Sent to the slider, not to the area. A QSlider would normally move by its own wheel step,
    // but the level must rise by the same 0.06 as one notch over the photo.
    QCoreApplication::sendEvent(slider, &event);
    EXPECT_NEAR(model().zoomLevel(), 0.06, 1e-12);
}

TEST_F(ZoomPanTest, ScrollingInOneWindowNeverZoomsAnother) {
    load(4000, 3000);
    MainWindow other;
    other.setAttribute(Qt::WA_DeleteOnClose, false);
    // The same size as the first window, so both show the photo under equal conditions.
    other.resize(window->size());
    other.show();
    GrelModel& otherModel = other.content()->model();
    // Reuses the file that load() has just written.
    otherModel.loadImage(folder.filePath(QStringLiteral("photo-4000x3000.png")).toStdString());
    ASSERT_TRUE(waitUntil([&] { return otherModel.isZoomable(); }));

    scroll(2, false);
    EXPECT_GT(model().zoomLevel(), 0.0);
    EXPECT_EQ(otherModel.zoomLevel(), 0.0);
}

TEST_F(ZoomPanTest, ADragShorterThanTenPointsIsNoPan) {
    load(4000, 3000);
    model().setZoomLevel(0.5);
    QCoreApplication::processEvents();
    const Point centre = model().panCenter();
    mouse(QEvent::MouseButtonPress, {300, 300}, Qt::LeftButton);
    // The move is 6 across and 7 down, about 9.2 points in a straight line and so just under ten.
    mouse(QEvent::MouseMove, {306, 307}, Qt::LeftButton);
    // Checked before the release, which would end a pan and hide the mistake.
    EXPECT_FALSE(model().isPanning());
    mouse(QEvent::MouseButtonRelease, {306, 307}, Qt::NoButton);
    EXPECT_EQ(model().panCenter(), centre);
}

TEST_F(ZoomPanTest, ADragPansWithTheClosedHandAndReleases) {
    load(4000, 3000);
    model().setZoomLevel(0.5);
    QCoreApplication::processEvents();
    const Point centre = model().panCenter();
    mouse(QEvent::MouseButtonPress, {300, 300}, Qt::LeftButton);
    // Thirty points to the right, enough to start a pan.
    mouse(QEvent::MouseMove, {330, 300}, Qt::LeftButton);
    EXPECT_TRUE(model().isPanning());
    QCoreApplication::processEvents();
    EXPECT_EQ(area()->cursor().shape(), Qt::ClosedHandCursor);
    // Dragging right shows more of the photo's left part.
    EXPECT_LT(model().panCenter().x, centre.x);
    mouse(QEvent::MouseButtonRelease, {330, 300}, Qt::NoButton);
    EXPECT_FALSE(model().isPanning());
    QCoreApplication::processEvents();
    EXPECT_EQ(area()->cursor().shape(), Qt::OpenHandCursor);
}

TEST_F(ZoomPanTest, TheViewportSizeFollowsTheArea) {
    const QSize size = area()->size();
    // The viewport is given in the area's logical units; the device pixel ratio is kept apart as
    // the display scale.
    EXPECT_EQ(model().viewportSize(), (Size{double(size.width()), double(size.height())}));
    // A single point of growth must already reach the model.
    window->resize(window->width() + 1, window->height());
    // The resize may reach the area through the event loop, so the new width is awaited.
    ASSERT_TRUE(waitUntil([&] { return area()->width() == size.width() + 1; }));
    EXPECT_EQ(model().viewportSize().width, size.width() + 1);
    EXPECT_EQ(model().displayScale(), window->devicePixelRatioF());
}

TEST_F(ZoomPanTest, MagnifiedViewShowsTheFullResolutionRegion) {
    load(4000, 3000);
    bar()->actualSizeButton()->click();
    // The full-resolution region is produced after the click, not during it.
    ASSERT_TRUE(waitUntil([&] { return model().regionImage().has_value(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(area()->showsRegion());
    // At 1:1 the region is one bitmap pixel per device pixel, 1.6 times the area.
    const QSize expected(qRound(area()->width() * 1.6), qRound(area()->height() * 1.6));
    EXPECT_EQ(model().regionImage()->width(), expected.width());
    EXPECT_EQ(model().regionImage()->height(), expected.height());

    // Pixel for pixel: the area shows the region's own pixels, not resampled ones.
    const QImage shot = area()->grab().toImage().convertToFormat(QImage::Format_RGBA8888);
    const BitmapImage& region = *model().regionImage();
    const RegionPlacement placement = model().regionDisplayTransform();
    // The whole-pixel mapping below works just when a region pixel covers one pixel of the view.
    ASSERT_NEAR(placement.ratio, 1.0, 1e-9);
    // The region is centred on the area, shifted by the placement, and reaches beyond its edges,
    // so left and top are normally negative. For an area 1000 wide with no offset, the region is
    // 1600 wide and left is 500 - 800 = -300, so view column 40 reads region column 340. Widget
    // points and grabbed pixels are used alike here, which needs a device pixel ratio of 1.
    const int left = qRound(area()->width() / 2.0 + placement.offsetX - region.width() / 2.0);
    const int top = qRound(area()->height() / 2.0 + placement.offsetY - region.height() / 2.0);
    for (const QPoint at : {QPoint(40, 40), QPoint(area()->width() / 2, area()->height() / 3), QPoint(7, 100)}) {
        // Rows are bytesPerRow apart and pixels four bytes, with red, green and blue first.
        // Neighbouring pixels of the test photo differ by about 60 in green, so a resampled view
        // would not match.
        const std::uint8_t* pixel = region.bytes() + (at.y() - top) * region.bytesPerRow() + (at.x() - left) * 4;
        EXPECT_EQ(shot.pixelColor(at), QColor(pixel[0], pixel[1], pixel[2])) << at.x() << "," << at.y();
    }
}

}  // namespace
}  // namespace grel

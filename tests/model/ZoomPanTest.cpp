/*
 * Checks how drags and wheel steps change the model's zoom level and pan centre. A drag is
 * measured from the centre stored when the pan began, and a wheel step changes the level and then
 * moves the centre to hold the photo point under the pointer. Both results are limited to what the
 * photo allows, which at Fit leaves only the middle.
 */
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "ModelTestSupport.h"

namespace grel {
namespace {

using test::ModelTest;

// The worked setting: a 6000 x 4000 photo in a 1032 x 832-point area at density 2.
class ZoomPanTest : public ModelTest {
protected:
    void SetUp() override
    {
        prepare(*model);
    }
    // Takes the model as a parameter so that a test can bring a second one into the same state for
    // comparison.
    void prepare(GrelModel& m)
    {
        loadAndShow(m, "/photos/big.jpg");
        setWorkedViewport(m);
    }
    void zoomTo(GrelModel& m, double level)
    {
        m.setZoomLevel(level);
        m.refreshRegion();
    }
};

TEST_F(ZoomPanTest, APanFollowsThePointer)
{
    zoomTo(*model, 0.5);
    model->beginPan();
    model->panBy(100, 50);
    // At level 0.5 the photo is 3464 screen pixels wide, so 100 points at density 2 are 200 / 3464
    // = 0.058 of it. The centre moves against the drag: 0.5 - 0.058 = 0.442.
    EXPECT_NEAR(model->panCenter().x, 0.442, 0.0005);
    EXPECT_NEAR(model->panCenter().y, 0.457, 0.0005);
    EXPECT_TRUE(model->isPanning());
    ASSERT_TRUE(model->panStart());
    EXPECT_EQ(*model->panStart(), (Point{0.5, 0.5}));
    model->endPan();
    EXPECT_FALSE(model->isPanning());
    EXPECT_FALSE(model->panStart());
}

TEST_F(ZoomPanTest, ManySmallDragEventsEndWhereOneLargeOneDoes)
{
    auto other = makeModel();
    prepare(*other);
    zoomTo(*model, 0.7);
    zoomTo(*other, 0.7);

    model->beginPan();
    for (int step = 1; step <= 40; ++step) {
        // Called again on every event, as a drag may do. It must not reset the stored start, or
        // the growing totals would add up on each other.
        model->beginPan();
        model->panBy(-9.5 * step, 4.25 * step);  // beyond the edge on the way, clamped each time
    }
    model->endPan();
    other->beginPan();
    // The same total as the last step above, 9.5 * 40 and 4.25 * 40. Both end near (0.676, 0.382).
    other->panBy(-380, 170);
    other->endPan();
    EXPECT_EQ(model->panCenter(), other->panCenter());
    other.reset();
}

TEST_F(ZoomPanTest, ADragWhileFittedMovesNothing)
{
    QSignalSpy panning(model.get(), &GrelModel::isPanningChanged);
    for (int step = 1; step <= 3; ++step) {
        model->beginPan();
        model->panBy(10.0 * step, 0);
    }
    EXPECT_EQ(model->panCenter(), (Point{0.5, 0.5}));
    EXPECT_TRUE(model->isPanning());
    // Three beginPan() calls announce the change only once, because the state is already set after
    // the first.
    EXPECT_EQ(panning.count(), 1);
    model->endPan();
    EXPECT_FALSE(model->isPanning());
}

TEST_F(ZoomPanTest, TheWheelZoomsAboutThePointer)
{
    zoomTo(*model, 0.5);
    const double ds = model->displayScale();
    // Offsets are in points from the middle of the area. The scale and centre are read anew on
    // each call, so the same lambda serves before and after the zoom.
    const auto photoPointUnder = [&](double offsetX, double offsetY) {
        const double s = model->effectiveScale();
        return Point{model->panCenter().x + offsetX * ds / (s * 6000), model->panCenter().y + offsetY * ds / (s * 4000)};
    };
    const Point before = photoPointUnder(120, -80);
    model->scrollZoom(0.1, 120, -80);
    EXPECT_DOUBLE_EQ(model->zoomLevel(), 0.6);
    const Point after = photoPointUnder(120, -80);
    // The pointer is over x = 0.5 + 240 / 3464 = 0.569. At level 0.6 the photo is 3866 pixels
    // wide, so the centre has to move to 0.569 - 240 / 3866 = 0.507.
    EXPECT_NEAR(after.x, before.x, 1e-12);
    EXPECT_NEAR(after.y, before.y, 1e-12);
}

TEST_F(ZoomPanTest, TheWheelStopsAtOneToOneAndRecentresAtFit)
{
    model->scrollZoom(0.3, 0, 0);
    EXPECT_DOUBLE_EQ(model->zoomLevel(), 0.3);
    EXPECT_EQ(model->panCenter(), (Point{0.5, 0.5}));  // the centre stays under a centred pointer
    model->scrollZoom(5, 200, 100);
    EXPECT_EQ(model->zoomLevel(), 1.0);
    const Point atOneToOne = model->panCenter();
    QSignalSpy zoom(model.get(), &GrelModel::zoomLevelChanged);
    QSignalSpy pan(model.get(), &GrelModel::panCenterChanged);
    // The level is already 1, so the step changes nothing. The centre must stay too, even though
    // the pointer is elsewhere.
    model->scrollZoom(0.2, -300, 50);
    EXPECT_EQ(zoom.count(), 0);
    EXPECT_EQ(pan.count(), 0);
    EXPECT_EQ(model->panCenter(), atOneToOne);
    model->scrollZoom(-2, 200, 100);
    EXPECT_EQ(model->zoomLevel(), 0.0);
    EXPECT_EQ(model->panCenter(), (Point{0.5, 0.5}));
}

TEST_F(ZoomPanTest, FitResetsZoomAndCentre)
{
    zoomTo(*model, 1);
    model->beginPan();
    // Moves the centre to (0.6, 0.4), inside the limits at 1:1, so that the reset has something to
    // undo.
    model->panBy(-300, 200);
    model->endPan();
    model->zoomToFit();
    EXPECT_EQ(model->zoomLevel(), 0.0);
    EXPECT_EQ(model->panCenter(), (Point{0.5, 0.5}));
}

// Uses the base fixture, so the big photo and the worked area are not set up first.
TEST_F(ModelTest, ASmallPhotoIsNotZoomable)
{
    fake.addPhoto("small.png", {500, 400, std::pair{500, 400}});
    loadAndShow(*model, "/photos/small.png");
    model->setViewportSize({1000, 800});
    model->setDisplayScale(2);
    // The height limits it: (800 - 32) * 2 / 400. A fit scale above 1 leaves no way up to 1:1,
    // hence no zoom.
    EXPECT_DOUBLE_EQ(model->fitScale(), 3.84);
    EXPECT_FALSE(model->isZoomable());
    model->scrollZoom(0.5, 10, 10);
    EXPECT_EQ(model->zoomLevel(), 0.0);
    model->setZoomLevel(0.8);  // stored, without effect
    EXPECT_DOUBLE_EQ(model->effectiveScale(), 3.84);
    model->beginPan();
    model->panBy(100, 100);
    EXPECT_EQ(model->panCenter(), (Point{0.5, 0.5}));
    model->refreshRegion();
    EXPECT_FALSE(model->regionRenderInFlight());
}

}  // namespace
}  // namespace grel

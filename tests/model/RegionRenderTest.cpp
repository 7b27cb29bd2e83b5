/*
 * Checks how the model renders the magnified part of a photo as a background job, from request to
 * published image. A test loads a photo, magnifies it, then pans, refits, changes settings or
 * switches photos, while the fake renderer's gate decides when a started job may finish. "In
 * flight" refers to the running job and "pending" to a request waiting behind it, so one can hold
 * without the other. The tests depend on order: the gate closes before the action that starts a
 * job, and events are processed before results are checked.
 */
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "model/ChangeHooks.h"

namespace grel {
namespace {

using test::ModelTest;
using test::processEventsFor;
using test::processEventsUntil;

void expectRect(const Rect& actual, const Rect& expected)
{
    EXPECT_NEAR(actual.x, expected.x, 1e-6);
    EXPECT_NEAR(actual.y, expected.y, 1e-6);
    EXPECT_NEAR(actual.width, expected.width, 1e-6);
    EXPECT_NEAR(actual.height, expected.height, 1e-6);
}

// The worked setting at 1:1: a 6000 x 4000 photo, a 1032 x 832-point area, density 2.
class RegionRenderTest : public ModelTest {
protected:
    void SetUp() override
    {
        loadAndShow(*model, "/photos/big.jpg");
        setWorkedViewport(*model);
    }
    // Setting the level is not relied on to request a render. Without the window's hooks,
    // refreshRegion() has to be called by hand after it.
    void magnify()
    {
        model->setZoomLevel(1);
        model->refreshRegion();
    }
    // Counts jobs since the start of the test, finished ones included. The match is exact, so
    // running past the count fails the wait as well.
    void waitForRegionsStarted(int count)
    {
        ASSERT_TRUE(processEventsUntil([&] { return fake.regionsStarted == count; }));
    }
    // tx and ty are the total distance in points since the pan began, not a step. Repeated calls
    // without endPan() keep the first starting point, so the last call alone decides the position.
    void drag(double tx, double ty)
    {
        model->beginPan();
        model->panBy(tx, ty);
    }
};

TEST_F(RegionRenderTest, RendersTheVisibleRegionAndPublishesIt)
{
    QSignalSpy published(model.get(), &GrelModel::regionImageChanged);
    magnify();
    EXPECT_TRUE(model->regionRenderInFlight());
    waitForRegionIdle(*model);
    const auto calls = fake.regionCalls();
    ASSERT_EQ(calls.size(), 1u);
    // The region is 1.6 times the area in screen pixels: 1032 * 2 * 1.6 = 3302.4 wide and 832 * 2
    // * 1.6 = 2662.4 high, cut to whole pixels. Centred on 3000, its left edge is 3000 - 1651 =
    // 1349.
    expectRect(calls[0].rect, {1349, 669, 3302, 2662});
    EXPECT_NEAR(calls[0].scale, 1, 1e-12);
    EXPECT_EQ(model->regionImage(), calls[0].image);
    EXPECT_NEAR(model->regionCenter().x, 3000, 1e-6);
    EXPECT_NEAR(model->regionCenter().y, 2000, 1e-6);
    EXPECT_EQ(model->regionScale(), calls[0].scale);
    EXPECT_EQ(published.count(), 1);

    const RegionPlacement placement = model->regionDisplayTransform();
    EXPECT_DOUBLE_EQ(placement.ratio, 1);
    EXPECT_NEAR(placement.offsetX, 0, 1e-6);
    EXPECT_NEAR(placement.offsetY, 0, 1e-6);
    // A drag of 100 points to the right moves the drawn region along with the pointer.
    fake.regionGate.close();
    // The pan centre moves from 3000 to 2800, so the old region lies (3000 - 2800) / 2 = 100
    // points right of it. The closed gate keeps a region rendered for the new position from
    // replacing it and changing the offset.
    drag(100, 0);
    EXPECT_NEAR(model->regionDisplayTransform().offsetX, 100, 1e-6);
    EXPECT_NEAR(model->regionDisplayTransform().offsetY, 0, 1e-6);
}

TEST_F(RegionRenderTest, APanIntoTheCornerRendersTheCornerRegion)
{
    magnify();
    waitForRegionIdle(*model);
    drag(-100000, 100000);
    model->endPan();
    // Half of the visible width is 1032 / 6000 = 0.172 of the photo, so the centre stops at 1 -
    // 0.172 = 0.828. Vertically it stops at 832 / 4000 = 0.208.
    EXPECT_NEAR(model->panCenter().x, 0.828, 1e-9);
    EXPECT_NEAR(model->panCenter().y, 0.208, 1e-9);
    waitForRegionIdle(*model);
    const auto calls = fake.regionCalls();
    ASSERT_EQ(calls.size(), 2u);
    expectRect(calls[1].rect, {2698, 1338, 3302, 2662});
    // The rect counts y from the bottom edge and the centre counts it from the top: 4000 - (1338 +
    // 1331) = 1331.
    EXPECT_NEAR(model->regionCenter().x, 4349, 1e-6);
    EXPECT_NEAR(model->regionCenter().y, 1331, 1e-6);
}

TEST_F(RegionRenderTest, RequestsDuringAJobFoldIntoOneJobForTheLastPosition)
{
    fake.regionGate.close();
    magnify();
    waitForRegionsStarted(1);
    // Ends at a total drag of (-200, 100), which puts the centre at 3400, 1800 in photo pixels.
    // Each request replaces the waiting one, so the 19 before it are never rendered.
    for (int step = 1; step <= 20; ++step) {
        drag(-10.0 * step, 5.0 * step);
        EXPECT_TRUE(model->regionRenderPending());
    }
    model->endPan();
    const auto lastRequest = model->visibleRegion();
    ASSERT_TRUE(lastRequest);
    // Gives a wrongly started second job time to show up before the count is checked.
    processEventsFor(30);
    EXPECT_EQ(fake.regionsStarted, 1);
    fake.regionGate.open();
    // Both conditions are needed: the recorded call shows that the second job ran, and the idle
    // state that the model has finished with it.
    ASSERT_TRUE(processEventsUntil([&] { return fake.regionCalls().size() == 2 && !model->regionRenderInFlight(); }));
    processEventsFor(30);
    const auto calls = fake.regionCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].rect, lastRequest->rect);
    EXPECT_EQ(model->regionImage(), calls[1].image);
    EXPECT_FALSE(model->regionRenderPending());
}

TEST_F(RegionRenderTest, ASettingsChangeRendersTheRegionAgainWithTheNewRecord)
{
    magnify();
    waitForRegionIdle(*model);
    Adjustments changed;
    changed.clarity = 0.5;
    model->setAdjustments(changed);
    model->scheduleRender();
    waitForRegionIdle(*model);
    const auto calls = fake.regionCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].adjustments, changed);
}

TEST_F(RegionRenderTest, AResultForTheEarlierPhotoIsDropped)
{
    fake.regionGate.close();
    magnify();
    waitForRegionsStarted(1);
    ASSERT_TRUE(test::loadAndWait(*model, "/photos/other.jpg"));
    // Loading a photo leaves no request waiting, although the job for the earlier photo is still
    // held at the gate.
    EXPECT_FALSE(model->regionRenderPending());
    fake.regionGate.open();
    waitForRegionIdle(*model);
    processEventsFor(30);
    EXPECT_FALSE(model->regionImage());
    EXPECT_EQ(fake.regionsStarted, 1);
}

TEST_F(RegionRenderTest, AResultForTheEarlierPhotoIsDroppedEvenWhenMagnifiedAgain)
{
    fake.regionGate.close();
    magnify();
    waitForRegionsStarted(1);
    ASSERT_TRUE(test::loadAndWait(*model, "/photos/other.jpg"));
    magnify();  // the new photo's request waits for the running job
    EXPECT_TRUE(model->regionRenderPending());
    // Created after the load, so it counts only what is published from here on. A count of 1
    // together with the second call's image shows that the first result was not published.
    QSignalSpy published(model.get(), &GrelModel::regionImageChanged);
    fake.regionGate.open();
    ASSERT_TRUE(processEventsUntil([&] { return fake.regionCalls().size() == 2 && !model->regionRenderInFlight(); }));
    const auto calls = fake.regionCalls();
    EXPECT_EQ(published.count(), 1);
    EXPECT_EQ(model->regionImage(), calls[1].image);
}

TEST_F(RegionRenderTest, FitDuringAJobRemovesTheRegionAtOnceAndDropsTheResult)
{
    magnify();
    waitForRegionIdle(*model);
    ASSERT_TRUE(model->regionImage());
    fake.regionGate.close();
    // This request starts the second job, which stops at the gate. The job from magnify() was the
    // first.
    drag(-50, 0);
    model->endPan();
    drag(-80, 0);  // a second request while the first runs
    model->endPan();
    waitForRegionsStarted(2);
    ASSERT_TRUE(model->regionRenderPending());
    model->zoomToFit();
    model->refreshRegion();  // the window's hook on zoomLevel
    EXPECT_FALSE(model->regionImage());
    EXPECT_FALSE(model->regionRenderPending());
    fake.regionGate.open();
    waitForRegionIdle(*model);
    processEventsFor(30);
    EXPECT_FALSE(model->regionImage());
    EXPECT_EQ(fake.regionsStarted, 2);
}

TEST_F(RegionRenderTest, NothingIsRenderedWhileFitted)
{
    model->refreshRegion();
    // A level this close to 0 is treated as fitted too, so no region is requested for it.
    model->setZoomLevel(0.001);
    model->refreshRegion();
    processEventsFor(30);
    EXPECT_EQ(fake.regionsStarted, 0);
    EXPECT_FALSE(model->regionRenderInFlight());
}

TEST_F(RegionRenderTest, TheWindowHooksRenderTheViewThatAWheelZoomLeaves)
{
    new GrelChangeHooks(model.get());
    model->scrollZoom(0.8, 300, -200);  // writes the zoom level, then the pan centre
    // Read after both writes. A render requested between them would combine the new zoom with the
    // old centre and give another rect, so the single job has to come from the final state.
    const auto request = model->visibleRegion();
    ASSERT_TRUE(request);
    waitForRegionIdle(*model);
    ASSERT_TRUE(processEventsUntil([&] { return fake.regionsStarted == 1 && !model->regionRenderInFlight(); }));
    EXPECT_EQ(fake.regionCalls().at(0).rect, request->rect);
    // A resized area asks for a new region through the same hooks.
    model->setViewportSize({900, 700});
    ASSERT_TRUE(processEventsUntil([&] { return fake.regionCalls().size() == 2 && !model->regionRenderInFlight(); }));
    EXPECT_EQ(fake.regionCalls().at(1).rect, model->visibleRegion()->rect);
}

}  // namespace
}  // namespace grel

/*
 * Drives a GrelModel on a scripted engine to pin down how files are loaded and when previews are
 * computed and published. A test sets a record, asks for a render by hand or through
 * GrelChangeHooks, and then runs the event loop, because results from pool threads reach the model
 * there. Gates hold a computation or a file read in mid-flight, so the overlaps between loads,
 * edits and renders are forced instead of left to chance. Counts of started, recorded and
 * published previews include the one that a successful load starts by itself, which is why the
 * first edit usually produces number 2.
 */
#include <chrono>
#include <future>

#include <QSignalSpy>
#include <QThreadPool>
#include <QTimer>
#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "model/ChangeHooks.h"

namespace grel {
namespace {

using test::loadAndWait;
using test::ModelTest;
using test::processEventsFor;
using test::processEventsUntil;

// The other fields keep their defaults, so two such records are equal exactly when their contrasts
// are. The tests use the contrast as a tag that tells which request a recorded computation came
// from.
Adjustments withContrast(double contrast)
{
    Adjustments a;
    a.contrast = contrast;
    return a;
}

TEST_F(ModelTest, StartsEmptyWithTheDefaults)
{
    EXPECT_EQ(model->adjustments(), Adjustments{});
    EXPECT_FALSE(model->previewImage());
    // The histogram has its 256 bins before any photo is loaded, so a reader can index it without
    // checking for an empty vector.
    EXPECT_EQ(model->histogram(), std::vector<double>(256, 0.0));
    EXPECT_FALSE(model->sourceURL());
    EXPECT_FALSE(model->isExporting());
    EXPECT_FALSE(model->errorMessage());
    EXPECT_EQ(model->zoomLevel(), 0.0);
    EXPECT_EQ(model->panCenter(), (Point{0.5, 0.5}));
    EXPECT_FALSE(model->regionImage());
    EXPECT_EQ(model->regionCenter(), (Point{0, 0}));
    EXPECT_EQ(model->regionScale(), 1.0);
    EXPECT_FALSE(model->isPanning());
    EXPECT_EQ(model->viewportSize(), (Size{0, 0}));
    EXPECT_EQ(model->displayScale(), 1.0);
    EXPECT_FALSE(model->fullSource());
    EXPECT_EQ(model->fullSize(), (Size{0, 0}));
    EXPECT_FALSE(model->regionRenderInFlight());
    EXPECT_FALSE(model->regionRenderPending());
    EXPECT_EQ(model->loadGeneration(), 0);
    EXPECT_FALSE(model->panStart());
    EXPECT_FALSE(model->previewSource());
    EXPECT_FALSE(model->renderTask());
    EXPECT_FALSE(model->accessedURL());
    EXPECT_FALSE(model->isLoading());
}

// Setters compare with the stored value exactly, without a tolerance. A tolerant comparison would
// swallow the smallest steps written here, and an unconditional signal would make the hooks work
// for nothing.
TEST_F(ModelTest, AWriteSignalsOnlyWhenTheValueDiffers)
{
    struct Writer {
        const char* name;
        void (GrelModel::*signal)();
        std::function<void(GrelModel&)> writeFirst, writeSecond;
    };
    // The second write is as close to the first as is useful: 1.2000000000000002 is the next
    // double after 1.2, and 0.5000000000000001 the next after 0.5. The message goes from nothing
    // to a text and back to nothing, so clearing it has to signal too.
    const Writer writers[] = {
        {"adjustments", &GrelModel::adjustmentsChanged, [](GrelModel& m) { m.setAdjustments(withContrast(1.2)); },
         [](GrelModel& m) { m.setAdjustments(withContrast(1.2000000000000002)); }},
        {"zoomLevel", &GrelModel::zoomLevelChanged, [](GrelModel& m) { m.setZoomLevel(0.5); },
         [](GrelModel& m) { m.setZoomLevel(0.5000000000000001); }},
        {"viewportSize", &GrelModel::viewportSizeChanged, [](GrelModel& m) { m.setViewportSize({800, 600}); },
         [](GrelModel& m) { m.setViewportSize({800, 600.5}); }},
        {"displayScale", &GrelModel::displayScaleChanged, [](GrelModel& m) { m.setDisplayScale(2); },
         [](GrelModel& m) { m.setDisplayScale(1.5); }},
        {"errorMessage", &GrelModel::errorMessageChanged, [](GrelModel& m) { m.setErrorMessage(QString("a")); },
         [](GrelModel& m) { m.setErrorMessage(std::nullopt); }},
    };
    // One model serves the whole table, so a row relies on its property still having its initial
    // value. The first write must differ from that value, or the count of 1 would not be reached.
    for (const Writer& writer : writers) {
        QSignalSpy spy(model.get(), writer.signal);
        writer.writeFirst(*model);
        EXPECT_EQ(spy.count(), 1) << writer.name;
        writer.writeFirst(*model);
        EXPECT_EQ(spy.count(), 1) << writer.name << ": an equal value must not signal";
        writer.writeSecond(*model);
        EXPECT_EQ(spy.count(), 2) << writer.name << ": any difference signals";
    }
}

// Observers run in the middle of a load, between two of its steps, and see a half-changed model.
// The checks inside the signal handlers fix what is already new and what is still old at each of
// those moments.
TEST_F(ModelTest, ALoadRunsItsStepsInOrder)
{
    // The view is first moved away from its defaults: zoomed, with a region image, and panned. A
    // reset to a value the model already has would not signal, and its step would be missing from
    // the list.
    loadAndShow(*model, "/photos/first.jpg");
    setWorkedViewport(*model);
    model->setZoomLevel(1);
    model->refreshRegion();
    waitForRegionIdle(*model);
    ASSERT_TRUE(model->regionImage());
    model->beginPan();
    model->panBy(100, 50);
    model->endPan();
    const Point pannedCenter = model->panCenter();
    ASSERT_NE(pannedCenter, (Point{0.5, 0.5}));
    waitForRegionIdle(*model);
    // This copy keeps the first photo's node to compare against. Nodes are compared by identity,
    // so two photos of equal size still count as different sources.
    const Image firstPreviewSource = *model->previewSource();

    std::vector<std::string> steps;
    // Wraps a check so that the step is noted before the check runs. A failing expectation
    // therefore still leaves its name in the list, and the order can be read from the final
    // comparison.
    auto at = [&steps](const char* name, std::function<void()> check) {
        return [&steps, name, check] {
            steps.push_back(name);
            check();
        };
    };
    QObject::connect(model.get(), &GrelModel::sourceURLChanged, at("sourceURL", [&] {
        // The preview source is replaced only after the location.
        EXPECT_EQ(model->previewSource()->node(), firstPreviewSource.node());
    }));
    // By now the new source and its full size are in place, so a handler that works out the fit
    // scale here gets the second photo's numbers. The pan centre is still the old one.
    QObject::connect(model.get(), &GrelModel::zoomLevelChanged, at("zoomLevel", [&] {
        EXPECT_NE(model->previewSource()->node(), firstPreviewSource.node());
        EXPECT_EQ(model->fullSize(), (Size{3000, 2000}));
        EXPECT_EQ(model->panCenter(), pannedCenter);  // reset only after the zoom
    }));
    // The old region image is still there at this point. It is cleared in the next step, after
    // zoom and centre have both been reset.
    QObject::connect(model.get(), &GrelModel::panCenterChanged, at("panCenter", [&] {
        EXPECT_EQ(model->zoomLevel(), 0.0);
        EXPECT_TRUE(model->regionImage());
    }));
    // The generation is still that of the first photo while the region image is cleared, so it is
    // raised after the four signals listed below.
    QObject::connect(model.get(), &GrelModel::regionImageChanged, at("regionImage", [&] {
        EXPECT_EQ(model->loadGeneration(), 1);
    }));
    fake.addPhoto("second.jpg", {1600, 1067, std::pair{3000, 2000}});
    const auto oldTask = model->renderTask();
    ASSERT_TRUE(loadAndWait(*model, "/photos/second.jpg"));
    // The comparison also fails on a repeated signal, so a load changes each of these properties
    // once.
    EXPECT_EQ(steps, (std::vector<std::string>{"sourceURL", "zoomLevel", "panCenter", "regionImage"}));
    EXPECT_EQ(model->loadGeneration(), 2);
    // A load gets a new render task instead of reusing the old one, which keeps work begun for the
    // previous photo apart from work for the new one.
    EXPECT_NE(model->renderTask(), oldTask);
    EXPECT_FALSE(model->accessedURL());  // no security-scoped access on this platform
}

// A failure must leave the model as it was, apart from the message. Everything a successful load
// would replace is recorded first and compared afterwards.
TEST_F(ModelTest, AFailedLoadReportsTheFileNameAndKeepsThePhoto)
{
    loadAndShow(*model, "/photos/first.jpg");
    // This fixture attaches no change hooks, and nothing is scheduled here. The record changes
    // while the picture and the histogram stay those of the first preview, which makes them
    // comparable below.
    model->setAdjustments(withContrast(1.4));
    const Image previewSource = *model->previewSource();
    const auto previewImage = model->previewImage();
    const auto histogram = model->histogram();

    fake.addUnreadable("notes.txt");
    ASSERT_TRUE(loadAndWait(*model, "/documents/notes.txt"));
    EXPECT_EQ(model->errorMessage(), QString::fromUtf8("\u201Cnotes.txt\u201D couldn't be opened as an image."));
    EXPECT_EQ(model->sourceURL(), std::filesystem::path("/photos/first.jpg"));
    EXPECT_EQ(model->previewSource()->node(), previewSource.node());
    EXPECT_EQ(model->previewImage(), previewImage);
    EXPECT_EQ(model->histogram(), histogram);
    EXPECT_EQ(model->adjustments(), withContrast(1.4));
    // A failed read does not use up a generation, so results for the photo still shown stay
    // current.
    EXPECT_EQ(model->loadGeneration(), 1);
}

TEST_F(ModelTest, AFailedFirstLoadStaysEmpty)
{
    fake.addUnreadable("broken.jpg");
    ASSERT_TRUE(loadAndWait(*model, "/photos/broken.jpg"));
    EXPECT_EQ(model->errorMessage(), QString::fromUtf8("\u201C" "broken.jpg\u201D couldn't be opened as an image."));
    EXPECT_FALSE(model->previewSource());
    EXPECT_FALSE(model->sourceURL());
    EXPECT_FALSE(model->renderTask());
    // 40 ms is well beyond the 15 ms wait before a render, so one that was wrongly scheduled would
    // have started by now.
    processEventsFor(40);
    EXPECT_TRUE(fake.previewCalls().empty());
}

// Opens the gate after 20 s unless the test ends first: a load read on the main thread
// would wait for the gate for good, and must fail the test instead of hanging it.
class LoadGateWatchdog {
public:
    // The thread sleeps on the future and wakes either when the promise is fulfilled or after the
    // 20 s. It holds the gate by reference, so the gate must outlive the watchdog; here the gate
    // belongs to the fixture and the watchdog is a local of the test body.
    explicit LoadGateWatchdog(test::Gate& gate)
        : watch_(std::async(std::launch::async, [&gate, ended = ended_.get_future()] {
              if (ended.wait_for(std::chrono::seconds(20)) == std::future_status::timeout)
                  gate.open();
          }))
    {
    }
    // Fulfilling the promise must come first. The future returned by std::async waits for its
    // thread when destroyed, so without this call the end of a test would take the full 20 s.
    ~LoadGateWatchdog() { ended_.set_value(); }

private:
    // The declaration order matters twice. ended_ has to exist when the initialiser of watch_
    // takes its future, and since members are destroyed in reverse, watch_ joins the thread while
    // ended_ is still alive.
    std::promise<void> ended_;
    std::future<void> watch_;
};

// A file on a stalled mount or a slow decoder must not freeze the window: while the
// read is held back, events are processed and the current photo keeps rendering.
TEST_F(ModelTest, TheWindowKeepsWorkingWhileAFileIsRead)
{
    loadAndShow(*model, "/photos/first.jpg");
    fake.addPhoto("second.jpg", {1600, 1067, std::pair{3000, 2000}});
    fake.loadGate.close();
    const LoadGateWatchdog watchdog(fake.loadGate);
    bool timerFired = false;
    // A zero timer fires from the event loop, not from this call, so its flag proves that the loop
    // turned while the read was held back.
    QTimer::singleShot(0, [&] { timerFired = true; });

    // The call has to return while the gate is closed. A read on this thread would block right
    // here.
    model->loadImage("/photos/second.jpg");
    EXPECT_TRUE(model->isLoading());
    EXPECT_TRUE(processEventsUntil([&] { return timerFired; }));
    model->setAdjustments(withContrast(1.5));
    model->scheduleRender();
    // Number 1 was the first photo's own preview and number 2 is this edit, rendered from the
    // photo still shown while the other file is being read.
    waitForPublishedPreview(*model, 2);
    EXPECT_EQ(fake.previewCalls().back().adjustments, withContrast(1.5));
    EXPECT_TRUE(model->isLoading());
    EXPECT_EQ(model->sourceURL(), std::filesystem::path("/photos/first.jpg"));
    EXPECT_EQ(model->fullSize(), (Size{6000, 4000}));
    EXPECT_EQ(model->loadGeneration(), 1);

    fake.loadGate.open();
    ASSERT_TRUE(processEventsUntil([&] { return !model->isLoading(); }));
    EXPECT_EQ(model->sourceURL(), std::filesystem::path("/photos/second.jpg"));
    EXPECT_EQ(model->fullSize(), (Size{3000, 2000}));
    EXPECT_EQ(model->loadGeneration(), 2);
    // Applying the load starts the third preview without a call to scheduleRender here, and it
    // uses the record edited in the meantime.
    waitForPublishedPreview(*model, 3);
    EXPECT_EQ(fake.previewCalls().back().adjustments, withContrast(1.5));
}

// The user picks one file and at once another: the first read, finishing last, is dropped.
TEST_F(ModelTest, OfTwoQuickLoadsOnlyTheLastApplies)
{
    // A failing last file is tested as well, since its message must survive the late arrival of
    // the slow photo just as a loaded photo must.
    for (const bool lastFails : {false, true}) {
        SCOPED_TRACE(lastFails ? "the last file is unreadable" : "both files are photos");
        // A new model starts at generation 0 with no photo, so the second pass does not see the
        // first one's result. The scripted engine is shared by both passes.
        model = makeModel();
        fake.addPhoto("slow.jpg", {800, 600, std::pair{4000, 3000}});
        fake.addPhoto("quick.jpg", {1600, 1067, std::pair{3000, 2000}});
        fake.addUnreadable("quick.txt");
        const std::filesystem::path last = lastFails ? "/photos/quick.txt" : "/photos/quick.jpg";
        // Naming the file lets the later load pass the closed gate. With no name set, both reads
        // would be held back.
        fake.loadGateFile = "slow.jpg";
        fake.loadGate.close();
        const LoadGateWatchdog watchdog(fake.loadGate);
        QSignalSpy locations(model.get(), &GrelModel::sourceURLChanged);

        model->loadImage("/photos/slow.jpg");
        // This returns while the slow read is still blocked, so the later load neither queues
        // behind the earlier one nor waits for it.
        ASSERT_TRUE(loadAndWait(*model, last));
        fake.loadGate.open();
        // First the slow read ends on its pool thread, then the event loop gets the chance to
        // deliver its result. Checking before both have happened would prove nothing about the
        // late result being dropped.
        QThreadPool::globalInstance()->waitForDone();
        processEventsFor(40);

        EXPECT_FALSE(model->isLoading());
        if (lastFails) {
            EXPECT_EQ(model->errorMessage(), QString::fromUtf8("\u201Cquick.txt\u201D couldn't be opened as an image."));
            EXPECT_FALSE(model->sourceURL());
            EXPECT_FALSE(model->previewSource());
            // Neither the failed load nor the dropped one raises the generation, so it is still 0
            // here and 1 in the other case.
            EXPECT_EQ(model->loadGeneration(), 0);
        } else {
            EXPECT_FALSE(model->errorMessage());
            EXPECT_EQ(model->sourceURL(), last);
            EXPECT_EQ(model->fullSize(), (Size{3000, 2000}));
            EXPECT_EQ(model->previewSource()->extent().width, 1600);
            EXPECT_EQ(model->loadGeneration(), 1);
        }
        // The spy would catch the slow photo even if its location had been set briefly and then
        // replaced.
        EXPECT_EQ(locations.count(), lastFails ? 0 : 1);
        fake.loadGateFile.clear();
    }
}

TEST_F(ModelTest, ASecondPhotoKeepsTheSettingsAndResetsTheView)
{
    loadAndShow(*model, "/photos/first.jpg");
    setWorkedViewport(*model);
    model->setZoomLevel(1);
    model->refreshRegion();
    waitForRegionIdle(*model);
    ASSERT_TRUE(model->regionImage());
    model->setAdjustments(withContrast(1.3));
    model->setErrorMessage(QString("an earlier message"));
    const auto firstPreview = model->previewImage();

    // With previews held back, the load can be applied in full while its picture cannot arrive
    // yet. That opens the span in which the first photo must still be shown.
    fake.previewGate.close();
    ASSERT_TRUE(loadAndWait(*model, "/photos/second.jpg"));
    EXPECT_EQ(model->adjustments(), withContrast(1.3));
    EXPECT_EQ(model->zoomLevel(), 0.0);
    EXPECT_EQ(model->panCenter(), (Point{0.5, 0.5}));
    EXPECT_FALSE(model->regionImage());
    EXPECT_EQ(model->loadGeneration(), 2);
    // A successful load does not clear a message already shown; it stays until it is dismissed.
    EXPECT_EQ(model->errorMessage(), QString("an earlier message"));
    EXPECT_EQ(model->sourceURL(), std::filesystem::path("/photos/second.jpg"));
    // The first photo stays on screen until the second one's render is published.
    ASSERT_TRUE(processEventsUntil([&] { return fake.previewsStarted == 2; }));
    EXPECT_EQ(model->previewImage(), firstPreview);
    fake.previewGate.open();
    waitForPublishedPreview(*model, 2);
    EXPECT_EQ(fake.previewCalls()[1].adjustments, withContrast(1.3));
}

TEST_F(ModelTest, APhotoWithoutFullResolutionLoadsButCannotZoom)
{
    fake.addPhoto("thumb-only.jpg", {800, 600, std::nullopt});
    loadAndShow(*model, "/photos/thumb-only.jpg");
    setWorkedViewport(*model);
    EXPECT_FALSE(model->fullSource());
    EXPECT_EQ(model->fullSize(), (Size{0, 0}));
    // With a full size of 0 x 0 there is no ratio to fit, and the model answers 1 even though the
    // viewport has been set.
    EXPECT_EQ(model->fitScale(), 1.0);
    EXPECT_FALSE(model->isZoomable());
}

TEST_F(ModelTest, ChangesInOneBurstRenderOnceForTheLastRecord)
{
    loadAndShow(*model, "/photos/first.jpg");
    // Without returning to the event loop, so all three fall within one 15 ms wait.
    for (double contrast : {1.1, 1.2, 1.3}) {
        model->setAdjustments(withContrast(contrast));
        model->scheduleRender();
    }
    waitForPublishedPreview(*model, 2);
    // Four times the 15 ms wait: a second render for the same burst would show up in the count.
    processEventsFor(60);
    const auto calls = fake.previewCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].adjustments, withContrast(1.3));
    // The scripted engine puts the record's contrast into the first bin, so this shows that the
    // histogram published belongs to the last record and not to an earlier one.
    EXPECT_EQ(model->histogram()[0], 1.3);
}

TEST_F(ModelTest, AChangeDuringAComputationIsRenderedNextAndShownLast)
{
    loadAndShow(*model, "/photos/first.jpg");
    QSignalSpy published(model.get(), &GrelModel::previewImageChanged);
    fake.previewGate.close();
    model->setAdjustments(withContrast(1.1));
    model->scheduleRender();
    // Waiting for the start, and not just for the request, makes sure that 1.1 is already being
    // computed when the next changes come.
    ASSERT_TRUE(processEventsUntil([&] { return fake.previewsStarted == 2; }));
    for (double contrast : {1.15, 1.2}) {
        model->setAdjustments(withContrast(contrast));
        model->scheduleRender();
    }
    // A newer request leaves the running task alone. Cancelling it at every change would starve
    // the picture during a long drag.
    EXPECT_TRUE(model->renderTask() && !model->renderTask()->isCancelled());
    // One computation at a time: the newer record waits for the running one.
    processEventsFor(40);
    EXPECT_EQ(fake.previewsStarted, 2);
    fake.previewGate.open();
    waitForPublishedPreview(*model, 3);
    processEventsFor(40);
    const auto calls = fake.previewCalls();
    ASSERT_EQ(calls.size(), 3u);
    // The running computation finished and, being newer than the picture on screen, was
    // shown; the superseded 1.15 was never computed; the last record was shown last.
    EXPECT_EQ(calls[1].adjustments, withContrast(1.1));
    EXPECT_EQ(calls[2].adjustments, withContrast(1.2));
    // The spy was attached after the first preview, so the two publications are 1.1 and 1.2.
    EXPECT_EQ(published.count(), 2);
    EXPECT_EQ(model->previewImage(), calls[2].image);
    EXPECT_EQ(model->histogram()[0], 1.2);
}

// A slider dragged by a mouse that reports a move every 8 ms: the picture follows the
// hand, in order, and ends on the last record.
TEST_F(ModelTest, AContinuousDragRendersWhileTheChangesKeepComing)
{
    loadAndShow(*model, "/photos/first.jpg");
    QSignalSpy published(model.get(), &GrelModel::previewImageChanged);
    constexpr int moves = 40;
    int moved = 0;
    int computedDuringDrag = 0;
    int shownDuringDrag = 0;
    QTimer hand;
    // The interval must stay below the 15 ms wait. With a move every 8 ms, a wait restarted by
    // each change would never run out, and that is the behaviour this test excludes. The 40 moves
    // last about 320 ms.
    hand.setTimerType(Qt::PreciseTimer);
    hand.setInterval(8);
    QObject::connect(&hand, &QTimer::timeout, [&] {
        ++moved;
        // The contrast rises from 1.01 to 1.40 in steps of 0.01, so comparing two contrasts tells
        // which record came first.
        model->setAdjustments(withContrast(1 + moved / 100.0));
        model->scheduleRender();
        if (moved == moves) {
            hand.stop();
            // The counter includes the preview made by the load, which is subtracted. It counts
            // computations begun, so one may still be unpublished; the minimum for shown pictures
            // is therefore one lower than for computed ones.
            computedDuringDrag = fake.previewsStarted - 1;
            shownDuringDrag = int(published.count());
        }
    });
    hand.start();
    ASSERT_TRUE(processEventsUntil([&] { return moved == moves; }));
    // The last record may still wait for the computation that runs when the hand stops.
    ASSERT_TRUE(processEventsUntil([&] {
        // The record is compared exactly. That works because moves / 100.0 is the same calculation
        // the last timer tick made.
        const auto calls = fake.previewCalls();
        return calls.back().adjustments == withContrast(1 + moves / 100.0) && model->previewImage() == calls.back().image;
    }));
    processEventsFor(40);
    // Debounced, the wait would never have ended before the hand stopped.
    EXPECT_GE(computedDuringDrag, 3);
    EXPECT_GE(shownDuringDrag, 2);
    const auto calls = fake.previewCalls();
    // Index 0 is the load's preview, so the first pair compared is 1 and 2. The strict comparison
    // rules out a record computed twice as well as one computed out of order.
    for (std::size_t i = 2; i < calls.size(); ++i)
        EXPECT_LT(calls[i - 1].adjustments.contrast, calls[i].adjustments.contrast) << "computation " << i;
    EXPECT_EQ(calls.back().adjustments, withContrast(1 + moves / 100.0));
    EXPECT_EQ(model->previewImage(), calls.back().image);
}

TEST_F(ModelTest, APreviewOfThePreviousPhotoIsNeverShown)
{
    loadAndShow(*model, "/photos/first.jpg");
    fake.previewGate.close();
    model->setAdjustments(withContrast(1.1));
    model->scheduleRender();
    ASSERT_TRUE(processEventsUntil([&] { return fake.previewsStarted == 2; }));
    QSignalSpy published(model.get(), &GrelModel::previewImageChanged);
    // The load is applied while the first photo's computation is still held, so that result
    // arrives when its photo is no longer the current one.
    ASSERT_TRUE(loadAndWait(*model, "/photos/second.jpg"));
    fake.previewGate.open();
    waitForPublishedPreview(*model, 3);
    processEventsFor(40);
    // The first photo's computation came back after the load and was dropped.
    ASSERT_EQ(fake.previewCalls().size(), 3u);
    // Three computations ran, but the one begun for the first photo is not published, not even for
    // a moment.
    EXPECT_EQ(published.count(), 1);
    EXPECT_EQ(model->previewImage(), fake.previewCalls()[2].image);
}

TEST_F(ModelTest, SchedulingWithoutAPhotoStartsNothing)
{
    model->scheduleRender();
    EXPECT_FALSE(model->renderTask());
    processEventsFor(40);
    EXPECT_TRUE(fake.previewCalls().empty());
}

// Here renders follow from the model's change signals, as in a window, so the tests set values and
// do not call scheduleRender.
class ModelWithHooksTest : public ModelTest {
protected:
    void SetUp() override
    {
        // The hooks are attached before the load, so the edit below already goes through them.
        new GrelChangeHooks(model.get());
        loadAndShow(*model, "/photos/first.jpg");
        // Leaves contrast 1.25 and two previews behind: the load's and this edit's. The counts of
        // 2, 3 and 4 in the tests below start from there.
        model->setAdjustments(withContrast(1.25));
        waitForPublishedPreview(*model, 2);
    }
    // Lets the hooks and any render they start run to the end.
    std::size_t rendersAfterSettling()
    {
        // 60 ms covers the 15 ms wait and the scripted computation after it, so a count that is
        // still unchanged means nothing was scheduled.
        processEventsFor(60);
        return fake.previewCalls().size();
    }
};

TEST_F(ModelWithHooksTest, AutoWritesOnlyTheBlackAndWhitePointsAndRendersOnce)
{
    QSignalSpy changed(model.get(), &GrelModel::adjustmentsChanged);
    model->applyAutoLevels();
    // The black and the white point are written one after the other, and each write signals.
    // Waiting for the second signal makes sure the record is complete.
    ASSERT_TRUE(processEventsUntil([&] { return changed.count() == 2; }));
    Adjustments expected = withContrast(1.25);
    expected.blackPoint = 0.1;
    expected.whitePoint = 0.9;
    EXPECT_EQ(model->adjustments(), expected);
    waitForPublishedPreview(*model, 3);
    // Both signals fall within one wait, so they cost a single render, and it sees both points.
    EXPECT_EQ(rendersAfterSettling(), 3u);
    EXPECT_EQ(fake.previewCalls()[2].adjustments, expected);
}

TEST_F(ModelWithHooksTest, AutoWithTheSamePointsSignalsButRendersNothing)
{
    // These are the default points, so the record stays equal. Unlike setAdjustments, the two
    // writes signal even without a difference, and it is the hooks that notice the equal record.
    fake.autoResult = std::pair{0.0, 1.0};
    QSignalSpy changed(model.get(), &GrelModel::adjustmentsChanged);
    model->applyAutoLevels();
    ASSERT_TRUE(processEventsUntil([&] { return changed.count() == 2; }));
    EXPECT_EQ(model->adjustments(), withContrast(1.25));
    EXPECT_EQ(rendersAfterSettling(), 2u);
}

TEST_F(ModelWithHooksTest, AutoWithoutAResultChangesNothing)
{
    fake.autoResult = std::nullopt;
    QSignalSpy changed(model.get(), &GrelModel::adjustmentsChanged);
    model->applyAutoLevels();
    // No signal can be waited for here, so the settling time comes first and the signal count is
    // read afterwards.
    EXPECT_EQ(rendersAfterSettling(), 2u);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(model->adjustments(), withContrast(1.25));
}

TEST_F(ModelWithHooksTest, AnEqualRecordRendersNothing)
{
    QSignalSpy changed(model.get(), &GrelModel::adjustmentsChanged);
    model->setAdjustments(withContrast(1.25));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(rendersAfterSettling(), 2u);
}

TEST_F(ModelWithHooksTest, FilterPresetsEditTheMixerInPlace)
{
    // The lookup is dereferenced without a check, so the preset must exist under this exact name.
    const FilterPreset& red = *findFilterPreset("Red");
    QSignalSpy changed(model.get(), &GrelModel::adjustmentsChanged);
    model->applyFilter(red);
    EXPECT_EQ(changed.count(), 1);
    // The expected record starts from contrast 1.25, so the comparison also shows that the filter
    // leaves the settings outside the mixer alone.
    EXPECT_EQ(model->adjustments(), applyingFilter(withContrast(1.25), red));
    EXPECT_TRUE(model->isFilterActive(red));
    EXPECT_FALSE(model->isFilterActive(*findFilterPreset("Natural")));
    EXPECT_EQ(rendersAfterSettling(), 3u);
    // Applying it again still signals, but the window's hook sees an equal record.
    model->applyFilter(red);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(rendersAfterSettling(), 3u);
}

TEST_F(ModelWithHooksTest, FilmSimulationsAreOneGuardedAssignment)
{
    const FilmSimulation& delta = *findFilmSimulation("Ilford Delta 100");
    // The user's own vignette and HDR values are set first, so the comparison with mergedFilmLook
    // covers what becomes of them under a film.
    Adjustments userLook = withContrast(1.25);
    userLook.vignette = 0.4;
    userLook.hdrAmount = 0.3;
    model->setAdjustments(userLook);
    EXPECT_EQ(rendersAfterSettling(), 3u);
    QSignalSpy changed(model.get(), &GrelModel::adjustmentsChanged);
    model->applyFilm(delta);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(model->adjustments(), mergedFilmLook(userLook, delta));
    EXPECT_TRUE(model->isFilmActive(delta));
    EXPECT_TRUE(model->isFilterActive(*findFilterPreset("Natural")));
    EXPECT_EQ(rendersAfterSettling(), 4u);
    // Applying the film again compares the whole record and stays silent, whereas applying a
    // filter again signals. Code that counts signals must not treat the two alike.
    model->applyFilm(delta);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(rendersAfterSettling(), 4u);
}

}  // namespace
}  // namespace grel

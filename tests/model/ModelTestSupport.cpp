// libvips before Qt: GLib uses "signals" as a name.
#include <vips/vips8>

#include "ModelTestSupport.h"

#include <chrono>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>

namespace grel::test {

// Tests the condition first, so one that already holds returns without running any events. Gives
// up after 60 seconds and returns false, so callers must check the result. The condition runs on
// the calling thread, between rounds of events.
bool processEventsUntil(const std::function<bool()>& done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 60000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Always uses up the whole time, which suits checks that something does not happen.
void processEventsFor(int milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Stops only later calls of pass(); a thread that is already through carries on.
void Gate::close()
{
    std::lock_guard lock(mutex_);
    open_ = false;
}

void Gate::open()
{
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    // Notified after the lock is released, so woken threads need not wait for this one. Several
    // calls may be held at the same gate, hence all of them are woken.
    opened_.notify_all();
}

void Gate::pass()
{
    std::unique_lock lock(mutex_);
    // Returns at once if the gate is open. Passing does not close it again, and the predicate
    // sends a thread back to waiting if it wakes without cause.
    opened_.wait(lock, [this] { return open_; });
}

BitmapImage newBitmap(int width, int height)
{
    auto bitmap = std::make_shared<RGBABitmap>();
    bitmap->width = width;
    bitmap->height = height;
    // Four zero values for each pixel. The sizes are widened before multiplying, so large images
    // do not overflow int.
    bitmap->pixels.assign(std::size_t(width) * std::size_t(height) * 4, 0);
    return BitmapImage(std::move(bitmap));
}

Image blackImage(int width, int height)
{
    // libvips makes a single band unless told otherwise, and it computes pixels only on demand, so
    // even a 6000 by 4000 source costs little.
    return Image::fromVips(vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)));
}

// Shared by the fake and the closures of its engines. The mutex guards the map and the lists,
// since engine calls add to them in the background while tests read them.
struct FakeEngine::State {
    mutable std::mutex mutex;
    // An empty value marks a file that cannot be read; a name that is not in the map gets a
    // default photo instead.
    std::map<std::string, std::optional<Photo>> photos;
    std::vector<PreviewCall> previews;
    std::vector<RegionCall> regions;
    std::vector<ExportCall> exports;
};

FakeEngine::FakeEngine() : state_(std::make_shared<State>()) {}

void FakeEngine::addPhoto(const std::string& fileName, Photo photo)
{
    std::lock_guard lock(state_->mutex);
    state_->photos[fileName] = photo;
}

void FakeEngine::addUnreadable(const std::string& fileName)
{
    std::lock_guard lock(state_->mutex);
    state_->photos[fileName] = std::nullopt;
}

// Returns a copy made under the lock, so the caller can go through it while further calls are
// being recorded.
std::vector<PreviewCall> FakeEngine::previewCalls() const
{
    std::lock_guard lock(state_->mutex);
    return state_->previews;
}

std::vector<RegionCall> FakeEngine::regionCalls() const
{
    std::lock_guard lock(state_->mutex);
    return state_->regions;
}

std::vector<ExportCall> FakeEngine::exportCalls() const
{
    std::lock_guard lock(state_->mutex);
    return state_->exports;
}

// The closures share ownership of the state, but those that use gates or counters also hold this
// pointer. The fake must therefore outlive every engine call still running, which TearDown sees
// to.
GrelEngine FakeEngine::engine()
{
    auto state = state_;
    auto photo = [state](const std::filesystem::path& file) -> std::optional<Photo> {
        std::lock_guard lock(state->mutex);
        // Only the last path component counts, so /photos/a.jpg finds a photo added as a.jpg.
        auto found = state->photos.find(file.filename().string());
        if (found == state->photos.end())
            return Photo{1600, 1067, std::pair{6000, 4000}};
        return found->second;
    };
    GrelEngine engine;
    engine.loadThumbnail = [this, photo](const std::filesystem::path& file,
                                         int) -> std::optional<Renderer::Thumbnail> {
        // With no file named, every load passes the gate. With one named, only that file is held
        // and others can overtake it.
        if (loadGateFile.empty() || file.filename() == loadGateFile)
            loadGate.pass();
        auto p = photo(file);
        if (!p)
            return std::nullopt;
        return Renderer::Thumbnail{blackImage(p->thumbnailWidth, p->thumbnailHeight), p->damage};
    };
    engine.loadFullSource = [photo](const std::filesystem::path& file) -> std::optional<Image> {
        auto p = photo(file);
        if (!p || !p->fullSize)
            return std::nullopt;
        return blackImage(p->fullSize->first, p->fullSize->second);
    };
    engine.renderPreview = [this, state](const Image&, const Adjustments& a) -> std::optional<RenderResult> {
        // Counted before the gate, so a test can wait until a render has begun and is being held.
        ++previewsStarted;
        previewGate.pass();
        BitmapImage image = newBitmap();
        std::vector<double> histogram(256, 0.0);
        histogram[0] = a.contrast;  // tells the records apart in the published histogram
        // Locked only after the gate: holding the mutex while waiting there would block
        // previewCalls() in the test.
        std::lock_guard lock(state->mutex);
        state->previews.push_back({a, image});
        return RenderResult{image, histogram};
    };
    engine.autoLevels = [this](const Image&, const Adjustments&, double) {
        autoGate.pass();
        return autoResult;
    };
    engine.renderRegion = [this, state](const Image&, const Adjustments& a, const Rect& rect,
                                        double scale) -> std::optional<BitmapImage> {
        ++regionsStarted;
        regionGate.pass();
        BitmapImage image = newBitmap();
        std::lock_guard lock(state->mutex);
        state->regions.push_back({rect, scale, a, image});
        return image;
    };
    engine.exportImage = [this, state](const std::filesystem::path& source, const Adjustments& a,
                                       const std::filesystem::path& destination, FileType type,
                                       ExportOptions options) {
        ++exportsStarted;
        exportGate.pass();
        {
            std::lock_guard lock(state->mutex);
            state->exports.push_back({source, a, destination, type, options});
        }
        // The call is recorded before it counts as finished, so a test that sees the count also
        // finds the call. A failure is raised last, so failed exports are recorded too.
        ++exportsFinished;
        if (exportFailure)
            exportFailure();
    };
    return engine;
}

}  // namespace grel::test

#include <QThreadPool>

namespace grel::test {

// True means only that loading has ended, not that the photo could be read; loadAndShow checks the
// preview source for that.
bool loadAndWait(GrelModel& model, const std::filesystem::path& file)
{
    model.loadImage(file);
    return processEventsUntil([&] { return !model.isLoading(); });
}

void ModelTest::TearDown()
{
    // The gates open first, or a held call would keep the wait for the pool below from ever
    // ending.
    for (Gate* gate : {&fake.loadGate, &fake.previewGate, &fake.regionGate, &fake.autoGate, &fake.exportGate})
        gate->open();
    model.reset();
    QThreadPool::globalInstance()->waitForDone();
    // Runs the hand-backs of finished computations (dropped: their models are gone).
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

std::unique_ptr<GrelModel> ModelTest::makeModel(SavePanelFactory savePanels)
{
    return std::make_unique<GrelModel>(fake.engine(), std::move(savePanels));
}

void ModelTest::loadAndShow(GrelModel& model, const std::filesystem::path& file)
{
    // Taken before loading, so the preview waited for belongs to this load: with 3 calls so far,
    // it is the fourth.
    const std::size_t before = fake.previewCalls().size();
    ASSERT_TRUE(loadAndWait(model, file)) << file;
    ASSERT_TRUE(model.previewSource()) << file;
    waitForPublishedPreview(model, before + 1);
}

// Waits until the model shows the image of the given call, counted from 1. If the model has
// already moved on to a later image, the wait runs into its time limit.
void ModelTest::waitForPublishedPreview(GrelModel& model, std::size_t count)
{
    ASSERT_TRUE(processEventsUntil([&] {
        const auto calls = fake.previewCalls();
        return calls.size() >= count && model.previewImage() == calls[count - 1].image;
    }));
}

void ModelTest::setWorkedViewport(GrelModel& model)
{
    // Size and scale are both set before the refresh, so the region is asked for with the two in
    // place.
    model.setViewportSize({1032, 832});
    model.setDisplayScale(2);
    model.refreshRegion();
}

void ModelTest::waitForRegionIdle(GrelModel& model)
{
    // Also true when no render was ever started, so the caller has to trigger one first.
    ASSERT_TRUE(processEventsUntil([&] { return !model.regionRenderInFlight(); }));
}

}  // namespace grel::test

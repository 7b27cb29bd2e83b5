#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "model/GrelEngine.h"
#include "model/SavePanel.h"
#include "render/Bitmap.h"
#include "render/Geometry.h"
#include "render/Image.h"

namespace grel::test {

// Runs the main thread's event loop until `done` holds; fails the test after a deadline
// far beyond any real wait, so that no assertion depends on timing.
bool processEventsUntil(const std::function<bool()>& done);
// Runs the event loop for a while, to let anything that would wrongly happen happen.
void processEventsFor(int milliseconds);

// Holds back the computations that pass it until it is opened.
class Gate {
public:
    void close();
    void open();
    void pass();  // blocks while closed

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = true;
};

// A freshly made bitmap image: distinct from every other one, as a render's is.
BitmapImage newBitmap(int width = 2, int height = 2);

// A lazy black source image of the given size (nothing is ever computed from it here).
Image blackImage(int width, int height);

struct PreviewCall {
    Adjustments adjustments;
    BitmapImage image;
};

struct RegionCall {
    Rect rect;
    double scale;
    Adjustments adjustments;
    BitmapImage image;
};

struct ExportCall {
    std::filesystem::path source;
    Adjustments adjustments;
    std::filesystem::path destination;
    FileType type;
    ExportOptions options;
};

// A scripted engine: photos by file name, computations recorded, each kind of
// computation held back by its own gate. Shared with the pool threads, so everything
// mutable sits behind the mutex or is atomic.
class FakeEngine {
public:
    struct Photo {
        int thumbnailWidth;
        int thumbnailHeight;
        std::optional<std::pair<int, int>> fullSize;  // nothing: no full-resolution decode
        std::optional<Damage> damage = std::nullopt;  // what the decoder found wrong with the file
    };

    FakeEngine();

    // Any file name not added is a photo with a 6000 x 4000 full-resolution source.
    void addPhoto(const std::string& fileName, Photo photo);
    void addUnreadable(const std::string& fileName);

    GrelEngine engine();

    // Holds back the reading of every file, or, when loadGateFile names one, of that file only.
    Gate loadGate;
    std::string loadGateFile;  // set before the loads
    Gate previewGate, regionGate, autoGate, exportGate;
    std::atomic<int> previewsStarted{0}, regionsStarted{0}, exportsStarted{0}, exportsFinished{0};
    std::optional<std::pair<double, double>> autoResult{std::pair{0.1, 0.9}};  // set before the call
    std::function<void()> exportFailure;  // throws the failure; empty: success

    std::vector<PreviewCall> previewCalls() const;
    std::vector<RegionCall> regionCalls() const;
    std::vector<ExportCall> exportCalls() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A save panel that plays a script when run.
class ScriptedPanel : public SavePanel {
public:
    QString nameFieldStringValue() const override { return name; }
    void setNameFieldStringValue(const QString& value) override { name = value; }
    void setAllowedContentType(FileType type) override { allowedTypes = {type}; }
    void setAccessory(FormatAccessory value) override
    {
        accessory = std::move(value);
        selected = 0;
    }
    int indexOfSelectedFormat() const override { return selected; }
    void setSixteenBitsEnabled(bool enabled) override
    {
        sixteenBitsEnabled = enabled;
        if (!enabled)
            checked.bitsPerComponent = 8;
    }
    ExportOptions checkedOptions() const override { return checked; }
    void selectFormat(int index) override { selected = index; }
    bool runModal() override { return script ? script(*this) : false; }
    std::optional<std::filesystem::path> url() const override { return location; }

    // What the user does: picks an entry of the format choice.
    void choose(int index)
    {
        selected = index;
        accessory.changed();
    }
    // ... types a name and confirms it.
    void confirmName(const QString& typed)
    {
        name = typed;
        accessory.confirming();
    }

    QString name;
    std::vector<FileType> allowedTypes;
    FormatAccessory accessory;
    int selected = -1;
    bool sixteenBitsEnabled = true;
    ExportOptions checked;  // what the user ticks in the storage boxes
    std::optional<std::filesystem::path> location;
    std::function<bool(ScriptedPanel&)> script;
};

}  // namespace grel::test

#include <gtest/gtest.h>

#include "model/GrelModel.h"

namespace grel::test {

// Starts a load and waits until its result has been applied (the photo or the message).
bool loadAndWait(GrelModel& model, const std::filesystem::path& file);

// A model on the scripted engine. Tear-down opens every gate and waits for the pool,
// so no computation outlives the test.
class ModelTest : public testing::Test {
protected:
    void TearDown() override;

    std::unique_ptr<GrelModel> makeModel(SavePanelFactory savePanels = {});
    // Loads and waits until the photo's first preview is published.
    void loadAndShow(GrelModel& model, const std::filesystem::path& file);
    // Waits until `count` preview computations have run and the last one's image is shown.
    void waitForPublishedPreview(GrelModel& model, std::size_t count);
    // The worked viewport: a 1032 x 832-point area on a density-2 screen.
    void setWorkedViewport(GrelModel& model);
    // Waits until no region render is in flight any more.
    void waitForRegionIdle(GrelModel& model);

    FakeEngine fake;
    std::unique_ptr<GrelModel> model = makeModel();
};

}  // namespace grel::test

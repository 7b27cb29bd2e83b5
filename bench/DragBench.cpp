// The preview as the hand feels it: a real main window (offscreen platform) with the
// 6000 x 3750 photo, its Midtones slider dragged by a mouse that reports a move every
// 8 ms for one second. Reports how many new previews reached the screen during the drag
// and the time from each move to the first painted preview whose record includes it.
//
// Usage: VIPS_CONCURRENCY=2 taskset -c 0,1 build/bin/grelworks-drag-bench [runs]
// (runs per record, default 3; the figures are medians over all moves of all runs).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTimer>

#include "BenchPhotos.h"
#include "model/GrelModel.h"
#include "render/Vips.h"
#include "ui/ContentView.h"
#include "ui/MainWindow.h"
#include "ui/PreviewArea.h"

namespace grel {
namespace {

constexpr int moveIntervalMilliseconds = 8;
constexpr int dragMilliseconds = 1000;

// Which record each preview bitmap was rendered from, filled on the pool threads.
class RenderedRecords {
public:
    void note(const RenderResult& result, double midtones)
    {
        const std::lock_guard hold(lock_);
        midtones_[result.image.shared().get()] = midtones;
    }
    std::optional<double> midtonesOf(const BitmapImage& image) const
    {
        const std::lock_guard hold(lock_);
        const auto found = midtones_.find(image.shared().get());
        return found == midtones_.end() ? std::nullopt : std::optional(found->second);
    }

private:
    mutable std::mutex lock_;
    std::map<const void*, double> midtones_;
};

// Notes the time at which each new preview bitmap has been painted.
class PaintWatch : public QObject {
public:
    PaintWatch(PreviewArea* area, GrelModel& model, const RenderedRecords& records, const QElapsedTimer& clock)
        : area_(area), model_(model), records_(records), clock_(clock)
    {
        area->installEventFilter(this);
    }

    // A bitmap's address is its identity only while it lives: the record is looked up
    // while it is on screen.
    struct Shown {
        const void* bitmap;
        double milliseconds;
        double midtones;
    };
    std::vector<Shown> shown;
    qint64 paintNanoseconds = 0;
    int paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != area_ || event->type() != QEvent::Paint)
            return false;
        QElapsedTimer paintClock;
        paintClock.start();
        static_cast<QObject*>(area_)->event(event);  // paint first, then take the time
        paintNanoseconds += paintClock.nsecsElapsed();
        ++paints;
        const auto& preview = model_.previewImage();
        if (preview && (shown.empty() || shown.back().bitmap != preview->shared().get()))
            shown.push_back({preview->shared().get(), double(clock_.nsecsElapsed()) / 1e6,
                             records_.midtonesOf(*preview).value_or(-99)});
        return true;
    }

private:
    PreviewArea* area_;
    GrelModel& model_;
    const RenderedRecords& records_;
    const QElapsedTimer& clock_;
};

// Runs the event loop, asleep between events as the application's own loop is, until
// `done` holds.
bool waitUntil(const std::function<bool()>& done, int milliseconds = 20000)
{
    QEventLoop loop;
    QTimer check;
    check.setInterval(2);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(milliseconds, &loop, [&] { loop.exit(1); });
    check.start();
    return done() || loop.exec() == 0;
}

QPoint handleCentre(QSlider* slider)
{
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.orientation = slider->orientation();
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    option.sliderPosition = slider->sliderPosition();
    option.sliderValue = slider->value();
    return slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider).center();
}

struct DragFigures {
    int moves = 0;
    int framesDuringDrag = 0;
    std::vector<double> latencies;  // one per move, milliseconds
    double lastRecordAfterRelease = 0;
    double paintMilliseconds = 0;  // the preview area's mean paint time
};

// One drag of the Midtones slider from its left end, one pixel to the right per move.
DragFigures drag(MainWindow& window, RenderedRecords& records, const Adjustments& look)
{
    GrelModel& model = window.content()->model();
    Adjustments start = look;
    start.midtones = -1;
    model.setAdjustments(start);
    waitUntil([&] {
        const auto& preview = model.previewImage();
        const auto midtones = preview ? records.midtonesOf(*preview) : std::nullopt;
        return midtones && *midtones == -1;
    });
    waitUntil([] { return false; }, 200);

    auto* slider = window.findChild<QSlider*>(QStringLiteral("midtones"));
    QElapsedTimer clock;
    clock.start();
    PaintWatch watch(window.content()->previewArea(), model, records, clock);
    struct Move {
        double milliseconds;
        double midtones;
    };
    std::vector<Move> moves;
    QPoint pointer = handleCentre(slider);
    QTest::mousePress(slider, Qt::LeftButton, {}, pointer);
    QTimer hand;
    hand.setTimerType(Qt::PreciseTimer);
    hand.setInterval(moveIntervalMilliseconds);
    bool released = false;
    QObject::connect(&hand, &QTimer::timeout, [&] {
        if (clock.elapsed() >= dragMilliseconds) {
            hand.stop();
            QTest::mouseRelease(slider, Qt::LeftButton, {}, pointer);
            released = true;
            return;
        }
        pointer.rx() += 1;
        QTest::mouseMove(slider, pointer);
        moves.push_back({double(clock.nsecsElapsed()) / 1e6, model.adjustments().midtones});
    });
    hand.start();
    waitUntil([&] { return released; });
    const double releasedAt = double(clock.nsecsElapsed()) / 1e6;
    const double lastMidtones = model.adjustments().midtones;
    waitUntil([&] {
        const auto& preview = model.previewImage();
        return !watch.shown.empty() && preview && watch.shown.back().bitmap == preview->shared().get() &&
               watch.shown.back().midtones == lastMidtones;
    });
    waitUntil([] { return false; }, 100);

    DragFigures figures;
    figures.moves = int(moves.size());
    figures.paintMilliseconds = double(watch.paintNanoseconds) / 1e6 / std::max(1, watch.paints);
    // Frames painted between the first move and the release; the picture of the start
    // position does not count.
    for (const auto& frame : watch.shown) {
        if (!moves.empty() && frame.milliseconds > moves.front().milliseconds && frame.milliseconds <= releasedAt)
            ++figures.framesDuringDrag;
    }
    std::vector<std::pair<double, double>> frames;
    for (const auto& frame : watch.shown)
        frames.push_back({frame.milliseconds, frame.midtones});
    for (const Move& move : moves) {
        // The slider moves rightwards: a record includes the move when its value is at
        // least the move's.
        const auto first = std::find_if(frames.begin(), frames.end(), [&](const auto& f) {
            return f.first >= move.milliseconds && f.second >= move.midtones;
        });
        if (first != frames.end())
            figures.latencies.push_back(first->first - move.milliseconds);
    }
    for (const auto& frame : frames)
        if (frame.second == lastMidtones) {
            figures.lastRecordAfterRelease = frame.first - releasedAt;
            break;
        }
    return figures;
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(fraction * double(values.size())))];
}

}  // namespace
}  // namespace grel

int main(int argc, char** argv)
{
    using namespace grel;
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ensureVipsStarted();
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    RenderedRecords records;
    GrelEngine engine = GrelEngine::standard();
    engine.renderPreview = [&records, render = engine.renderPreview](const Image& source,
                                                                      const Adjustments& adjustments) {
        auto result = render(source, adjustments);
        if (result)
            records.note(*result, adjustments.midtones);
        return result;
    };
    MainWindow window(engine);
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    window.resize(1400, 900);
    window.show();
    GrelModel& model = window.content()->model();
    model.loadImage(largePhoto());
    if (!QTest::qWaitFor([&] { return !model.isLoading(); }, 60000) || !model.previewSource()) {
        std::fprintf(stderr, "could not load %s\n", largePhoto().c_str());
        return 1;
    }
    std::printf("drag of Midtones, a move every %d ms for %d ms, %d runs per record, preview %dx%d in a %dx%d area\n",
                moveIntervalMilliseconds, dragMilliseconds, runs, int(model.previewSource()->extent().width),
                int(model.previewSource()->extent().height), window.content()->previewArea()->width(),
                window.content()->previewArea()->height());
    std::printf("%-12s %6s %11s %12s %12s %12s %19s %11s\n", "record", "moves", "previews/s", "latency p50",
                "latency p90", "latency max", "last after release", "paint");
    const std::pair<const char*, Adjustments> looks[] = {{"default", Adjustments{}}, {"full chain", fullChain()}};
    for (const auto& [name, look] : looks) {
        std::vector<double> latencies, rates, lasts, paints;
        int moves = 0;
        for (int run = 0; run < runs; ++run) {
            const DragFigures figures = drag(window, records, look);
            moves += figures.moves;
            latencies.insert(latencies.end(), figures.latencies.begin(), figures.latencies.end());
            rates.push_back(figures.framesDuringDrag * 1000.0 / dragMilliseconds);
            lasts.push_back(figures.lastRecordAfterRelease);
            paints.push_back(figures.paintMilliseconds);
        }
        std::printf("%-12s %6d %11.0f %9.1f ms %9.1f ms %9.1f ms %16.1f ms %8.1f ms\n", name, moves / runs,
                    percentile(rates, 0.5), percentile(latencies, 0.5), percentile(latencies, 0.9),
                    percentile(latencies, 1.0), percentile(lasts, 0.5), percentile(paints, 0.5));
    }
    return 0;
}

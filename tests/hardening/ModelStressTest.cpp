// libvips before Qt: GLib uses "signals" as a name.
#include <vips/vips8>

#include <random>

#include <QCoreApplication>
#include <QThreadPool>
#include <gtest/gtest.h>

#include "HardeningSupport.h"
#include "model/ChangeHooks.h"
#include "render/Loading.h"

namespace grel::hardening {
namespace {

using test::processEventsFor;
using test::processEventsUntil;

// Sanitized builds run a fifth of the storm: the same interleavings, fewer of them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int stormLength = 200;
#else
constexpr int stormLength = 1000;
#endif

// Runs the event loop until the model has nothing left to do: no job on the pool, no
// region in flight, no export, and nothing published for a while (the 15 ms wait of a
// preview render is far shorter).
bool settle(GrelModel& model)
{
    return processEventsUntil([&] {
        const std::optional<BitmapImage> before = model.previewImage();
        processEventsFor(100);
        return QThreadPool::globalInstance()->activeThreadCount() == 0 && !model.regionRenderInFlight() &&
               !model.isExporting() && model.previewImage() == before;
    });
}

std::vector<std::uint8_t> pngPixels(const fs::path& file)
{
    return testing::bytesOf(testing::decoded(file));
}

// One window's model under a user in a hurry: a thousand slider moves, zooms and pans
// on the real engine while Auto and an export run, with the event loop turning between
// them as it would between input events.
TEST(ModelStress, TheLastPreviewIsTheLastRecordsAndTheExportTheConfirmedOne)
{
    testing::TemporaryFolder folder;
    const fs::path photo = folder / "photo.png";
    testing::gradient(1200, 800).pngsave(photo.c_str());
    const fs::path exported = folder / "exported.png";

    GrelModel model;
    GrelChangeHooks hooks(&model);
    model.setViewportSize({300, 200});
    model.setDisplayScale(2);
    ASSERT_TRUE(loadAndWaitForPreview(model, photo));
    ASSERT_TRUE(model.isZoomable());

    std::mt19937_64 random(4242);
    auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
    std::optional<Adjustments> confirmed;
    for (int step = 0; step < stormLength; ++step) {
        if (step == stormLength / 10) {
            model.setSavePanelFactory(confirmingPanels(exported, 1));
            confirmed = model.adjustments();
            model.startExport();
            ASSERT_TRUE(model.isExporting());
        }
        if (step == stormLength / 10 + 1)
            model.applyAutoLevels();
        switch (std::uniform_int_distribution<int>(0, 9)(random)) {
        case 0:
            model.scrollZoom(uniform(-0.3, 0.3), uniform(-150, 150), uniform(-100, 100));
            break;
        case 1:
            model.setZoomLevel(uniform(0, 1));
            break;
        case 2:
            model.beginPan();
            for (int drag = 1; drag <= 5; ++drag)
                model.panBy(drag * uniform(-20, 20), drag * uniform(-20, 20));
            model.endPan();
            break;
        default: {
            const AdjustmentField& field = adjustmentFields[random() % adjustmentFields.size()];
            Adjustments record = model.adjustments();
            record.*field.member = uniform(field.minimum, field.maximum);
            model.setAdjustments(record);
        }
        }
        // Input events arrive a few milliseconds apart; now and then the loop runs dry.
        if (step % 7 == 0)
            QCoreApplication::processEvents();
        if (step % 97 == 0)
            processEventsFor(20);
    }
    ASSERT_TRUE(settle(model)) << "the model never came to rest";

    const std::optional<RenderResult> direct = Renderer::renderPreview(*model.previewSource(), model.adjustments());
    ASSERT_TRUE(direct && model.previewImage());
    EXPECT_EQ(model.previewImage()->bitmap().pixels, direct->image.bitmap().pixels);
    EXPECT_EQ(model.histogram(), direct->histogram);

    if (model.regionImage()) {
        const std::optional<RegionRequest> request = model.visibleRegion();
        ASSERT_TRUE(request);
        const std::optional<BitmapImage> region =
            renderRegion(*model.fullSource(), model.adjustments(), request->rect, model.effectiveScale());
        ASSERT_TRUE(region);
        EXPECT_EQ(model.regionImage()->bitmap().pixels, region->bitmap().pixels);
    }

    EXPECT_FALSE(model.errorMessage());
    ASSERT_TRUE(confirmed);
    const fs::path reference = folder / "reference.png";
    Renderer::exportImage(photo, *confirmed, reference, FileType::png);
    EXPECT_EQ(pngPixels(exported), pngPixels(reference));
    EXPECT_NE(model.adjustments(), *confirmed);
}

// A window minimised to nothing, a screen scale not yet known, a wheel spun hard: the
// view's numbers at their limits still give a magnified view or none, never a crash.
TEST(ModelStress, ZoomAndPanAtTheLimitsOfTheView)
{
    testing::TemporaryFolder folder;
    const fs::path photo = folder / "photo.png";
    testing::gradient(1200, 800).pngsave(photo.c_str());
    GrelModel model;
    GrelChangeHooks hooks(&model);
    ASSERT_TRUE(loadAndWaitForPreview(model, photo));
    const Size viewports[] = {{0, 0}, {1, 1}, {0, 500}, {5000, 0}, {100000, 100000}, {300, 200}};
    const double scales[] = {1, 0.25, 3, 1e-9};
    for (const Size viewport : viewports) {
        for (const double scale : scales) {
            SCOPED_TRACE(std::to_string(viewport.width) + " x " + std::to_string(viewport.height) + " at " +
                         std::to_string(scale));
            model.setViewportSize(viewport);
            model.setDisplayScale(scale);
            model.setZoomLevel(1);
            model.scrollZoom(-1e6, 1e9, -1e9);
            model.scrollZoom(1e6, -1e9, 1e9);
            model.beginPan();
            model.panBy(1e12, -1e12);
            model.panBy(-1e-12, 1e-12);
            model.endPan();
            ASSERT_TRUE(settle(model));
            if (model.regionImage()) {
                EXPECT_GE(model.regionImage()->width(), 1);
                EXPECT_GE(model.regionImage()->height(), 1);
            }
            model.zoomToFit();
        }
    }
    ASSERT_TRUE(settle(model));
    EXPECT_FALSE(model.regionImage());
}

}  // namespace
}  // namespace grel::hardening

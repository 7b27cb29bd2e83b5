// Bytes as a photo file, taken along every road the app and the converter take: the
// preview source and its render with a busy record, Auto, the full-resolution source
// and a region of the magnified view, and an export to each format.
#include <vips/vips8>

#include "FuzzSupport.h"
#include "model/GrelEngine.h"
#include "record/Presets.h"
#include "render/Export.h"
#include "render/Loading.h"
#include "render/Renderer.h"
#include "render/Vips.h"

namespace {

using namespace grel;

// Every step of the chain at work: a film's look (mixer, levels, tones, clarity, grain)
// with a vignette and HDR compression.
Adjustments busyRecord()
{
    Adjustments a;
    a.vignette = 0.4;
    a.hdrAmount = 0.3;
    return mergedFilmLook(a, *findFilmSimulation("Kodak Tri-X 400"));
}

// Under the fuzzer's instrumentation every road below costs about half a millisecond of
// processor time a pixel, and a few hundred bytes of LZW or deflate can declare millions
// of black pixels: such a picture takes minutes and ends the run as a timeout while
// proving nothing a small one does not. A preview beyond this budget is only made, and
// a picture beyond it only opened and previewed (the preview is at most 1600 pixels
// long, so that a large JPEG's preview by the engine's own decoder is still rendered).
// Each row costs the blurs as much as some 30 pixels (a 48 x 8000 strip takes half as
// long again as a square of the same pixels), hence the rows' share.
constexpr double workBudget = 1 << 16;

bool withinWorkBudget(const Rect& extent)
{
    return extent.width * extent.height + 32 * extent.height <= workBudget;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ensureVipsStarted();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    grel::fuzz::endBeforeThreadIdsComeRound();
    const std::filesystem::path file = fuzz::writtenFile("photo", data, size);
    const Adjustments record = busyRecord();

    const std::optional<Image> preview = Renderer::loadThumbnail(file, Renderer::previewMaxPixelSize);
    if (preview && withinWorkBudget(preview->extent())) {
        Renderer::renderPreview(*preview, record);
        Renderer::autoLevels(*preview, record, Renderer::autoClipFraction);
    }
    const std::optional<Image> full = Renderer::loadFullSource(file);
    if (full && !withinWorkBudget(full->extent()))
        return 0;
    if (full) {
        // The middle of the photo, as the magnified view asks for it (bottom-up), at
        // 1:1 and reduced.
        const Rect extent = full->extent();
        const Rect middle{extent.width / 4, extent.height / 4, extent.width / 2, extent.height / 2};
        renderRegion(*full, record, middle, 1.0);
        renderRegion(*full, record, middle, 0.3);
    }
    for (const FileType type : {FileType::jpeg, FileType::png, FileType::tiff}) {
        try {
            Renderer::exportImage(file, record, fuzz::scratchFolder() / "out", type);
        } catch (const ExportError&) {
        } catch (const WriteError&) {
        }
    }
    return 0;
}

// The in-process speed figures: previews at slider rate, the 1:1 region of a large
// photo, opening a photo. Times in milliseconds; run with VIPS_CONCURRENCY=2 for the
// two-thread figures.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <vips/vips8>

#include "record/Presets.h"
#include "render/Loading.h"
#include "render/Renderer.h"
#include "render/Vips.h"

namespace grel {
namespace {

namespace fs = std::filesystem;

// The folder with the benchmark photos: GREL_BENCH_PHOTOS when set, else the build
// folder's, made by bench/photos on first use.
fs::path photoFolder()
{
    static const fs::path folder = [] {
        if (const char* given = std::getenv("GREL_BENCH_PHOTOS"))
            return fs::path(given);
        const fs::path built = GREL_BENCH_PHOTOS_FOLDER;
        if (!fs::exists(built / "path-6000x3750.jpg") || !fs::exists(built / "path-1600x1000.jpg")) {
            const std::string command =
                std::string("'") + GREL_BENCH_PHOTOS_SCRIPT + "' '" + built.string() + "' >/dev/null";
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "could not make the benchmark photos with %s\n", GREL_BENCH_PHOTOS_SCRIPT);
                std::exit(1);
            }
        }
        return built;
    }();
    return folder;
}

const fs::path& largePhoto()
{
    static const fs::path p = photoFolder() / "path-6000x3750.jpg";
    return p;
}
const fs::path& previewPhoto()
{
    static const fs::path p = photoFolder() / "path-1600x1000.jpg";
    return p;
}

// A photo decoded into memory.
Image decoded(const fs::path& file)
{
    ensureVipsStarted();
    return Image::fromVips(vips::VImage::new_from_file(file.c_str()).copy_memory());
}

// Film "Kodak Tri-X 400" with hdrAmount 0.5, vignette 0.4 and fade 0.1: every step acts.
Adjustments fullChain()
{
    Adjustments a;
    a.hdrAmount = 0.5;
    a.vignette = 0.4;
    a = mergedFilmLook(a, *findFilmSimulation("Kodak Tri-X 400"));
    a.fade = 0.1;
    return a;
}

void previewWith(benchmark::State& state, const Adjustments& adjustments)
{
    const Image source = decoded(previewPhoto());
    for (auto _ : state) {
        auto result = Renderer::renderPreview(source, adjustments);
        if (!result)
            state.SkipWithError("renderPreview gave nothing");
        benchmark::DoNotOptimize(result);
    }
}

void BM_PreviewFullChain(benchmark::State& state) { previewWith(state, fullChain()); }
void BM_PreviewDefault(benchmark::State& state) { previewWith(state, Adjustments{}); }

// The magnified view at 1:1: a 3302 x 2662 region in the middle of the 6000 x 3750
// photo, the full-resolution source already decoded, the way the editing model asks.
void BM_RegionOneToOne(benchmark::State& state)
{
    const Image source = decoded(largePhoto());
    const Adjustments a = fullChain();
    const Rect rect{(6000 - 3302) / 2, (3750 - 2662) / 2, 3302, 2662};
    for (auto _ : state) {
        const Image region = Renderer::applyAdjustments(source, a).cropped(rect).translated(-rect.x, -rect.y);
        auto bitmap = Renderer::renderBitmap(region);
        if (!bitmap)
            state.SkipWithError("renderBitmap gave nothing");
        auto image = Renderer::makeImage(std::move(*bitmap));
        benchmark::DoNotOptimize(image);
    }
}

// Opening a photo: the preview source of the 6000 x 3750 JPEG.
void BM_LoadThumbnail(benchmark::State& state)
{
    const fs::path file = largePhoto();
    for (auto _ : state) {
        auto image = Renderer::loadThumbnail(file, Renderer::previewMaxPixelSize);
        if (!image)
            state.SkipWithError("loadThumbnail gave nothing");
        benchmark::DoNotOptimize(image);
    }
}

BENCHMARK(BM_PreviewFullChain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreviewDefault)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RegionOneToOne)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace grel

BENCHMARK_MAIN();

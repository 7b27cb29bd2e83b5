// The in-process speed figures: previews at slider rate, the 1:1 region of a large
// photo, opening a photo. Times in milliseconds; run with VIPS_CONCURRENCY=2 for the
// two-thread figures.

#include <csetjmp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <libheif/heif.h>
#include <vips/vips8>

#include "BenchPhotos.h"
#include "render/Export.h"
#include "render/JpegEntropy.h"
#include "render/JpegPixels.h"
#include "render/Loading.h"
#include "render/Renderer.h"
#include "render/ThreadPool.h"
#include "render/Vips.h"
#include "tests/files/LibjpegCoefficients.h"

namespace grel {
namespace {

namespace fs = std::filesystem;

// A photo decoded into memory.
Image decoded(const fs::path& file)
{
    ensureVipsStarted();
    // The app's own setting (ui/main.cpp): without it the C library maps every block
    // above 128 KB afresh, and each region render would take some 7 700 page faults on
    // the reduced copy's buffers that the app never takes.
    Renderer::keepLargeBlocksReturnable();
    return Image::fromVips(vips::VImage::new_from_file(file.c_str()).copy_memory());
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

// The full chain's conversion built and dropped, rendering nothing: the set-up that each
// preview does on one thread before its render starts.
void BM_ConversionSetUp(benchmark::State& state)
{
    const Image source = decoded(previewPhoto());
    const Adjustments adjustments = fullChain();
    for (auto _ : state)
        benchmark::DoNotOptimize(Renderer::applyAdjustments(source, adjustments));
}

// `rect` of a conversion rendered as the magnified view shows it.
void renderMagnified(benchmark::State& state, const Image& converted, const Rect& rect)
{
    auto bitmap = Renderer::renderBitmap(converted.cropped(rect).translated(-rect.x, -rect.y));
    if (!bitmap)
        state.SkipWithError("renderBitmap gave nothing");
    auto image = Renderer::makeImage(std::move(*bitmap));
    benchmark::DoNotOptimize(image);
}

// The magnified view at 1:1: a 3302 x 2662 region in the middle of the 6000 x 3750
// photo, the full-resolution source already decoded, the way the editing model asks.
void BM_RegionOneToOne(benchmark::State& state)
{
    const Image source = decoded(largePhoto());
    const Adjustments a = fullChain();
    const Rect rect{(6000 - 3302) / 2, (3750 - 2662) / 2, 3302, 2662};
    for (auto _ : state)
        renderMagnified(state, Renderer::applyAdjustments(source, a), rect);
}

// A pan at 1:1: the region moved by 64 pixels with the same record, whose conversion the
// engine keeps from one region to the next.
void BM_RegionPan(benchmark::State& state)
{
    const Image source = decoded(largePhoto());
    const Image converted = Renderer::applyAdjustments(source, fullChain());
    int step = 0;
    for (auto _ : state)
        renderMagnified(state, converted, {(6000 - 3302) / 2 + 64.0 * (step++ % 8), (3750 - 2662) / 2, 3302, 2662});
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

// Opening a photo as a phone stores it: the preview source of the 6000 x 4000 HEIC, a
// grid of 512-pixel tiles.
void BM_LoadThumbnailHeic(benchmark::State& state)
{
    const fs::path file = heicPhoto();
    for (auto _ : state) {
        auto image = Renderer::loadThumbnail(file, Renderer::previewMaxPixelSize);
        if (!image)
            state.SkipWithError("loadThumbnail gave nothing");
        benchmark::DoNotOptimize(image);
    }
}

// What the HEIC's open is measured against: libheif decoding it alone into RGB, from the
// file's first byte, its tiles on as many threads as the machine has.
void BM_HeifDecode(benchmark::State& state)
{
    const fs::path file = heicPhoto();
    for (auto _ : state) {
        std::unique_ptr<heif_context, void (*)(heif_context*)> context(heif_context_alloc(), heif_context_free);
        heif_context_set_max_decoding_threads(context.get(), int(std::thread::hardware_concurrency()));
        heif_image_handle* handle = nullptr;
        heif_image* image = nullptr;
        if (heif_context_read_from_file(context.get(), file.c_str(), nullptr).code != heif_error_Ok ||
            heif_context_get_primary_image_handle(context.get(), &handle).code != heif_error_Ok ||
            heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code !=
                heif_error_Ok)
            state.SkipWithError("libheif could not decode the photo");
        benchmark::DoNotOptimize(image);
        if (image)
            heif_image_release(image);
        if (handle)
            heif_image_handle_release(handle);
    }
}

std::vector<std::uint8_t> fileBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The 6000 x 3750 JPEG's coefficients as a thumbnail needs them (each block folded onto
// 4 x 4 frequencies) by the engine's own entropy decoder on state.range(0) threads, from the file's
// bytes in memory.
void BM_JpegCoefficients(benchmark::State& state)
{
    const std::vector<std::uint8_t> bytes = fileBytes(largePhoto());
    Renderer::keepLargeBlocksReturnable();  // as the app maps large blocks
    for (auto _ : state) {
        auto coefficients = detail::decodeJpegCoefficients(bytes, 4, int(state.range(0)));
        if (!coefficients)
            state.SkipWithError("decodeJpegCoefficients gave nothing");
        benchmark::DoNotOptimize(coefficients);
    }
}

// What it is measured against: libjpeg's jpeg_read_coefficients of the same bytes, its
// entropy decoding on one thread.
void BM_LibjpegCoefficients(benchmark::State& state)
{
    const std::vector<std::uint8_t> bytes = fileBytes(largePhoto());
    Renderer::keepLargeBlocksReturnable();
    for (auto _ : state) {
        jpeg_decompress_struct info{};
        testing::libjpeg_detail::ErrorJump error{};
        testing::libjpeg_detail::jumpOnErrors(info, error);
        if (setjmp(error.jump) == 0) {
            jpeg_create_decompress(&info);
            jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
            jpeg_read_header(&info, TRUE);
            benchmark::DoNotOptimize(jpeg_read_coefficients(&info));
        } else {
            state.SkipWithError("libjpeg failed on the photo");
        }
        jpeg_destroy_decompress(&info);
    }
}

// A JPEG copy of the 6000 x 3750 photo, `name` in the photo folder, saved by libvips at
// quality 92 from `picture` (the photo's pixels) on first use.
fs::path jpegCopy(const char* name, vips::VImage (*picture)(const vips::VImage&), bool chromaHalved)
{
    const fs::path file = photoFolder() / name;
    if (!fs::exists(file)) {
        ensureVipsStarted();
        const fs::path made = file.string() + ".tmp.jpg";
        picture(vips::VImage::new_from_file(largePhoto().c_str()))
            .jpegsave(made.c_str(), vips::VImage::option()->set("Q", 92)->set(
                                        "subsample_mode", chromaHalved ? VIPS_FOREIGN_SUBSAMPLE_ON
                                                                       : VIPS_FOREIGN_SUBSAMPLE_AUTO));
        fs::rename(made, file);
    }
    return file;
}

// The photo as cameras store theirs, its chroma halved both ways (4:2:0).
const fs::path& chromaHalvedPhoto()
{
    static const fs::path p =
        jpegCopy("path-6000x3750-420.jpg", [](const vips::VImage& photo) { return photo; }, true);
    return p;
}

// The photo in grey, as the app exports a conversion.
const fs::path& greyPhoto()
{
    static const fs::path p = jpegCopy(
        "path-6000x3750-grey.jpg", [](const vips::VImage& photo) { return photo.colourspace(VIPS_INTERPRETATION_B_W); },
        false);
    return p;
}

// The coefficients (libjpeg's) of the 6000 x 3750 JPEG (photo 0), its 4:2:0 copy (1) or
// its grey one (2), `kept` frequencies a side kept: at 4 what loadThumbnail reduces to
// 3000 x 1875 on its way to 1600 x 1000.
const detail::JpegCoefficients& largePhotoCoefficients(int photo = 0, int kept = 4)
{
    static std::map<std::pair<int, int>, detail::JpegCoefficients> read;
    auto at = read.find({photo, kept});
    if (at == read.end())
        at = read.emplace(std::pair{photo, kept},
                          *testing::libjpegCoefficients(photo == 2   ? greyPhoto()
                                                        : photo == 1 ? chromaHalvedPhoto()
                                                                     : largePhoto(),
                                                        kept))
                 .first;
    return at->second;
}

// The photo reduced from them, on the engine's threads: state.range(0) the photo,
// state.range(1) frequencies kept.
void BM_JpegPixels(benchmark::State& state)
{
    const detail::JpegCoefficients& coefficients = largePhotoCoefficients(int(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        auto pixels = detail::reducedJpegPixels(coefficients, detail::renderThreadCount());
        if (!pixels)
            state.SkipWithError("reducedJpegPixels gave nothing");
        benchmark::DoNotOptimize(pixels);
    }
}

// 3000 x 1875 to 1600 x 1000 by the engine's resampling, on its threads ...
void BM_Resample(benchmark::State& state)
{
    static const detail::InterleavedBytes reduced = *detail::reducedJpegPixels(largePhotoCoefficients(), 1);
    for (auto _ : state) {
        auto pixels = detail::resampledPixels(reduced.bytes.data(), reduced.width, reduced.height, reduced.bands,
                                              detail::ResampledSize::toSize(reduced.width, reduced.height, 1600, 1000),
                                              detail::renderThreadCount());
        benchmark::DoNotOptimize(pixels);
    }
}

// Both steps in one pass, the reduced picture never whole in memory: 4:4:4, 4:2:0 or grey
// (state.range(0) 0, 1, 2), kept 4, to 1600 x 1000.
void BM_JpegPixelsResampled(benchmark::State& state)
{
    const detail::JpegCoefficients& coefficients = largePhotoCoefficients(int(state.range(0)), 4);
    PixelBytes out(std::size_t(1600) * 1000 * coefficients.components.size());
    for (auto _ : state) {
        if (!detail::reducedAndResampledJpegPixelsInto(coefficients, 3000, 1875,
                                                       detail::ResampledSize::toSize(3000, 1875, 1600, 1000),
                                                       out.data(), detail::renderThreadCount()))
            state.SkipWithError("reducedAndResampledJpegPixelsInto refused the photo");
        benchmark::DoNotOptimize(out.data());
    }
}

// ... and by libvips's thumbnail_image, which reduces the same way, on its own.
void BM_VipsThumbnailImage(benchmark::State& state)
{
    ensureVipsStarted();
    static const detail::InterleavedBytes reduced = *detail::reducedJpegPixels(largePhotoCoefficients(), 1);
    const vips::VImage picture = vips::VImage::new_from_memory(const_cast<unsigned char*>(reduced.bytes.data()),
                                                               reduced.bytes.size(), reduced.width, reduced.height,
                                                               reduced.bands, VIPS_FORMAT_UCHAR);
    for (auto _ : state) {
        std::size_t size = 0;
        void* pixels = picture.thumbnail_image(1600).write_to_memory(&size);
        benchmark::DoNotOptimize(pixels);
        g_free(pixels);
    }
}

BENCHMARK(BM_PreviewFullChain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreviewDefault)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConversionSetUp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RegionOneToOne)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RegionPan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadThumbnailHeic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeifDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegCoefficients)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibjpegCoefficients)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegPixels)
    ->ArgNames({"photo", "kept"})
    ->Args({0, 4})
    ->Args({1, 4})
    ->Args({0, 8})
    ->Args({1, 8})
    ->Args({0, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_JpegPixelsResampled)->ArgName("photo")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Resample)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VipsThumbnailImage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace grel

BENCHMARK_MAIN();

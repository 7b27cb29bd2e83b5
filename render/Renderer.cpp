#include "render/Renderer.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "render/ConversionNode.h"
#include "render/Nodes.h"
#include "render/ThreadPool.h"

namespace grel::Renderer {

namespace {

// The largest bitmap renderBitmap allocates: 2^30 pixels (4 GiB).
constexpr double maximumPixels = double(1 << 30);

void poolFor(int count, const std::function<void(int)>& body) { detail::parallelFor(count, body); }

// Adds the red bytes of n RGBA pixels to `counts`. Four sets of counters in turn, so
// that runs of equal pixels (flat skies, clipped blacks) do not wait on one counter.
// Two pixels a load, their red bytes taken by shifts: a load per byte as well as the
// counter's load and store took a third longer (on an EPYC without AVX-512). Eight
// pixels a step: at four, the loop's own test and count were a quarter of its
// instructions, and the count of a preview's bitmap took 2 to 7 % longer.
void countRedBytes(const std::uint8_t* p, std::size_t n, LuminanceCounts& counts)
{
    std::array<std::array<std::uint32_t, 256>, 4> partial{};
    // Pixels at and at + 1, the first's bytes the low half's.
    const auto twoPixels = [p](std::size_t at) {
        std::uint64_t pair;
        std::memcpy(&pair, p + 4 * at, 8);
        if constexpr (std::endian::native == std::endian::big)
            pair = __builtin_bswap64(pair);
        return pair;
    };
    std::size_t i = 0;
    // Each set counts at most a quarter of 2^32 pixels between flushes.
    constexpr std::size_t flushEvery = std::size_t(1) << 30;
    while (i < n) {
        const std::size_t end = std::min(n, i + flushEvery);
        for (; i + 8 <= end; i += 8) {
            const std::uint64_t first = twoPixels(i), second = twoPixels(i + 2), third = twoPixels(i + 4),
                                fourth = twoPixels(i + 6);
            ++partial[0][first & 0xFF];
            ++partial[1][(first >> 32) & 0xFF];
            ++partial[2][second & 0xFF];
            ++partial[3][(second >> 32) & 0xFF];
            ++partial[0][third & 0xFF];
            ++partial[1][(third >> 32) & 0xFF];
            ++partial[2][fourth & 0xFF];
            ++partial[3][(fourth >> 32) & 0xFF];
        }
        for (; i < end; ++i)
            ++partial[0][p[4 * i]];
        for (auto& set : partial) {
            for (int level = 0; level < 256; ++level)
                counts[level] += set[level];
            set.fill(0);
        }
    }
}

}  // namespace

Image applyAdjustments(const Image& image, const Adjustments& adjustments)
{
    if (image.isNull())
        return {};
    try {
        return Image(std::make_shared<detail::ConversionNode>(image.node(), adjustments));
    } catch (const std::bad_alloc&) {
        return image.translated(-image.extent().x, -image.extent().y);
    }
}

namespace {

// renderBitmap, with the luminance counts of the pixels made on the way when `counts`
// is given (each band counts its own rows while they are still in cache).
std::optional<RGBABitmap> renderCounting(const Image& image, LuminanceCounts* counts)
{
    if (image.isNull())
        return std::nullopt;
    const Rect e = image.extent();
    if (!(e.width >= 1) || !(e.height >= 1) || !(e.width * e.height <= maximumPixels) || !std::isfinite(e.x) ||
        !std::isfinite(e.y))
        return std::nullopt;
    const int w = static_cast<int>(e.width);
    const int h = static_cast<int>(e.height);
    const double x0 = std::floor(e.x);
    const double y0 = std::floor(e.y);
    if (std::abs(x0) > double(1 << 30) || std::abs(y0) > double(1 << 30))
        return std::nullopt;
    RGBABitmap bitmap;
    try {
        // Not zeroed: the bands below write every byte, or the render gives nothing.
        bitmap.pixels.resize(static_cast<std::size_t>(w) * h * 4);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    bitmap.width = w;
    bitmap.height = h;
    try {
        const auto& node = image.node();
        // A node of grey and alpha writes its grey into all three colour bytes.
        bitmap.grey = node->channels() == 2;
        node->prepare(poolFor, PixelRect{int(x0), int(y0), w, h});
        // Row bands, several per thread so that uneven bands even out: eight where the
        // bands share no work, so that a thread slow to start (a worker waking) or held
        // up leaves less of the picture to the others at the end (the default preview of
        // a 1600 x 1000 photo 1.09 -> 0.97 ms on two threads), and two where they do (at
        // eight, the margins of the full chain's chunks added a sixth to their work).
        const int threads = detail::renderThreadCount();
        const std::int64_t pixels = std::int64_t(w) * h;
        const int bandsPerThread = node->rectanglesShareWork() ? 2 : 8;
        const int bands = pixels < 65536 ? 1 : std::clamp(threads * bandsPerThread, 1, std::max(1, h / 16));
        const int rowsPerBand = (h + bands - 1) / bands;
        const int count = (h + rowsPerBand - 1) / rowsPerBand;
        const std::ptrdiff_t rowBytes = std::ptrdiff_t(w) * 4;
        std::atomic<bool> failed{false};
        std::vector<LuminanceCounts> bandCounts(counts ? count : 0);
        poolFor(count, [&](int band) {
            const int r0 = band * rowsPerBand;
            const int r1 = std::min(h, r0 + rowsPerBand);
            try {
                node->renderRGBA8({int(x0), int(y0) + r0, w, r1 - r0}, bitmap.pixels.data() + rowBytes * r0,
                                  rowBytes, AlphaMode::premultiplied);
                if (counts) {
                    bandCounts[band].fill(0);
                    countRedBytes(bitmap.pixels.data() + rowBytes * r0, std::size_t(r1 - r0) * w, bandCounts[band]);
                }
            } catch (...) {
                failed = true;
            }
        });
        if (failed)
            return std::nullopt;
        if (counts) {
            counts->fill(0);
            for (const LuminanceCounts& c : bandCounts)
                for (int i = 0; i < 256; ++i)
                    (*counts)[i] += c[i];
        }
    } catch (...) {
        return std::nullopt;
    }
    return bitmap;
}

}  // namespace

std::optional<RGBABitmap> renderBitmap(const Image& image) { return renderCounting(image, nullptr); }

std::optional<BitmapImage> makeImage(RGBABitmap bitmap)
{
    if (bitmap.width < 1 || bitmap.height < 1 ||
        bitmap.pixels.size() != static_cast<std::size_t>(bitmap.width) * bitmap.height * 4)
        return std::nullopt;
    return BitmapImage(std::make_shared<const RGBABitmap>(std::move(bitmap)));
}

LuminanceCounts luminanceCounts(const RGBABitmap& bitmap)
{
    LuminanceCounts counts{};
    const std::size_t n = std::min(bitmap.pixels.size() / 4, static_cast<std::size_t>(std::max(0, bitmap.width)) *
                                                                 static_cast<std::size_t>(std::max(0, bitmap.height)));
    countRedBytes(bitmap.pixels.data(), n, counts);
    return counts;
}

std::vector<double> normalizeHistogram(const LuminanceCounts& counts)
{
    std::vector<double> v(256);
    for (int i = 0; i < 256; ++i)
        v[i] = std::sqrt(static_cast<double>(counts[i]));
    std::vector<double> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    double p = sorted[256 * 99 / 100];
    if (p <= 1)
        p = 1;
    for (double& x : v)
        x = std::min(x / p, 1.0);
    return v;
}

std::optional<RenderResult> renderPreview(const Image& image, const Adjustments& adjustments)
{
    // The counts are those of luminanceCounts, made while the bands are rendered.
    LuminanceCounts counts{};
    auto bitmap = renderCounting(applyAdjustments(image, adjustments), &counts);
    if (!bitmap)
        return std::nullopt;
    auto shown = makeImage(std::move(*bitmap));
    if (!shown)
        return std::nullopt;
    return RenderResult{std::move(*shown), normalizeHistogram(counts)};
}

std::optional<std::pair<double, double>> autoLevels(const Image& image, const Adjustments& adjustments,
                                                    double clipFraction)
{
    Adjustments plain;
    plain.red = adjustments.red;
    plain.green = adjustments.green;
    plain.blue = adjustments.blue;
    const auto bitmap = renderBitmap(applyAdjustments(image, plain));
    if (!bitmap)
        return std::nullopt;
    const LuminanceCounts counts = luminanceCounts(*bitmap);
    const double n = double(bitmap->width) * double(bitmap->height);
    const double product = clipFraction * n;
    // Truncated toward zero; NaN or negative fractions clip nothing.
    const std::uint64_t target = product > 0 ? static_cast<std::uint64_t>(std::min(product, n)) : 0;
    int low = 255;
    std::uint64_t sum = 0;
    for (int level = 0; level <= 254; ++level) {
        sum += counts[level];
        if (sum > target) {
            low = level;
            break;
        }
    }
    int high = 0;
    sum = 0;
    for (int level = 255; level >= 1; --level) {
        sum += counts[level];
        if (sum > target) {
            high = level;
            break;
        }
    }
    if (high - low < 26)
        return std::pair{0.0, 1.0};
    return std::pair{low / 255.0, high / 255.0};
}

}  // namespace grel::Renderer

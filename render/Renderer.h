#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "record/Adjustments.h"
#include "render/Bitmap.h"
#include "render/Image.h"

namespace grel {

// A preview bitmap with the 256-level histogram of exactly its pixels.
struct RenderResult {
    BitmapImage image;
    std::vector<double> histogram;  // 256 display heights in 0...1, grey level 0 first
};

using LuminanceCounts = std::array<std::uint64_t, 256>;

// The rendering engine: pure functions, safe on any thread.
namespace Renderer {

// The share of pixels that Auto lets clip at each end.
inline constexpr double autoClipFraction = 0.005;

// The conversion: a colour image and a record in, the black-and-white picture out, with
// its extent moved to (0, 0). Never fails; builds a recipe and computes nothing.
Image applyAdjustments(const Image& image, const Adjustments& adjustments);

// Renders the image's extent (width and height truncated to whole pixels) into 8-bit
// premultiplied RGBA; nothing when either is below one pixel. Uses the engine's thread
// pool for large images.
std::optional<RGBABitmap> renderBitmap(const Image& image);

// Wraps a bitmap as an immutable, shareable bitmap image; nothing when it is empty or
// its size does not match its bytes.
std::optional<BitmapImage> makeImage(RGBABitmap bitmap);

// How many pixels have each red byte (the grey level).
LuminanceCounts luminanceCounts(const RGBABitmap& bitmap);

// Display heights: square roots of the counts, scaled so that the third-tallest bin
// reaches 1; the two tallest are cut at 1.
std::vector<double> normalizeHistogram(const LuminanceCounts& counts);

// The converted preview with its histogram, or nothing.
std::optional<RenderResult> renderPreview(const Image& image, const Adjustments& adjustments);

// Black and white points that clip about `clipFraction` of the pixels at each end of
// the plain mixer grey, or nothing.
std::optional<std::pair<double, double>> autoLevels(const Image& image, const Adjustments& adjustments,
                                                    double clipFraction);

}  // namespace Renderer
}  // namespace grel

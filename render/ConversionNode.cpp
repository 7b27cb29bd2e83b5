#include "render/ConversionNode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/Noise.h"
#include "render/SourceNode.h"

namespace grel::detail {

// Whatever the large-radius steps share: the grey at reduced resolution and, for each
// global stage, its blurred input there.
struct LowResolution {
    int factor = 1;
    int width = 0;
    int height = 0;
    std::vector<std::vector<float>> blurs;  // per stage; empty for local stages
};

namespace {

constexpr int toneTableSize = 4096;  // intervals of the midtones-and-curve table

}  // namespace

ConversionNode::ConversionNode(std::shared_ptr<const ImageNode> input, const Adjustments& a) : input_(std::move(input))
{
    const Rect e = input_->extent;
    width_ = e.width;
    height_ = e.height;
    extent = {0, 0, width_, height_};
    grid_ = pixelsCovered(extent);
    shiftX_ = static_cast<int>(std::clamp(std::floor(0.5 + e.x), -double(1 << 30), double(1 << 30)));
    shiftY_ = static_cast<int>(std::clamp(std::floor(0.5 + e.y), -double(1 << 30), double(1 << 30)));
    source_ = dynamic_cast<const SourceNode*>(input_.get());
    if (source_ && (shiftX_ != 0 || shiftY_ != 0))
        source_ = nullptr;
    opaque_ = source_ && !source_->hasAlpha;

    mixer_ = steps::mixerLevels(a);
    for (int v = 0; v < 256; ++v) {
        byteTables_[0][v] = static_cast<float>(mixer_.red * v / 255 + mixer_.bias);
        byteTables_[1][v] = static_cast<float>(mixer_.green * v / 255);
        byteTables_[2][v] = static_cast<float>(mixer_.blue * v / 255);
        greyByteTable_[v] = static_cast<float>((mixer_.red + mixer_.green + mixer_.blue) * v / 255 + mixer_.bias);
    }

    const auto power = steps::midtonesPower(a);
    const auto points = steps::toneCurvePoints(a);
    if (power || points) {
        const std::optional<steps::ToneCurve> curve = points ? std::optional(steps::ToneCurve(*points)) : std::nullopt;
        toneTable_.resize(toneTableSize + 2);
        for (int i = 0; i <= toneTableSize; ++i) {
            double v = double(i) / toneTableSize;
            if (power)
                v = clamp01(static_cast<float>(std::pow(v, double(*power))));
            if (curve)
                v = clamp01(static_cast<float>((*curve)(v)));
            toneTable_[i] = static_cast<float>(v);
        }
        toneTable_[toneTableSize + 1] = toneTable_[toneTableSize];
    }

    fade_ = steps::fadeLift(a);
    vignette_ = steps::vignette(a, width_, height_);
    grain_ = steps::grain(a, width_);
}

ConversionNode::~ConversionNode() = default;

void ConversionNode::pointPass(const PixelRect& rect, float* grey, float* alpha, const PixelRect& alphaRect) const
{
    const int n = rect.width;
    const float* tone = toneTable_.empty() ? nullptr : toneTable_.data();
    auto finish = [tone](float* g, int count) {
        for (int x = 0; x < count; ++x) {
            float v = clamp01(g[x]);
            if (tone) {
                const float t = v * toneTableSize;
                const int i = static_cast<int>(t);
                v = tone[i] + (t - i) * (tone[i + 1] - tone[i]);
            }
            g[x] = v;
        }
    };
    auto storeAlpha = [&](int y, const float* rowAlpha, int stride) {
        if (!alpha || y < alphaRect.y || y >= alphaRect.y + alphaRect.height)
            return;
        float* dst = alpha + static_cast<std::size_t>(y - alphaRect.y) * alphaRect.width;
        const int off = alphaRect.x - rect.x;
        for (int x = 0; x < alphaRect.width; ++x)
            dst[x] = rowAlpha[(off + x) * stride];
    };

    if (source_) {
        std::optional<vips::VRegion> region;
        const SourceNode::Rows rows = source_->fetch(rect, region);
        if (!rows.base) {
            std::fill(grey, grey + static_cast<std::size_t>(n) * rect.height, 0.0f);
            if (alpha)
                std::fill(alpha, alpha + static_cast<std::size_t>(alphaRect.width) * alphaRect.height, 0.0f);
            return;
        }
        const int bands = source_->bands;
        std::vector<float> rgba;
        std::vector<float> rowAlpha;
        for (int y = rect.y; y < rect.y + rect.height; ++y) {
            float* g = grey + static_cast<std::size_t>(y - rect.y) * n;
            const std::uint8_t* raw = rows.row(y - rect.y);
            if (source_->format == SourceNode::Format::u8) {
                if (bands >= 3) {
                    const auto& tr = byteTables_[0];
                    const auto& tg = byteTables_[1];
                    const auto& tb = byteTables_[2];
                    for (int x = 0; x < n; ++x)
                        g[x] = tr[raw[bands * x]] + tg[raw[bands * x + 1]] + tb[raw[bands * x + 2]];
                } else {
                    for (int x = 0; x < n; ++x)
                        g[x] = greyByteTable_[raw[bands * x]];
                }
                if (source_->hasAlpha && alpha) {
                    rowAlpha.resize(n);
                    for (int x = 0; x < n; ++x)
                        rowAlpha[x] = raw[bands * x + bands - 1] * (1.0f / 255);
                    storeAlpha(y, rowAlpha.data(), 1);
                }
            } else {
                rgba.resize(static_cast<std::size_t>(n) * 4);
                source_->rowToRGBA(raw, n, rgba.data());
                const float r = static_cast<float>(mixer_.red), gr = static_cast<float>(mixer_.green),
                            b = static_cast<float>(mixer_.blue), k = static_cast<float>(mixer_.bias);
                for (int x = 0; x < n; ++x)
                    g[x] = r * rgba[4 * x] + gr * rgba[4 * x + 1] + b * rgba[4 * x + 2] + k;
                storeAlpha(y, rgba.data() + 3, 4);
            }
            finish(g, n);
        }
        return;
    }

    FloatTile tile;
    input_->renderFloat({rect.x + shiftX_, rect.y + shiftY_, rect.width, rect.height}, tile);
    const float r = static_cast<float>(mixer_.red), gr = static_cast<float>(mixer_.green),
                b = static_cast<float>(mixer_.blue), k = static_cast<float>(mixer_.bias);
    std::vector<float> rowAlpha(n);
    for (int y = rect.y; y < rect.y + rect.height; ++y) {
        float* g = grey + static_cast<std::size_t>(y - rect.y) * n;
        const float* src = tile.row(y + shiftY_);
        if (tile.channels == 2) {
            for (int x = 0; x < n; ++x) {
                const float a = src[2 * x + 1];
                const float v = a > 0 ? src[2 * x] / a : 0.0f;
                g[x] = (r + gr + b) * v + k;
                rowAlpha[x] = a;
            }
        } else {
            for (int x = 0; x < n; ++x) {
                const float a = src[4 * x + 3];
                const float inv = a > 0 ? 1.0f / a : 0.0f;
                g[x] = r * (src[4 * x] * inv) + gr * (src[4 * x + 1] * inv) + b * (src[4 * x + 2] * inv) + k;
                rowAlpha[x] = a;
            }
        }
        storeAlpha(y, rowAlpha.data(), 1);
        finish(g, n);
    }
}

void ConversionNode::greyOf(const PixelRect& area, std::vector<float>& grey, std::vector<float>& alpha) const
{
    const std::size_t count = static_cast<std::size_t>(area.width) * area.height;
    grey.resize(count);
    if (opaque_)
        alpha.clear();
    else
        alpha.resize(count);
    pointPass(area, grey.data(), opaque_ ? nullptr : alpha.data(), area);
}

void ConversionNode::applyStage(const Stage&, float*, const float*, int) const {}

const LowResolution& ConversionNode::lowResolution(const ParallelFor&) const
{
    std::call_once(lowOnce_, [this] { low_ = std::make_unique<LowResolution>(); });
    return *low_;
}

void ConversionNode::prepare(const ParallelFor& parallel) const { lowResolution(parallel); }

void ConversionNode::finishRow(int y, int x0, int n, float* grey) const
{
    // Margin: none; every value here is a function of the pixel's position and grey.
    if (fade_) {
        const float keep = static_cast<float>(1 - *fade_);
        const float lift = static_cast<float>(*fade_);
        for (int x = 0; x < n; ++x)
            grey[x] = keep * grey[x] + lift;
    }
    if (vignette_) {
        const float dy = static_cast<float>(y + 0.5 - vignette_->centreY);
        for (int x = 0; x < n; ++x) {
            const float dx = static_cast<float>(x0 + x + 0.5 - vignette_->centreX);
            grey[x] *= steps::vignetteFactor(*vignette_, std::sqrt(dx * dx + dy * dy));
        }
    }
    if (grain_) {
        const GrainRow fine(grain_->cell, 0, y, x0, n);
        const GrainRow coarse(grain_->coarseCell, steps::coarseGrainOffset, y, x0, n);
        const float k = static_cast<float>(grain_->contrast);
        const float base = 0.5f - k * 0.5f;
        for (int x = 0; x < n; ++x) {
            const float mix = 0.65f * fine.at(x) + 0.35f * coarse.at(x);
            const float layer = clamp01(k * mix + base);
            grey[x] = clamp01(steps::overlay(layer, grey[x]));
        }
    }
}

void ConversionNode::renderRGBA8(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes,
                                 AlphaMode mode) const
{
    const PixelRect keep = intersection(area, grid_);
    clearOutside(area, keep, pixels, rowBytes);
    if (isEmpty(keep))
        return;
    const int rowsPerChunk = std::max({16, 4 * margin_, (1 << 16) / keep.width});
    std::vector<float> grey, alpha;
    for (int y0 = keep.y; y0 < keep.y + keep.height; y0 += rowsPerChunk) {
        const PixelRect chunk{keep.x, y0, keep.width, std::min(rowsPerChunk, keep.y + keep.height - y0)};
        greyOf(chunk, grey, alpha);
        for (int y = chunk.y; y < chunk.y + chunk.height; ++y) {
            float* g = grey.data() + static_cast<std::size_t>(y - chunk.y) * chunk.width;
            finishRow(y, chunk.x, chunk.width, g);
            std::uint8_t* dst = pixels + rowBytes * (y - area.y) + std::ptrdiff_t(4) * (chunk.x - area.x);
            if (alpha.empty()) {
                for (int x = 0; x < chunk.width; ++x) {
                    const std::uint8_t v = toByte(g[x]);
                    dst[4 * x] = dst[4 * x + 1] = dst[4 * x + 2] = v;
                    dst[4 * x + 3] = 255;
                }
            } else {
                const float* a = alpha.data() + static_cast<std::size_t>(y - chunk.y) * chunk.width;
                for (int x = 0; x < chunk.width; ++x) {
                    const std::uint8_t v = mode == AlphaMode::straight ? (a[x] > 0 ? toByte(g[x]) : 0)
                                                                       : componentByte(clamp01(g[x]) * a[x], a[x], mode);
                    dst[4 * x] = dst[4 * x + 1] = dst[4 * x + 2] = v;
                    dst[4 * x + 3] = toByte(a[x]);
                }
            }
        }
    }
}

void ConversionNode::renderFloat(const PixelRect& area, FloatTile& out) const
{
    out.reset(area, 2);
    const PixelRect keep = intersection(area, grid_);
    if (isEmpty(keep))
        return;
    std::vector<float> grey, alpha;
    greyOf(keep, grey, alpha);
    for (int y = keep.y; y < keep.y + keep.height; ++y) {
        float* g = grey.data() + static_cast<std::size_t>(y - keep.y) * keep.width;
        finishRow(y, keep.x, keep.width, g);
        float* dst = out.row(y) + 2 * (keep.x - area.x);
        const float* a = alpha.empty() ? nullptr : alpha.data() + static_cast<std::size_t>(y - keep.y) * keep.width;
        for (int x = 0; x < keep.width; ++x) {
            const float av = a ? a[x] : 1.0f;
            dst[2 * x] = g[x] * av;
            dst[2 * x + 1] = av;
        }
    }
}

}  // namespace grel::detail

#include "render/ConversionNode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "render/Blur.h"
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
    std::vector<float> pointGrey;  // the whole point pass, for small pictures; else empty
};

namespace {

// Entries of the midtones-and-curve table over 0...1, read at the nearest entry: the
// error stays below a thousandth of an 8-bit level except where the gamma is steepest.
constexpr int toneTableSize = 65535;

// Blurs wider than this (standard deviation, pixels) read the shared reduced copy;
// narrower ones run on the rectangle itself, whose margin they set.
constexpr float localSigmaLimit = 6;
// The reduced copy is made so that the narrowest global blur still spans at least
// this many of its pixels.
constexpr float reducedSigmaPixels = 3;
// Beyond this many pixels, the picture is too large for a reduced copy; its global
// stages pass their input on.
constexpr double reducedCopyLimit = double(1) * (1 << 30) * 4;

// The standard deviation to use on the reduced copy so that averaging into it, the
// blur there and the bilinear read-back together blur by `sigma` (the area average and
// the tent of the read-back add f^2/12 + f^2/6 of variance).
float reducedSigma(float sigma, int factor)
{
    const double s = double(sigma) / factor;
    return static_cast<float>(std::sqrt(std::max(0.0, s * s - 0.25)));
}

// Bilinear read of a reduced copy at full-resolution pixels: pixel x of the picture
// reads position (x + 0.5) / f - 0.5 of the copy, clamped to its outer centres.
struct ReducedTap {
    int index;
    float weight;
};
ReducedTap reducedTap(int x, int factor, int size)
{
    double u = (x + 0.5) / factor - 0.5;
    u = std::clamp(u, 0.0, double(size - 1));
    const int i = std::min(static_cast<int>(u), std::max(0, size - 2));
    return {i, static_cast<float>(u - i)};
}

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
        // Exact at every 16th entry, linear in between.
        constexpr int step = 16;
        std::vector<float> exact(toneTableSize / step + 2);
        for (std::size_t i = 0; i < exact.size(); ++i) {
            double v = std::min(1.0, double(i * step) / toneTableSize);
            if (power)
                v = clamp01(static_cast<float>(std::pow(v, double(*power))));
            if (curve)
                v = clamp01(static_cast<float>((*curve)(v)));
            exact[i] = static_cast<float>(v);
        }
        toneTable_.resize(toneTableSize + 1);
        for (int i = 0; i <= toneTableSize; ++i) {
            const int k = i / step;
            const float w = float(i % step) / step;
            toneTable_[i] = exact[k] + w * (exact[k + 1] - exact[k]);
        }
    }

    using Kind = Stage::Kind;
    if (steps::hdrActive(a)) {
        const steps::HdrRadii radii = steps::hdrRadii(width_, a.hdrRadius);
        const auto amount = static_cast<float>(a.hdrAmount);
        Stage sh{Kind::shadowHighlight, radii.shadowHighlight, 0};
        sh.shadow = static_cast<float>(a.hdrAmount * 0.9);
        sh.highlight = static_cast<float>(1 - 0.7 * a.hdrAmount);
        stages_.push_back(sh);
        stages_.push_back({Kind::unsharpMask, radii.wideUnsharp, amount});
        stages_.push_back({Kind::unsharpMask, radii.fineUnsharp, static_cast<float>(a.hdrAmount * 0.8)});
    }
    if (steps::clarityActive(a)) {
        const float r = steps::clarityRadius(width_);
        if (a.clarity > 0)
            stages_.push_back({Kind::unsharpMask, r, static_cast<float>(a.clarity)});
        else
            stages_.push_back({Kind::dissolveToBlur, r * 0.5f, static_cast<float>(-a.clarity)});
    }
    const bool reducible = double(grid_.width) * grid_.height <= reducedCopyLimit;
    for (Stage& stage : stages_) {
        stage.global = stage.sigma > localSigmaLimit;
        if (!stage.global) {
            // Margin: the sum of the three box radii, on each side.
            stage.boxRadii = gaussianBoxRadii(stage.sigma);
            stage.margin = stage.boxRadii[0] + stage.boxRadii[1] + stage.boxRadii[2];
            margin_ += stage.margin;
        } else if (!reducible) {
            stage.enabled = false;
        }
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
        if (!tone) {
            for (int x = 0; x < count; ++x)
                g[x] = clamp01(g[x]);
            return;
        }
        for (int x = 0; x < count; ++x)
            g[x] = tone[static_cast<int>(clamp01(g[x]) * float(toneTableSize) + 0.5f)];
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

void ConversionNode::applyStage(const Stage& stage, float* grey, const float* blurred, int n) const
{
    switch (stage.kind) {
    case Stage::Kind::shadowHighlight: {
        // Shadows lifted and highlights pulled down where the neighbourhood is dark or
        // bright; black and white stay put.
        const float lift = 2 * stage.shadow;
        const float press = 2 * (1 - stage.highlight);
        for (int x = 0; x < n; ++x) {
            const float g = grey[x];
            const float dark = 1 - blurred[x];
            const float bright = blurred[x];
            float v = g + lift * dark * dark * g * (1 - g);
            v = v - press * bright * bright * v * (1 - v);
            grey[x] = clamp01(v);
        }
        break;
    }
    case Stage::Kind::unsharpMask:
        for (int x = 0; x < n; ++x)
            grey[x] = clamp01(grey[x] + stage.amount * (grey[x] - blurred[x]));
        break;
    case Stage::Kind::dissolveToBlur:
        for (int x = 0; x < n; ++x)
            grey[x] = (1 - stage.amount) * grey[x] + stage.amount * blurred[x];
        break;
    }
}

namespace {

// Fade, vignette and grain for the columns x0 ... x0 + n - 1, one row at a time.
// Margin: none; every value here is a function of the pixel's position and grey.
class OutputPass {
public:
    OutputPass(const std::optional<double>& fade, const std::optional<steps::Vignette>& vignette,
               const std::optional<steps::Grain>& grain, int x0, int n)
        : n_(n), fade_(fade), vignette_(vignette)
    {
        if (vignette_) {
            ramp_.emplace(*vignette_);
            dx2_.resize(n);
            for (int x = 0; x < n; ++x) {
                const float dx = static_cast<float>(x0 + x + 0.5 - vignette_->centreX);
                dx2_[x] = dx * dx;
            }
        }
        if (grain) {
            fine_.emplace(grain->cell, 0, x0, n);
            coarse_.emplace(grain->coarseCell, steps::coarseGrainOffset, x0, n);
            fineRow_.resize(n);
            coarseRow_.resize(n);
            contrast_ = static_cast<float>(grain->contrast);
        }
    }

    void apply(int y, float* __restrict grey)
    {
        const int n = n_;
        if (fade_) {
            const float keep = static_cast<float>(1 - *fade_);
            const float lift = static_cast<float>(*fade_);
            for (int x = 0; x < n; ++x)
                grey[x] = keep * grey[x] + lift;
        }
        if (vignette_) {
            const float dy = static_cast<float>(y + 0.5 - vignette_->centreY);
            const float dy2 = dy * dy;
            const steps::VignetteRamp ramp = *ramp_;
            const float* __restrict dx2 = dx2_.data();
            for (int x = 0; x < n; ++x)
                grey[x] *= ramp(std::sqrt(dx2[x] + dy2));
        }
        if (fine_) {
            float* __restrict fine = fineRow_.data();
            float* __restrict coarse = coarseRow_.data();
            fine_->row(y, fine);
            coarse_->row(y, coarse);
            const float k = contrast_;
            const float base = 0.5f - k * 0.5f;
            for (int x = 0; x < n; ++x) {
                const float mix = 0.65f * fine[x] + 0.35f * coarse[x];
                const float layer = clamp01(k * mix + base);
                grey[x] = clamp01(steps::overlay(layer, grey[x]));
            }
        }
    }

private:
    int n_;
    const std::optional<double>& fade_;
    const std::optional<steps::Vignette>& vignette_;
    std::optional<steps::VignetteRamp> ramp_;
    std::vector<float> dx2_;
    std::optional<GrainTexture> fine_, coarse_;
    std::vector<float> fineRow_, coarseRow_;
    float contrast_ = 0;
};

// Whole-picture point passes are kept for pictures up to this many pixels (the size
// of previews), so that their tiles need not compute them again.
constexpr double keptPointPassLimit = 4.5e6;

}  // namespace

const LowResolution& ConversionNode::lowResolution(const ParallelFor& parallel) const
{
    std::call_once(lowOnce_, [&] {
        auto low = std::make_unique<LowResolution>();
        float narrowest = 0;
        std::size_t lastGlobal = 0;
        for (std::size_t i = 0; i < stages_.size(); ++i)
            if (stages_[i].global && stages_[i].enabled) {
                narrowest = narrowest == 0 ? stages_[i].sigma : std::min(narrowest, stages_[i].sigma);
                lastGlobal = i + 1;
            }
        if (lastGlobal == 0 || isEmpty(grid_)) {
            low_ = std::move(low);
            return;
        }
        const int f = std::max(2, static_cast<int>(narrowest / reducedSigmaPixels));
        low->factor = f;
        low->width = (grid_.width + f - 1) / f;
        low->height = (grid_.height + f - 1) / f;
        const int lw = low->width;
        const int lh = low->height;
        const int gw = grid_.width;
        if (double(gw) * grid_.height <= keptPointPassLimit)
            low->pointGrey.resize(static_cast<std::size_t>(gw) * grid_.height);
        std::vector<float> cur(static_cast<std::size_t>(lw) * lh);
        // The area average of the point pass, by rows of blocks.
        parallel(lh, [&](int ly) {
            const int y0 = ly * f;
            const int rows = std::min(f, grid_.height - y0);
            std::vector<float> own;
            float* grey;
            if (!low->pointGrey.empty()) {
                grey = low->pointGrey.data() + static_cast<std::size_t>(y0) * gw;
            } else {
                own.resize(static_cast<std::size_t>(gw) * rows);
                grey = own.data();
            }
            pointPass({0, y0, gw, rows}, grey, nullptr, {});
            std::vector<float> columnSums(grey, grey + gw);
            for (int y = 1; y < rows; ++y) {
                const float* g = grey + static_cast<std::size_t>(y) * gw;
                for (int x = 0; x < gw; ++x)
                    columnSums[x] += g[x];
            }
            float* dst = cur.data() + static_cast<std::size_t>(ly) * lw;
            for (int lx = 0; lx < lw; ++lx) {
                const int x0 = lx * f;
                const int cols = std::min(f, gw - x0);
                float sum = 0;
                for (int x = x0; x < x0 + cols; ++x)
                    sum += columnSums[x];
                dst[lx] = sum / float(cols * rows);
            }
        });
        // The chain of neighbourhood steps on the reduced copy, up to the last global
        // stage; each global stage keeps the blur it read.
        low->blurs.resize(stages_.size());
        for (std::size_t i = 0; i < lastGlobal; ++i) {
            const Stage& stage = stages_[i];
            if (!stage.enabled)
                continue;
            std::vector<std::uint16_t> q = quantized(cur.data(), cur.size());
            boxBlur(q, lw, lh, gaussianBoxRadii(reducedSigma(stage.sigma, f)), parallel);
            std::vector<float> blurred(q.size());
            for (std::size_t k = 0; k < q.size(); ++k)
                blurred[k] = q[k] * (1.0f / 65535);
            if (i + 1 < lastGlobal)
                applyStage(stage, cur.data(), blurred.data(), static_cast<int>(cur.size()));
            if (stage.global)
                low->blurs[i] = std::move(blurred);
        }
        low_ = std::move(low);
    });
    return *low_;
}

// Working memory of the calling thread, kept between calls: large buffers that are
// allocated afresh each time cost more in page faults than the pass that fills them.
struct Scratch {
    std::vector<float> buffer;
    std::vector<std::uint16_t> quantized;
    std::vector<float> blurredRow;
    std::vector<float> across;
    std::vector<float> unused;
    std::vector<ReducedTap> columnTaps;
    std::vector<float> grey;
    std::vector<float> alpha;
};

namespace {

// The thread's scratch while no outer render on this thread holds it (a conversion
// of a converted picture renders one inside the other), else a fresh one.
class ScratchLease {
public:
    ScratchLease()
    {
        if (!held) {
            held = true;
            owner_ = true;
            scratch_ = &kept;
        } else {
            own_ = std::make_unique<Scratch>();
            scratch_ = own_.get();
        }
    }
    ~ScratchLease()
    {
        if (owner_)
            held = false;
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    Scratch& operator*() { return *scratch_; }

private:
    static thread_local Scratch kept;
    static thread_local bool held;
    bool owner_ = false;
    std::unique_ptr<Scratch> own_;
    Scratch* scratch_ = nullptr;
};
thread_local Scratch ScratchLease::kept;
thread_local bool ScratchLease::held = false;

}  // namespace

void ConversionNode::greyOf(const PixelRect& area, Scratch& scratch) const
{
    std::vector<float>& grey = scratch.grey;
    std::vector<float>& alpha = scratch.alpha;
    const std::size_t count = static_cast<std::size_t>(area.width) * area.height;
    if (opaque_)
        alpha.clear();
    else
        alpha.resize(count);
    grey.resize(count);
    if (stages_.empty()) {
        pointPass(area, grey.data(), opaque_ ? nullptr : alpha.data(), area);
        return;
    }
    const LowResolution& low = lowResolution(serialFor);

    // Each stage is computed where the local blurs after it read: the area plus their
    // margins, within the picture.
    auto grown = [&](int by) {
        return intersection({area.x - by, area.y - by, area.width + 2 * by, area.height + 2 * by}, grid_);
    };
    std::vector<PixelRect> rects(stages_.size());
    int after = 0;
    for (std::size_t i = stages_.size(); i-- > 0;) {
        rects[i] = grown(after);
        if (stages_[i].enabled && !stages_[i].global)
            after += stages_[i].margin;
    }
    const PixelRect r = grown(after);
    std::vector<float>& buffer = scratch.buffer;
    buffer.resize(static_cast<std::size_t>(r.width) * r.height);
    auto at = [&](int x, int y) { return buffer.data() + static_cast<std::size_t>(y - r.y) * r.width + (x - r.x); };

    if (!low.pointGrey.empty()) {
        for (int y = r.y; y < r.y + r.height; ++y)
            std::copy_n(low.pointGrey.data() + static_cast<std::size_t>(y) * grid_.width + r.x, r.width, at(r.x, y));
        if (!opaque_) {
            scratch.unused.resize(count);
            pointPass(area, scratch.unused.data(), alpha.data(), area);
        }
    } else {
        pointPass(r, buffer.data(), opaque_ ? nullptr : alpha.data(), area);
    }

    std::vector<ReducedTap>& columnTaps = scratch.columnTaps;
    std::vector<float>& blurredRow = scratch.blurredRow;
    blurredRow.resize(r.width);
    if (low.width > 0) {
        columnTaps.resize(r.width);
        for (int x = 0; x < r.width; ++x)
            columnTaps[x] = reducedTap(r.x + x, low.factor, low.width);
    }
    for (std::size_t i = 0; i < stages_.size(); ++i) {
        const Stage& stage = stages_[i];
        const PixelRect s = rects[i];
        if (!stage.enabled || isEmpty(s))
            continue;
        if (stage.global) {
            // Margin: none; the blur comes from the reduced copy, read back bilinearly:
            // first along x for each reduced row the rectangle spans, then along y.
            const std::vector<float>& blur = low.blurs[i];
            if (blur.empty())
                continue;
            const ReducedTap* taps = columnTaps.data() + (s.x - r.x);
            const int firstRow = reducedTap(s.y, low.factor, low.height).index;
            const int lastRow = std::min(low.height - 1, reducedTap(s.y + s.height - 1, low.factor, low.height).index + 1);
            const std::size_t width = static_cast<std::size_t>(s.width);
            scratch.across.resize(static_cast<std::size_t>(lastRow - firstRow + 1) * width);
            for (int ly = firstRow; ly <= lastRow; ++ly) {
                const float* src = blur.data() + static_cast<std::size_t>(ly) * low.width;
                float* dst = scratch.across.data() + static_cast<std::size_t>(ly - firstRow) * width;
                for (int x = 0; x < s.width; ++x) {
                    const float a = src[taps[x].index];
                    const float b = src[std::min(taps[x].index + 1, low.width - 1)];
                    dst[x] = a + taps[x].weight * (b - a);
                }
            }
            for (int y = s.y; y < s.y + s.height; ++y) {
                const ReducedTap t = reducedTap(y, low.factor, low.height);
                const float* a = scratch.across.data() + static_cast<std::size_t>(t.index - firstRow) * width;
                const float* b =
                    scratch.across.data() + static_cast<std::size_t>(std::min(t.index + 1, lastRow) - firstRow) * width;
                const float w = t.weight;
                for (int x = 0; x < s.width; ++x)
                    blurredRow[x] = a[x] + w * (b[x] - a[x]);
                applyStage(stage, at(s.x, y), blurredRow.data(), s.width);
            }
        } else {
            // Margin: stage.margin pixels on each side (the sum of the box radii): the
            // blur reads the stage's rectangle grown by that much.
            const PixelRect in = intersection(
                {s.x - stage.margin, s.y - stage.margin, s.width + 2 * stage.margin, s.height + 2 * stage.margin},
                grid_);
            std::vector<std::uint16_t>& q = scratch.quantized;
            q.resize(static_cast<std::size_t>(in.width) * in.height);
            for (int y = in.y; y < in.y + in.height; ++y) {
                const float* src = at(in.x, y);
                std::uint16_t* dst = q.data() + static_cast<std::size_t>(y - in.y) * in.width;
                for (int x = 0; x < in.width; ++x)
                    dst[x] = static_cast<std::uint16_t>(static_cast<int>(clamp01(src[x]) * 65535.0f + 0.5f));
            }
            boxBlur(q, in.width, in.height, stage.boxRadii, serialFor);
            for (int y = s.y; y < s.y + s.height; ++y) {
                const std::uint16_t* src = q.data() + static_cast<std::size_t>(y - in.y) * in.width + (s.x - in.x);
                for (int x = 0; x < s.width; ++x)
                    blurredRow[x] = src[x] * (1.0f / 65535);
                applyStage(stage, at(s.x, y), blurredRow.data(), s.width);
            }
        }
    }
    for (int y = area.y; y < area.y + area.height; ++y)
        std::copy_n(at(area.x, y), area.width, grey.data() + static_cast<std::size_t>(y - area.y) * area.width);
}

void ConversionNode::prepare(const ParallelFor& parallel) const
{
    if (!stages_.empty())
        lowResolution(parallel);
}

namespace {

// Splits `rows` rows into chunks of about `target` rows, evenly.
int evenChunk(int rows, int target)
{
    const int chunks = std::max(1, (rows + target - 1) / std::max(1, target));
    return (rows + chunks - 1) / chunks;
}

}  // namespace

void ConversionNode::renderRGBA8(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes,
                                 AlphaMode mode) const
{
    const PixelRect keep = intersection(area, grid_);
    clearOutside(area, keep, pixels, rowBytes);
    if (isEmpty(keep))
        return;
    // Chunks tall enough that the margins cost little, small enough to stay in cache.
    const int rowsPerChunk = evenChunk(keep.height, std::max({16, 8 * margin_, (1 << 17) / keep.width}));
    ScratchLease lease;
    std::vector<float>& grey = (*lease).grey;
    std::vector<float>& alpha = (*lease).alpha;
    OutputPass output(fade_, vignette_, grain_, keep.x, keep.width);
    for (int y0 = keep.y; y0 < keep.y + keep.height; y0 += rowsPerChunk) {
        const PixelRect chunk{keep.x, y0, keep.width, std::min(rowsPerChunk, keep.y + keep.height - y0)};
        greyOf(chunk, *lease);
        for (int y = chunk.y; y < chunk.y + chunk.height; ++y) {
            float* g = grey.data() + static_cast<std::size_t>(y - chunk.y) * chunk.width;
            output.apply(y, g);
            std::uint8_t* dst = pixels + rowBytes * (y - area.y) + std::ptrdiff_t(4) * (chunk.x - area.x);
            if (alpha.empty()) {
                std::uint32_t* row = reinterpret_cast<std::uint32_t*>(dst);
                for (int x = 0; x < chunk.width; ++x) {
                    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<int>(clamp01(g[x]) * 255.0f + 0.5f));
                    const std::uint32_t px = v | v << 8 | v << 16 | 0xFF000000u;
                    std::memcpy(row + x, &px, 4);
                }
            } else {
                const float* a = alpha.data() + static_cast<std::size_t>(y - chunk.y) * chunk.width;
                for (int x = 0; x < chunk.width; ++x) {
                    const std::uint8_t v = mode == AlphaMode::straight
                                               ? (a[x] > 0 ? toByte(g[x]) : 0)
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
    ScratchLease lease;
    greyOf(keep, *lease);
    std::vector<float>& grey = (*lease).grey;
    std::vector<float>& alpha = (*lease).alpha;
    OutputPass output(fade_, vignette_, grain_, keep.x, keep.width);
    for (int y = keep.y; y < keep.y + keep.height; ++y) {
        float* g = grey.data() + static_cast<std::size_t>(y - keep.y) * keep.width;
        output.apply(y, g);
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

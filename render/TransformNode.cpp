/*
 * Draws another node's picture scaled, moved and cropped, a child coordinate p landing at p *
 * scale + offset on each axis. Composing onto a node that is already a transform folds both into
 * one, so the pixels are sampled once. Rendering first limits the request to the pixels of the
 * extent; at scale 1 it copies the child's pixels moved by whole steps, otherwise it builds a
 * table of weights per axis and sums the child's pixels in two passes. The tables and the child's
 * tile share the child's pixel coordinates, which the index arithmetic relies on.
 */
#include "render/TransformNode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace grel::detail {

namespace {

Rect intersect(const Rect& a, const Rect& b)
{
    const double x0 = std::max(a.x, b.x);
    const double y0 = std::max(a.y, b.y);
    const double x1 = std::min(a.x + a.width, b.x + b.width);
    const double y1 = std::min(a.y + a.height, b.y + b.height);
    // Negated comparisons, so that a NaN bound counts as empty too. The empty result still gets a
    // finite corner.
    if (!(x1 > x0) || !(y1 > y0))
        return {std::isfinite(x0) ? x0 : 0, std::isfinite(y0) ? y0 : 0, 0, 0};
    return {x0, y0, x1 - x0, y1 - y0};
}

int wholeShift(double offset)
{
    // The centre of output pixel i lies at i + 0.5 - offset in the child, inside pixel i +
    // floor(0.5 - offset). An offset of 2.3 gives -2, so output pixel 5 reads child pixel 3. The
    // clamp keeps huge offsets within what an int can hold.
    const double d = std::floor(0.5 - offset);
    return static_cast<int>(std::clamp(d, -double(1 << 30), double(1 << 30)));
}

// For each output pixel along one axis: the input pixels it reads and their weights.
struct Taps {
    std::vector<int> first;  // first input pixel, per output pixel
    std::vector<int> count;  // number of input pixels
    std::vector<int> offset; // where its weights start in `weights`
    std::vector<float> weights;
    int low = 0;   // input pixels [low, high) cover all taps
    int high = 0;
};

// Area average: output pixel i covers [(i - o) / s, (i + 1 - o) / s) of the input; each
// input pixel in [g0, g1) weighs its share of that footprint, pixels outside count as
// transparent.
Taps footprintTaps(int i0, int n, double s, double o, int g0, int g1)
{
    Taps t;
    // Starts as an inside-out range: if no output pixel finds a tap, high stays at or below low,
    // which resample takes as nothing to draw.
    t.low = g1;
    t.high = g0;
    // A footprint's length in input pixels, the divisor of each share. At s = 0.4 and o = 0,
    // output pixel 0 covers [0, 2.5) and weighs pixels 0, 1 and 2 by 0.4, 0.4 and 0.2. The divisor
    // stays whole when the grid cuts the footprint, so the weights then sum to less than 1 and the
    // edge fades.
    const double area = 1 / s;
    for (int i = i0; i < i0 + n; ++i) {
        const double u0 = (i - o) / s;
        const double u1 = (i + 1 - o) / s;
        const double a = std::max(u0, double(g0));
        const double b = std::min(u1, double(g1));
        t.offset.push_back(static_cast<int>(t.weights.size()));
        if (!(b > a)) {
            // An entry is pushed even without taps, since the tables are indexed by output pixel.
            t.first.push_back(g0);
            t.count.push_back(0);
            continue;
        }
        const int k0 = static_cast<int>(std::floor(a));
        const int k1 = std::min(g1, static_cast<int>(std::ceil(b)));
        t.first.push_back(k0);
        t.count.push_back(k1 - k0);
        for (int k = k0; k < k1; ++k)
            t.weights.push_back(static_cast<float>((std::min(b, double(k + 1)) - std::max(a, double(k))) / area));
        t.low = std::min(t.low, k0);
        t.high = std::max(t.high, k1);
    }
    return t;
}

// Bilinear: output pixel centre i + 0.5 maps to (i + 0.5 - o) / s in the input, whose
// pixel centres lie at k + 0.5; positions beyond the outer centres repeat the edge.
Taps bilinearTaps(int i0, int n, double s, double o, int g0, int g1)
{
    Taps t;
    t.low = g1;
    t.high = g0;
    for (int i = i0; i < i0 + n; ++i) {
        double u = (i + 0.5 - o) / s - 0.5;
        // Needs g1 > g0, or the limits would cross; renderResampled returns early on an empty
        // grid. At s = 2 and o = 0, output pixel 1 gives u = 0.25, hence weights 0.75 and 0.25 for
        // pixels 0 and 1, while pixel 0 gives -0.25 and is held at 0.
        u = std::clamp(u, double(g0), double(g1 - 1));
        const int k0 = static_cast<int>(std::floor(u));
        const int k1 = std::min(k0 + 1, g1 - 1);
        const float w = static_cast<float>(u - k0);
        t.first.push_back(k0);
        t.count.push_back(k1 - k0 + 1);
        t.offset.push_back(static_cast<int>(t.weights.size()));
        t.weights.push_back(1 - w);
        // On the last input pixel k1 equals k0 and w is 0, so a single tap of weight 1 remains.
        if (k1 > k0)
            t.weights.push_back(w);
        t.low = std::min(t.low, k0);
        t.high = std::max(t.high, k1 + 1);
    }
    return t;
}

// out(keep) = sum over taps of the child's pixels, separably: rows first, then columns.
void resample(const ImageNode& child, const PixelRect& keep, const Taps& cols, const Taps& rows, FloatTile& out)
{
    if (cols.high <= cols.low || rows.high <= rows.low)
        return;
    const int c = out.channels;
    // At least 64 rows, else about 2^20 pixels' worth: a child part 4096 wide gets 256.
    const int childWidth = cols.high - cols.low;
    // Output rows in chunks, so that the child's part in memory stays small.
    const int maxChildRows = std::max(64, (1 << 20) / std::max(1, childWidth));
    FloatTile input;
    std::vector<float> horizontal;
    int y = keep.y;
    while (y < keep.y + keep.height) {
        const int j0 = y - keep.y;
        // The first output row is taken whatever its footprint, so each chunk advances even when
        // that row alone exceeds the limit.
        int j1 = j0 + 1;
        int lo = rows.first[j0];
        int hi = lo + rows.count[j0];
        while (j1 < keep.height) {
            const int nlo = std::min(lo, rows.first[j1]);
            const int nhi = std::max(hi, rows.first[j1] + rows.count[j1]);
            if (nhi - nlo > maxChildRows)
                break;
            lo = nlo;
            hi = nhi;
            ++j1;
        }
        if (hi > lo) {
            child.renderFloat({cols.low, lo, childWidth, hi - lo}, input);
            // One line per child row, already at output width, so output rows whose taps overlap
            // share the horizontal sums.
            horizontal.assign(static_cast<std::size_t>(hi - lo) * keep.width * c, 0.0f);
            for (int k = lo; k < hi; ++k) {
                const float* src = input.row(k);
                float* dst = horizontal.data() + static_cast<std::size_t>(k - lo) * keep.width * c;
                for (int i = 0; i < keep.width; ++i) {
                    const float* w = cols.weights.data() + cols.offset[i];
                    const float* p = src + static_cast<std::size_t>(cols.first[i] - cols.low) * c;
                    for (int ch = 0; ch < c; ++ch) {
                        float sum = 0;
                        for (int t = 0; t < cols.count[i]; ++t)
                            sum += w[t] * p[t * c + ch];
                        dst[i * c + ch] = sum;
                    }
                }
            }
            // Adds into `out`, whose pixels in `keep` must therefore be zero on entry.
            for (int j = j0; j < j1; ++j) {
                float* dst = out.row(keep.y + j) + static_cast<std::size_t>(keep.x - out.rect.x) * c;
                const float* w = rows.weights.data() + rows.offset[j];
                for (int t = 0; t < rows.count[j]; ++t) {
                    const float* src =
                        horizontal.data() + static_cast<std::size_t>(rows.first[j] + t - lo) * keep.width * c;
                    for (int i = 0; i < keep.width * c; ++i)
                        dst[i] += w[t] * src[i];
                }
            }
        }
        y = keep.y + j1;
    }
}

}  // namespace

std::shared_ptr<const ImageNode> TransformNode::compose(const std::shared_ptr<const ImageNode>& node, double factor,
                                                        double dx, double dy, const Rect* crop)
{
    auto t = std::make_shared<TransformNode>();
    Rect e = node->extent;
    // With inner scale 0.5 and offset 10, a factor of 2 and dx of 3 give scale 1 and offset 23.
    if (const auto* inner = dynamic_cast<const TransformNode*>(node.get())) {
        t->child = inner->child;
        t->scale = inner->scale * factor;
        t->offsetX = inner->offsetX * factor + dx;
        t->offsetY = inner->offsetY * factor + dy;
    } else {
        t->child = node;
        t->scale = factor;
        t->offsetX = dx;
        t->offsetY = dy;
    }
    // Taken from the node's own extent, not from the inner child's, so that a crop made by the
    // earlier transform still holds.
    e = {e.x * factor + dx, e.y * factor + dy, e.width * factor, e.height * factor};
    if (crop)
        e = intersect(e, *crop);
    if (!(e.width > 0) || !(e.height > 0) || !std::isfinite(e.x) || !std::isfinite(e.y))
        e = {std::isfinite(e.x) ? e.x : 0, std::isfinite(e.y) ? e.y : 0, 0, 0};
    t->extent = e;
    return t;
}

int TransformNode::shiftX() const { return wholeShift(offsetX); }
int TransformNode::shiftY() const { return wholeShift(offsetY); }

PixelRect TransformNode::childPixels(const PixelRect& keep) const
{
    // Holds only at scale 1, where output and child pixels pair off one to one.
    return {keep.x + shiftX(), keep.y + shiftY(), keep.width, keep.height};
}

void TransformNode::prepare(const ParallelFor& parallel, const std::optional<PixelRect>& rendered) const
{
    // At scale 1 the child's pixels are those asked for, moved; a resampled render
    // reads a footprint of its own, left unsaid.
    std::optional<PixelRect> read;
    if (rendered && scale == 1)
        read = childPixels(intersection(*rendered, pixelsCovered(extent)));
    child->prepare(parallel, read);
}

void TransformNode::renderFloat(const PixelRect& area, FloatTile& out) const
{
    out.reset(area, channels());
    const PixelRect keep = intersection(area, pixelsCovered(extent));
    if (isEmpty(keep))
        return;
    // A fractional offset is rounded by the shifts rather than interpolated. The copy counts on
    // the child's tile having as many channels as `out`.
    if (scale == 1) {
        FloatTile input;
        child->renderFloat(childPixels(keep), input);
        const int c = out.channels;
        for (int y = keep.y; y < keep.y + keep.height; ++y)
            std::memcpy(out.row(y) + static_cast<std::size_t>(keep.x - area.x) * c, input.row(y + shiftY()),
                        sizeof(float) * keep.width * c);
    } else {
        renderResampled(keep, out);
    }
}

void TransformNode::renderResampled(const PixelRect& keep, FloatTile& out) const
{
    const PixelRect grid = pixelsCovered(child->extent);
    if (isEmpty(grid))
        return;
    // Shrinking averages whole footprints, so that no input pixel is skipped between samples;
    // enlarging interpolates between neighbours.
    const auto taps = scale < 1 ? footprintTaps : bilinearTaps;
    const Taps cols = taps(keep.x, keep.width, scale, offsetX, grid.x, grid.x + grid.width);
    const Taps rows = taps(keep.y, keep.height, scale, offsetY, grid.y, grid.y + grid.height);
    resample(*child, keep, cols, rows, out);
}

void TransformNode::renderRGBA8(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes,
                                AlphaMode alpha) const
{
    if (scale != 1) {
        ImageNode::renderRGBA8(area, pixels, rowBytes, alpha);
        return;
    }
    // The child writes straight into the caller's buffer, from the first pixel of `keep` on at
    // four bytes a pixel, with no tile in between.
    const PixelRect keep = intersection(area, pixelsCovered(extent));
    if (!isEmpty(keep))
        child->renderRGBA8(childPixels(keep),
                           pixels + rowBytes * (keep.y - area.y) + std::ptrdiff_t(4) * (keep.x - area.x), rowBytes,
                           alpha);
    // Runs for an empty `keep` as well, when the child has drawn nothing.
    clearOutside(area, keep, pixels, rowBytes);
}

}  // namespace grel::detail

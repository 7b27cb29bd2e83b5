#include "render/Blur.h"

#include <algorithm>
#include <cmath>

namespace grel::detail {

std::array<int, 3> gaussianBoxRadii(float sigma)
{
    // Box widths whose variances add up to sigma^2 (three boxes of two neighbouring odd
    // widths).
    std::array<int, 3> radii{};
    if (!(sigma > 0.3f))
        return radii;
    const double s = std::min<double>(sigma, 1 << 20);
    const int n = 3;
    const double ideal = std::sqrt(12 * s * s / n + 1);
    int lower = static_cast<int>(std::floor(ideal));
    if (lower % 2 == 0)
        --lower;
    const int upper = lower + 2;
    const double m = (12 * s * s - n * lower * lower - 4.0 * n * lower - 3.0 * n) / (-4.0 * lower - 4);
    const int small = std::clamp(static_cast<int>(std::lround(m)), 0, n);
    for (int i = 0; i < n; ++i)
        radii[i] = ((i < small ? lower : upper) - 1) / 2;
    return radii;
}

std::vector<std::uint16_t> quantized(const float* grey, std::size_t count)
{
    std::vector<std::uint16_t> q(count);
    for (std::size_t i = 0; i < count; ++i)
        q[i] = static_cast<std::uint16_t>(clamp01(grey[i]) * 65535.0f + 0.5f);
    return q;
}

namespace {

GREL_VECTOR_KERNEL
void horizontalPass(std::uint16_t* row, int width, int r, std::vector<std::uint32_t>& padded)
{
    padded.resize(static_cast<std::size_t>(width) + 2 * r + 1);
    for (int i = 0; i < r; ++i) {
        padded[i] = row[0];
        padded[width + r + i] = row[width - 1];
    }
    for (int x = 0; x < width; ++x)
        padded[r + x] = row[x];
    padded[width + 2 * r] = row[width - 1];
    std::uint32_t sum = 0;
    for (int i = 0; i < 2 * r + 1; ++i)
        sum += padded[i];
    const float inv = 1.0f / float(2 * r + 1);
    for (int x = 0; x < width; ++x) {
        row[x] = static_cast<std::uint16_t>(float(sum) * inv + 0.5f);
        sum += padded[x + 2 * r + 1] - padded[x];
    }
}

// Four rows at once: the running sums of four rows are independent, so the processor
// works on them side by side instead of waiting on one sum.
GREL_VECTOR_KERNEL
void horizontalPass4(std::uint16_t* const rows[4], int width, int r, std::vector<std::uint32_t>& padded)
{
    const std::size_t stride = static_cast<std::size_t>(width) + 2 * r + 1;
    padded.resize(stride * 4);
    for (int k = 0; k < 4; ++k) {
        std::uint32_t* pad = padded.data() + stride * k;
        const std::uint16_t* row = rows[k];
        for (int i = 0; i < r; ++i) {
            pad[i] = row[0];
            pad[width + r + i] = row[width - 1];
        }
        for (int x = 0; x < width; ++x)
            pad[r + x] = row[x];
        pad[width + 2 * r] = row[width - 1];
    }
    const std::uint32_t* p0 = padded.data();
    const std::uint32_t* p1 = p0 + stride;
    const std::uint32_t* p2 = p1 + stride;
    const std::uint32_t* p3 = p2 + stride;
    std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int i = 0; i < 2 * r + 1; ++i) {
        s0 += p0[i];
        s1 += p1[i];
        s2 += p2[i];
        s3 += p3[i];
    }
    const float inv = 1.0f / float(2 * r + 1);
    std::uint16_t* r0 = rows[0];
    std::uint16_t* r1 = rows[1];
    std::uint16_t* r2 = rows[2];
    std::uint16_t* r3 = rows[3];
    for (int x = 0; x < width; ++x) {
        r0[x] = static_cast<std::uint16_t>(float(s0) * inv + 0.5f);
        r1[x] = static_cast<std::uint16_t>(float(s1) * inv + 0.5f);
        r2[x] = static_cast<std::uint16_t>(float(s2) * inv + 0.5f);
        r3[x] = static_cast<std::uint16_t>(float(s3) * inv + 0.5f);
        const int in = x + 2 * r + 1;
        s0 += p0[in] - p0[x];
        s1 += p1[in] - p1[x];
        s2 += p2[in] - p2[x];
        s3 += p3[in] - p3[x];
    }
}

// Columns [x0, x1) of the buffer.
GREL_VECTOR_KERNEL
void verticalPass(std::uint16_t* pixels, int width, int height, int x0, int x1, int r,
                  std::vector<std::uint32_t>& sums, std::vector<std::uint16_t>& column)
{
    const int n = x1 - x0;
    sums.assign(n, 0);
    auto rowAt = [&](int y) { return pixels + static_cast<std::size_t>(std::clamp(y, 0, height - 1)) * width + x0; };
    for (int y = -r; y <= r; ++y) {
        const std::uint16_t* p = rowAt(y);
        for (int x = 0; x < n; ++x)
            sums[x] += p[x];
    }
    // The rows still to be read are overwritten as the pass goes, so the r rows above
    // the current one are kept aside in a ring.
    const int ring = r + 1;
    column.resize(static_cast<std::size_t>(ring) * n);
    for (int y = -r; y < 0; ++y) {
        const std::uint16_t* p = rowAt(y);
        std::copy(p, p + n, column.data() + static_cast<std::size_t>((y + ring * 4) % ring) * n);
    }
    const float inv = 1.0f / float(2 * r + 1);
    for (int y = 0; y < height; ++y) {
        std::uint16_t* p = pixels + static_cast<std::size_t>(y) * width + x0;
        std::uint16_t* keep = column.data() + static_cast<std::size_t>(y % ring) * n;
        std::copy(p, p + n, keep);
        const std::uint16_t* leaving = column.data() + static_cast<std::size_t>(((y - r) % ring + ring) % ring) * n;
        const std::uint16_t* entering = rowAt(y + r + 1);
        for (int x = 0; x < n; ++x) {
            const std::uint32_t s = sums[x];
            p[x] = static_cast<std::uint16_t>(float(s) * inv + 0.5f);
            sums[x] = s + entering[x] - leaving[x];
        }
    }
}

}  // namespace

namespace {

// The three box passes on each axis of a buffer, each pass repeating the buffer's own
// edge pixels outward.
void stackedBoxPasses(std::vector<std::uint16_t>& pixels, int width, int height, const std::array<int, 3>& radii,
                      const ParallelFor& parallel)
{
    const int rowGroups = std::clamp(height / 16, 1, 64);  // groups of at least 16 rows
    for (int r : radii) {
        if (r <= 0)
            continue;
        parallel(rowGroups, [&](int g) {
            std::vector<std::uint32_t> padded;
            const int end = (g + 1) * height / rowGroups;
            int y = g * height / rowGroups;
            for (; y + 4 <= end; y += 4) {
                std::uint16_t* const rows[4] = {pixels.data() + static_cast<std::size_t>(y) * width,
                                                pixels.data() + static_cast<std::size_t>(y + 1) * width,
                                                pixels.data() + static_cast<std::size_t>(y + 2) * width,
                                                pixels.data() + static_cast<std::size_t>(y + 3) * width};
                horizontalPass4(rows, width, r, padded);
            }
            for (; y < end; ++y)
                horizontalPass(pixels.data() + static_cast<std::size_t>(y) * width, width, r, padded);
        });
    }
    const int columnGroups = std::max(1, std::min(64, width / 64));
    for (int r : radii) {
        if (r <= 0)
            continue;
        parallel(columnGroups, [&](int g) {
            std::vector<std::uint32_t> sums;
            std::vector<std::uint16_t> column;
            verticalPass(pixels.data(), width, height, g * width / columnGroups, (g + 1) * width / columnGroups, r,
                         sums, column);
        });
    }
}

}  // namespace

void boxBlur(std::vector<std::uint16_t>& pixels, int width, int height, const std::array<int, 3>& radii,
             const ParallelFor& parallel)
{
    if (width < 1 || height < 1)
        return;
    // The buffer's edge pixels are repeated outward once, as far as the passes reach,
    // and the passes run on the widened buffer: the blur of a picture extended by its
    // edges. (Repeating the edges at each pass instead would blur the edge into the
    // repeated pixels and weigh it less and less.)
    const int reach = radii[0] + radii[1] + radii[2];
    if (reach <= 0)
        return;
    const int paddedWidth = width + 2 * reach;
    const int paddedHeight = height + 2 * reach;
    std::vector<std::uint16_t> padded(static_cast<std::size_t>(paddedWidth) * paddedHeight);
    for (int y = 0; y < paddedHeight; ++y) {
        const std::uint16_t* src = pixels.data() + static_cast<std::size_t>(std::clamp(y - reach, 0, height - 1)) * width;
        std::uint16_t* dst = padded.data() + static_cast<std::size_t>(y) * paddedWidth;
        std::fill_n(dst, reach, src[0]);
        std::copy_n(src, width, dst + reach);
        std::fill_n(dst + reach + width, reach, src[width - 1]);
    }
    stackedBoxPasses(padded, paddedWidth, paddedHeight, radii, parallel);
    for (int y = 0; y < height; ++y)
        std::copy_n(padded.data() + static_cast<std::size_t>(y + reach) * paddedWidth + reach, width,
                    pixels.data() + static_cast<std::size_t>(y) * width);
}

}  // namespace grel::detail

#include "render/JpegPixels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "render/Nodes.h"
#include "render/ThreadPool.h"

namespace grel::detail {

namespace {

// Runs body(0) ... body(count - 1), on the pool where more than one thread is asked for.
void inParts(int threads, int count, const std::function<void(int)>& body)
{
    if (threads > 1 && count > 1)
        parallelFor(count, body);
    else
        for (int i = 0; i < count; ++i)
            body(i);
}

// Parts for `rows` rows of work on `threads` threads: a few a thread, so that one that
// starts late or runs slower is not waited for long.
int partsFor(int rows, int threads) { return std::clamp(threads * 4, 1, std::max(1, rows)); }

// Room for a picture whose every byte is written next.
InterleavedBytes unsetPicture(int width, int height, int bands)
{
    InterleavedBytes picture;
    picture.width = width;
    picture.height = height;
    picture.bands = bands;
    picture.bytes.resize(std::size_t(width) * std::size_t(height) * bands);
    return picture;
}

std::uint8_t clampedByte(int value) { return std::uint8_t(std::clamp(value, 0, 255)); }

// ---------------------------------------------------------------------------------------
// The inverse DCT of a block's lowest frequencies.

// A block's samples reduced n times a side (n = 1, 2, 4 or 8) from its `kept` lowest
// frequencies: each output sample the mean of an n x n square of the block's 8 x 8
// inverse DCT, which is libjpeg's reduced transform (its output differs from this only
// through the frequencies this leaves out). Per frequency that is an (8 / r)-point
// inverse DCT whose basis is damped by the square's response,
// sin(r u pi / 16) / (r sin(u pi / 16)), r = 8 / n.
// out(x, y) = sum over v of down[y][v] * (sum over u of across[v][u][x] * F(u, v)).
struct BlockTransform {
    int size = 8;  // the output block's side
    int kept = 8;  // the frequencies read in each direction (at most `size`)
    // across[(v * kept + u) * size + x] = q(u, v) basis(x, u)
    std::array<float, 8 * 8 * 8> across{};
    // down[y * kept + v] = basis(y, v)
    std::array<float, 8 * 8> down{};
};

// c(u) / 2 cos((2x + 1) u pi / 2n), damped by the mean over r = 8 / n samples.
double basis(int n, int position, int frequency)
{
    const double pi = 3.14159265358979323846;
    const int r = 8 / n;
    const double mean = frequency == 0 ? 1.0 : std::sin(r * frequency * pi / 16) / (r * std::sin(frequency * pi / 16));
    return mean * (frequency == 0 ? std::sqrt(0.5) : 1.0) / 2 * std::cos((2 * position + 1) * frequency * pi / (2 * n));
}

BlockTransform blockTransform(const std::array<std::uint16_t, 64>& quantisation, int size, int kept)
{
    BlockTransform t;
    t.size = size;
    t.kept = std::min(size, kept);
    for (int v = 0; v < t.kept; ++v)
        for (int u = 0; u < t.kept; ++u)
            for (int x = 0; x < size; ++x)
                t.across[std::size_t((v * t.kept + u) * size + x)] =
                    float(quantisation[std::size_t(v * 8 + u)] * basis(size, x, u));
    for (int y = 0; y < size; ++y)
        for (int v = 0; v < t.kept; ++v)
            t.down[std::size_t(y * t.kept + v)] = float(basis(size, y, v));
    return t;
}

// Blocks [0, count) of a row of blocks, each `stored` x `stored` coefficients, into `size`
// rows of samples `stride` apart.
template <int Size>
GREL_VECTOR_KERNEL void transformBlockRow(const BlockTransform& t, const std::int16_t* coefficients, int stored,
                                          int count, std::uint8_t* out, std::ptrdiff_t stride) noexcept
{
    const int kept = t.kept;
    for (int b = 0; b < count; ++b) {
        const std::int16_t* f = coefficients + std::ptrdiff_t(b) * stored * stored;
        float across[8][Size];
        for (int v = 0; v < kept; ++v) {
            float row[Size] = {};
            for (int u = 0; u < kept; ++u) {
                const float value = f[v * stored + u];
                const float* weights = &t.across[std::size_t((v * kept + u) * Size)];
                for (int x = 0; x < Size; ++x)
                    row[x] += value * weights[x];
            }
            for (int x = 0; x < Size; ++x)
                across[v][x] = row[x];
        }
        for (int y = 0; y < Size; ++y) {
            float row[Size] = {};
            for (int v = 0; v < kept; ++v) {
                const float weight = t.down[std::size_t(y * kept + v)];
                for (int x = 0; x < Size; ++x)
                    row[x] += weight * across[v][x];
            }
            std::uint8_t* to = out + y * stride + b * Size;
            for (int x = 0; x < Size; ++x)
                to[x] = std::uint8_t(std::clamp(row[x] + 128.5f, 0.0f, 255.0f));
        }
    }
}

void transformRow(const BlockTransform& t, const std::int16_t* coefficients, int stored, int count, std::uint8_t* out,
                  std::ptrdiff_t stride)
{
    switch (t.size) {
    case 1:
        transformBlockRow<1>(t, coefficients, stored, count, out, stride);
        break;
    case 2:
        transformBlockRow<2>(t, coefficients, stored, count, out, stride);
        break;
    case 4:
        transformBlockRow<4>(t, coefficients, stored, count, out, stride);
        break;
    default:
        transformBlockRow<8>(t, coefficients, stored, count, out, stride);
        break;
    }
}

// ---------------------------------------------------------------------------------------
// Colour.

// JFIF's YCbCr to RGB in 16-bit fixed point, rounded to the nearest level.
constexpr int colourShift = 16;
constexpr int fixedColour(double value) { return int(value * (1 << colourShift) + 0.5); }

GREL_VECTOR_KERNEL void rgbFromYCbCr(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, int count,
                                     std::uint8_t* rgb) noexcept
{
    constexpr int half = 1 << (colourShift - 1);
    for (int i = 0; i < count; ++i) {
        const int luma = y[i];
        const int blue = cb[i] - 128;
        const int red = cr[i] - 128;
        rgb[3 * i] = clampedByte(luma + ((fixedColour(1.402) * red + half) >> colourShift));
        rgb[3 * i + 1] =
            clampedByte(luma + ((-fixedColour(0.34414) * blue - fixedColour(0.71414) * red + half) >> colourShift));
        rgb[3 * i + 2] = clampedByte(luma + ((fixedColour(1.772) * blue + half) >> colourShift));
    }
}

GREL_VECTOR_KERNEL void interleaved(const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b, int count,
                                    std::uint8_t* rgb) noexcept
{
    for (int i = 0; i < count; ++i) {
        rgb[3 * i] = r[i];
        rgb[3 * i + 1] = g[i];
        rgb[3 * i + 2] = b[i];
    }
}

// ---------------------------------------------------------------------------------------
// A component's samples, and their upsampling.

struct ComponentPlan {
    BlockTransform transform;
    int stored = 8;           // coefficients kept a side in the input
    int blocksWide = 0;       // blocks across the plane
    int samplesWide = 0;      // samples across the plane, padding blocks included
    int width = 0;            // samples that carry picture, across and down
    int height = 0;
    int across = 1;           // output pixels a sample, across and down
    int down = 1;
    bool triangle = false;    // upsampled by a triangle filter, else by copying
    int rowsPerMcuRow = 0;    // sample rows in a row of MCUs
};

// Upsampled row `outRow` of a plane (rows `stride` apart, `height` of them carrying
// picture), `count` output samples.
void upsampledRow(const ComponentPlan& c, const std::uint8_t* plane, std::ptrdiff_t stride, int outRow, int count,
                  std::uint8_t* out)
{
    const int row = outRow / c.down;
    const std::uint8_t* near = plane + std::ptrdiff_t(std::min(row, c.height - 1)) * stride;
    const int last = c.width - 1;
    if (!c.triangle) {
        for (int x = 0; x < count; ++x)
            out[x] = near[std::min(x / c.across, last)];
        return;
    }
    if (c.down == 2) {
        const int farRow = std::clamp(outRow % 2 == 0 ? row - 1 : row + 1, 0, c.height - 1);
        const std::uint8_t* far = plane + std::ptrdiff_t(farRow) * stride;
        if (c.across == 1) {
            const int bias = outRow % 2 == 0 ? 1 : 2;
            for (int x = 0; x < count; ++x) {
                const int i = std::min(x, last);
                out[x] = std::uint8_t((3 * near[i] + far[i] + bias) >> 2);
            }
            return;
        }
        auto column = [&](int i) {
            i = std::clamp(i, 0, last);
            return 3 * near[i] + far[i];
        };
        for (int x = 0; x < count; ++x) {
            const int i = std::min(x / 2, last);
            const int centre = column(i);
            out[x] = x % 2 == 0 ? std::uint8_t((3 * centre + column(i - 1) + 8) >> 4)
                                : std::uint8_t((3 * centre + column(i + 1) + 7) >> 4);
        }
        return;
    }
    for (int x = 0; x < count; ++x) {
        const int i = std::min(x / 2, last);
        out[x] = x % 2 == 0 ? std::uint8_t((3 * near[i] + near[std::max(i - 1, 0)] + 1) >> 2)
                            : std::uint8_t((3 * near[i] + near[std::min(i + 1, last)] + 2) >> 2);
    }
}

int ceilDiv(long long a, long long b) { return int((a + b - 1) / b); }

}  // namespace

std::optional<InterleavedBytes> reducedJpegPixels(const JpegCoefficients& coefficients, int threads)
{
    const JpegCoefficients& in = coefficients;
    const int kept = in.kept;
    const int bands = int(in.components.size());
    if ((bands != 1 && bands != 3) || (kept != 1 && kept != 2 && kept != 4 && kept != 8) || in.width <= 0 ||
        in.height <= 0)
        return std::nullopt;
    const int maxH = in.maxHorizontalSampling();
    const int maxV = in.maxVerticalSampling();
    const int mcusWide = ceilDiv(in.width, 8 * maxH);
    const int mcuRows = ceilDiv(in.height, 8 * maxV);
    const int outWidth = ceilDiv(static_cast<long long>(in.width) * kept, 8);
    const int outHeight = ceilDiv(static_cast<long long>(in.height) * kept, 8);
    const int rowsPerMcuRow = maxV * kept;

    std::vector<ComponentPlan> plans{std::size_t(bands)};
    bool anyUpsampled = false;
    for (int i = 0; i < bands; ++i) {
        const JpegComponent& from = in.components[std::size_t(i)];
        ComponentPlan& c = plans[std::size_t(i)];
        const int h = from.horizontalSampling, v = from.verticalSampling;
        if (h < 1 || v < 1 || maxH % h != 0 || maxV % v != 0 || from.blocksWide < mcusWide * h ||
            from.blocksHigh < mcuRows * v ||
            from.coefficients.size() < std::size_t(from.blocksWide) * std::size_t(from.blocksHigh) * kept * kept)
            return std::nullopt;
        // As libjpeg does: chroma through a larger transform, doubled while it stays
        // within 8 and the subsampling still covers it in both directions.
        int size = kept;
        while (size < 8 && (maxH * kept) % (h * size * 2) == 0 && (maxV * kept) % (v * size * 2) == 0)
            size *= 2;
        c.transform = blockTransform(from.quantisation, size, kept);
        c.stored = kept;
        c.blocksWide = from.blocksWide;
        c.samplesWide = from.blocksWide * size;
        c.width = ceilDiv(static_cast<long long>(in.width) * h * size, 8LL * maxH);
        c.height = ceilDiv(static_cast<long long>(in.height) * v * size, 8LL * maxV);
        c.across = maxH * kept / (h * size);
        c.down = maxV * kept / (v * size);
        c.rowsPerMcuRow = v * size;
        const bool upsampled = c.across > 1 || c.down > 1;
        anyUpsampled = anyUpsampled || upsampled;
        // libjpeg's triangle takes 2 x 1, 2 x 2 and 1 x 2 (this last also for narrow
        // planes), and only where it reduces less than 8 times.
        c.triangle = kept > 1 && ((c.across == 2 && (c.down == 1 || c.down == 2) && c.width > 2) ||
                                  (c.across == 1 && c.down == 2));
    }

    // Planes of the upsampled components, whole: their rows are read for the output rows
    // on either side of each.
    std::vector<PixelBytes> planes{std::size_t(bands)};
    if (anyUpsampled) {
        for (int i = 0; i < bands; ++i) {
            const ComponentPlan& c = plans[std::size_t(i)];
            if (c.across == 1 && c.down == 1)
                continue;
            planes[std::size_t(i)].resize(std::size_t(c.samplesWide) * std::size_t(mcuRows) * c.rowsPerMcuRow);
        }
        const int blockRows = mcuRows;
        const int parts = partsFor(blockRows, threads);
        inParts(threads, parts, [&](int part) {
            for (int row = blockRows * part / parts; row < blockRows * (part + 1) / parts; ++row)
                for (int i = 0; i < bands; ++i) {
                    const ComponentPlan& c = plans[std::size_t(i)];
                    if (c.across == 1 && c.down == 1)
                        continue;
                    const JpegComponent& from = in.components[std::size_t(i)];
                    const int size = c.transform.size;
                    const int blockRowsHere = from.verticalSampling;
                    for (int r = 0; r < blockRowsHere; ++r) {
                        const int by = row * blockRowsHere + r;
                        transformRow(c.transform,
                                     from.coefficients.data() + std::size_t(by) * c.blocksWide * kept * kept, kept,
                                     c.blocksWide, planes[std::size_t(i)].data() + std::size_t(by) * size * c.samplesWide,
                                     c.samplesWide);
                    }
                }
        });
    }

    InterleavedBytes out = unsetPicture(outWidth, outHeight, bands);
    const int parts = partsFor(mcuRows, threads);
    inParts(threads, parts, [&](int part) {
        // A row of MCUs' samples of each component at the output's resolution.
        std::vector<std::vector<std::uint8_t>> rows{std::size_t(bands)};
        for (int i = 0; i < bands; ++i) {
            const ComponentPlan& c = plans[std::size_t(i)];
            rows[std::size_t(i)].resize(std::size_t(std::max(c.samplesWide * c.across, outWidth)) * rowsPerMcuRow);
        }
        for (int mcuRow = mcuRows * part / parts; mcuRow < mcuRows * (part + 1) / parts; ++mcuRow) {
            const int firstRow = mcuRow * rowsPerMcuRow;
            const int rowCount = std::min(rowsPerMcuRow, outHeight - firstRow);
            std::array<std::ptrdiff_t, 3> strides{};
            for (int i = 0; i < bands; ++i) {
                const ComponentPlan& c = plans[std::size_t(i)];
                const JpegComponent& from = in.components[std::size_t(i)];
                std::uint8_t* to = rows[std::size_t(i)].data();
                if (c.across == 1 && c.down == 1) {
                    strides[std::size_t(i)] = c.samplesWide;
                    const int size = c.transform.size;
                    for (int r = 0; r < from.verticalSampling; ++r) {
                        const int by = mcuRow * from.verticalSampling + r;
                        transformRow(c.transform,
                                     from.coefficients.data() + std::size_t(by) * c.blocksWide * kept * kept, kept,
                                     c.blocksWide, to + std::ptrdiff_t(r) * size * c.samplesWide, c.samplesWide);
                    }
                } else {
                    strides[std::size_t(i)] = outWidth;
                    for (int r = 0; r < rowCount; ++r)
                        upsampledRow(c, planes[std::size_t(i)].data(), c.samplesWide, firstRow + r, outWidth,
                                     to + std::ptrdiff_t(r) * outWidth);
                }
            }
            for (int r = 0; r < rowCount; ++r) {
                std::uint8_t* target = out.bytes.data() + (std::size_t(firstRow) + r) * outWidth * bands;
                const std::uint8_t* c0 = rows[0].data() + r * strides[0];
                if (bands == 1) {
                    std::copy(c0, c0 + outWidth, target);
                    continue;
                }
                const std::uint8_t* c1 = rows[1].data() + r * strides[1];
                const std::uint8_t* c2 = rows[2].data() + r * strides[2];
                if (in.storedAsRgb)
                    interleaved(c0, c1, c2, outWidth, target);
                else
                    rgbFromYCbCr(c0, c1, c2, outWidth, target);
            }
        }
    });
    return out;
}

// ---------------------------------------------------------------------------------------
// Resampling.

namespace {

// Weights in 14-bit fixed point: the sums of 8-bit samples stay well within 32 bits.
constexpr int weightShift = 14;
constexpr int weightOne = 1 << weightShift;

// For each output position, the first input position it reads (edges clamped by
// `index`) and its taps' weights, summing to exactly weightOne.
struct Taps {
    int count = 0;              // taps an output position
    std::vector<int> index;     // [out * count + t]: input positions, clamped to the side
    std::vector<int> weight;    // [out * count + t]
};

double lanczos3(double x)
{
    x = std::abs(x);
    if (x < 1e-9)
        return 1.0;
    if (x >= 3.0)
        return 0.0;
    const double pi = 3.14159265358979323846;
    return 3.0 * std::sin(pi * x) * std::sin(pi * x / 3.0) / (pi * pi * x * x);
}

Taps tapsFor(int inSize, int outSize)
{
    const double factor = double(inSize) / outSize;
    const double support = 3.0 * std::max(1.0, factor);
    Taps taps;
    taps.count = int(std::ceil(2 * support)) + 1;
    taps.index.resize(std::size_t(outSize) * taps.count);
    taps.weight.resize(std::size_t(outSize) * taps.count);
    std::vector<double> w(std::size_t(taps.count));
    for (int o = 0; o < outSize; ++o) {
        const double centre = (o + 0.5) * factor - 0.5;
        const int first = int(std::floor(centre - support)) + 1;
        double sum = 0;
        for (int t = 0; t < taps.count; ++t) {
            w[std::size_t(t)] = lanczos3((first + t - centre) / std::max(1.0, factor));
            sum += w[std::size_t(t)];
        }
        int total = 0, largest = 0;
        for (int t = 0; t < taps.count; ++t) {
            const std::size_t at = std::size_t(o) * taps.count + t;
            taps.index[at] = std::clamp(first + t, 0, inSize - 1);
            taps.weight[at] = int(std::lround(w[std::size_t(t)] / sum * weightOne));
            total += taps.weight[at];
            if (taps.weight[at] > taps.weight[std::size_t(o) * taps.count + largest])
                largest = t;
        }
        taps.weight[std::size_t(o) * taps.count + largest] += weightOne - total;
    }
    return taps;
}

std::uint8_t weighedByte(int sum) { return clampedByte((sum + weightOne / 2) >> weightShift); }

// One output row from `count` input rows and their weights.
GREL_VECTOR_KERNEL void weighedRows(const std::uint8_t* const* rows, const int* weights, int count, int length,
                                    std::uint8_t* out) noexcept
{
    constexpr int chunk = 256;
    int sums[chunk];
    for (int start = 0; start < length; start += chunk) {
        const int n = std::min(chunk, length - start);
        for (int i = 0; i < n; ++i)
            sums[i] = weightOne / 2;
        for (int t = 0; t < count; ++t) {
            const std::uint8_t* row = rows[t] + start;
            const int w = weights[t];
            for (int i = 0; i < n; ++i)
                sums[i] += w * row[i];
        }
        for (int i = 0; i < n; ++i)
            out[start + i] = clampedByte(sums[i] >> weightShift);
    }
}

void weighedAcross(const Taps& taps, const std::uint8_t* row, int bands, int outWidth, std::uint8_t* out)
{
    for (int o = 0; o < outWidth; ++o) {
        const int* index = &taps.index[std::size_t(o) * taps.count];
        const int* weight = &taps.weight[std::size_t(o) * taps.count];
        for (int b = 0; b < bands; ++b) {
            int sum = 0;
            for (int t = 0; t < taps.count; ++t)
                sum += weight[t] * row[index[t] * bands + b];
            out[o * bands + b] = weighedByte(sum);
        }
    }
}

}  // namespace

InterleavedBytes resampledPixels(const std::uint8_t* pixels, int width, int height, int bands, int outWidth,
                                 int outHeight, int threads)
{
    const Taps down = tapsFor(height, outHeight);
    const Taps across = tapsFor(width, outWidth);
    const std::size_t inRow = std::size_t(width) * bands;
    InterleavedBytes out = unsetPicture(outWidth, outHeight, bands);
    const int parts = partsFor(outHeight, threads);
    inParts(threads, parts, [&](int part) {
        std::vector<std::uint8_t> column(inRow);
        std::vector<const std::uint8_t*> rows(std::size_t(down.count));
        for (int y = outHeight * part / parts; y < outHeight * (part + 1) / parts; ++y) {
            for (int t = 0; t < down.count; ++t)
                rows[std::size_t(t)] = pixels + std::size_t(down.index[std::size_t(y) * down.count + t]) * inRow;
            weighedRows(rows.data(), &down.weight[std::size_t(y) * down.count], down.count, int(inRow), column.data());
            weighedAcross(across, column.data(), bands, outWidth,
                          out.bytes.data() + std::size_t(y) * outWidth * bands);
        }
    });
    return out;
}

}  // namespace grel::detail

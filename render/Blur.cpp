#include "render/Blur.h"

#include "render/Noise.h"
#include "render/PixelMemory.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <tuple>

namespace grel::detail {

namespace {

// Blurs wider than this many cells convolve means of blocks of cells; the blocks are
// made so that the blur still spans about blockSigma of them.
constexpr double directSigmaLimit = 8;
constexpr double blockSigma = 5;

// Runs body(begin, end) over [0, count) in groups of at least `least` items.
void inGroups(int count, int least, const ParallelFor& parallel, const std::function<void(int, int)>& body)
{
    if (count <= 0)
        return;
    const int groups = std::clamp(count / std::max(1, least), 1, 64);
    if (groups == 1) {
        body(0, count);
        return;
    }
    parallel(groups, [&](int g) { body(g * count / groups, (g + 1) * count / groups); });
}

// Eight floats, in whatever vector registers the instruction set has: the arithmetic is
// that of each lane alone, as in a scalar loop.
using Floats8 = float __attribute__((vector_size(32)));

// Eight floats from any float, aligned or not: a copy, which the compilers make one
// unaligned load (a cast to a vector type of lesser alignment is one to GCC alone).
[[gnu::always_inline]] inline void loadFloats8(Floats8& into, const float* at)
{
    std::memcpy(&into, at, sizeof into);
}

// The symmetric taps (radius r) summed over rows of the same width: out[x] =
// taps[r] row(r)[x] + the sum over t < r of taps[t] (row(t)[x] + row(2r - t)[x]), added
// in that order. Blocks of 32 outputs keep their sums in registers over all the taps
// rather than adding each tap's pair into the output row in memory (a load and a store
// of the output per tap); the same operations in the same order, so the same values.
// Always inlined, so that it is built with the instruction set of its caller.
template <typename RowAt>
[[gnu::always_inline]] inline void symmetricSum(RowAt&& row, int width, const float* taps, int r,
                                                float* __restrict out)
{
    constexpr int vectors = 4;
    constexpr int block = 8 * vectors;
    const float centre = taps[r];
    auto blockAt = [&](int x) __attribute__((always_inline)) {
        Floats8 sum[vectors];
        const float* c = row(r) + x;
        Floats8 in, other;
        for (int v = 0; v < vectors; ++v) {
            loadFloats8(in, c + 8 * v);
            sum[v] = centre * in;
        }
        for (int t = 0; t < r; ++t) {
            const float k = taps[t];
            const float* a = row(t) + x;
            const float* b = row(2 * r - t) + x;
            for (int v = 0; v < vectors; ++v) {
                loadFloats8(in, a + 8 * v);
                loadFloats8(other, b + 8 * v);
                sum[v] += k * (in + other);
            }
        }
        std::memcpy(out + x, sum, sizeof sum);
    };
    int x = 0;
    for (; x + block <= width; x += block)
        blockAt(x);
    if (x < width && width >= block) {
        // The last block overlaps the one before: its outputs there come out the same.
        blockAt(width - block);
        return;
    }
    for (; x < width; ++x) {
        float sum = centre * row(r)[x];
        for (int t = 0; t < r; ++t)
            sum += taps[t] * (row(t)[x] + row(2 * r - t)[x]);
        out[x] = sum;
    }
}

// One row convolved with the symmetric taps (radius r), extended by its edge values.
GREL_VECTOR_KERNEL
void convolveRow(const float* in, int width, const float* taps, int r, float* out, std::vector<float>& line)
{
    line.resize(static_cast<std::size_t>(width) + 2 * r);
    std::fill_n(line.data(), r, in[0]);
    std::copy_n(in, width, line.data() + r);
    std::fill_n(line.data() + r + width, r, in[width - 1]);
    const float* l = line.data();
    symmetricSum([l](int t) { return l + t; }, width, taps, r, out);
}

// One row of the convolution down the columns: rows[t] is the row t - r rows away.
GREL_VECTOR_KERNEL
void convolveDownRows(const std::vector<const float*>& rows, int width, const float* taps, int r, float* __restrict out)
{
    const float* const* at = rows.data();
    symmetricSum([at](int t) { return at[t]; }, width, taps, r, out);
}

// Rows [first, first + count) of the convolution down the columns of a grid `size` rows
// tall and `width` wide, extended by its edge rows, whose rows [top, ...) are in
// `across`; into `out`, row `first` first. Rows are spread over `parallel` in groups of
// at least `least`.
void convolveColumns(const float* across, int top, int size, int width, const float* taps, int r,
                     int first, int count, float* out, int least, const ParallelFor& parallel)
{
    inGroups(count, least, parallel, [&](int begin, int end) {
        std::vector<const float*> rows(static_cast<std::size_t>(2 * r + 1));
        for (int y = first + begin; y < first + end; ++y) {
            for (int t = 0; t <= 2 * r; ++t)
                rows[static_cast<std::size_t>(t)] =
                    across + static_cast<std::size_t>(std::clamp(y - r + t, 0, size - 1) - top) * width;
            convolveDownRows(rows, width, taps, r, out + static_cast<std::size_t>(y - first) * width);
        }
    });
}

// The means of the d x d blocks of the d rows `rows` (`width` cells, extended by their
// edge cells) into `blocks`, block bx covering cells from bx d - p on, `coarseWidth` of
// them; `sums` (width cells) is working memory: the rows' sums, added in order, then
// each block's d sums in order.
GREL_VECTOR_KERNEL
void blockMeans(const float* const* rows, int d, int width, int p, int coarseWidth, float* __restrict sums,
                float* __restrict blocks)
{
    std::copy_n(rows[0], width, sums);
    for (int j = 1; j < d; ++j) {
        const float* __restrict row = rows[j];
        for (int x = 0; x < width; ++x)
            sums[x] += row[x];
    }
    const float unit = 1.0f / float(d * d);
    for (int bx = 0; bx < coarseWidth; ++bx) {
        const int x0 = bx * d - p;
        float sum;
        if (x0 >= 0 && x0 + d <= width) {
            // Inside the row: no cell needs its clamp.
            const float* __restrict at = sums + x0;
            sum = at[0];
            for (int j = 1; j < d; ++j)
                sum += at[j];
        } else {
            sum = sums[std::clamp(x0, 0, width - 1)];
            for (int j = 1; j < d; ++j)
                sum += sums[std::clamp(x0 + j, 0, width - 1)];
        }
        blocks[bx] = sum * unit;
    }
}

// Bilinear read of coarse cells at fine columns: out[x] = upper/lower rows mixed by
// `weight`, then columns first[x] and second[x] (first[x] + 1) mixed by across[x], by
// permutes of eight coarse cells at a time where the instruction set has them.
GREL_VECTOR_KERNEL
void readCoarseRow(const float* upper, const float* lower, float weight, const int* first, const int* second,
                   const float* across, int width, float* out, std::vector<float>& mixed, int coarseWidth)
{
    mixed.resize(static_cast<std::size_t>(coarseWidth));
    float* __restrict m = mixed.data();
    for (int x = 0; x < coarseWidth; ++x)
        m[x] = upper[x] + weight * (lower[x] - upper[x]);
    interpolateBetween(m, coarseWidth, first, second, across, width, out);
}

}  // namespace

CellGaussian::CellGaussian(float sigma)
{
    double s = std::min<double>(sigma, 1 << 16);
    if (!(s > 0.3)) {
        taps_ = {1.0f};
        return;
    }
    if (s > directSigmaLimit) {
        decimation_ = static_cast<int>(s / blockSigma);
        // The block means add (d^2 - 1) / 12 cells^2 of variance and the bilinear read
        // back (d^2 - 1) / 6.
        const double d = decimation_;
        s = std::sqrt((s * s - (d * d - 1) / 4) / (d * d));
    }
    radius_ = static_cast<int>(std::ceil(3 * s));
    std::vector<double> weights(static_cast<std::size_t>(2 * radius_ + 1));
    double total = 0;
    for (int k = -radius_; k <= radius_; ++k)
        total += weights[static_cast<std::size_t>(k + radius_)] = std::exp(-0.5 * k * k / (s * s));
    for (double w : weights)
        taps_.push_back(static_cast<float>(w / total));
    if (decimation_ == 1) {
        reach_ = radius_;
    } else {
        // Far enough that the outermost blocks hold only the grid's edge cells.
        padding_ = decimation_ * (radius_ + 2);
        reach_ = decimation_ * (radius_ + 2);
    }
}

void CellGaussian::blurRows(const float* grid, int width, int height, int from, int to, float* out,
                            const ParallelFor& parallel) const
{
    blurRows([grid, width](int y) { return grid + static_cast<std::size_t>(y) * width; }, width, height, from, to, out,
             parallel);
}

void CellGaussian::blurRows(const std::function<const float*(int)>& rowOf, int width, int height, int from, int to,
                            float* out, const ParallelFor& parallel) const
{
    from = std::max(from, 0);
    to = std::min(to, height);
    if (width < 1 || to <= from)
        return;
    const int r = radius_;
    const float* taps = taps_.data();
    const auto gridRow = [&](int y) { return rowOf(std::clamp(y, 0, height - 1)); };
    if (decimation_ == 1) {
        const int top = std::max(0, from - r);
        const int bottom = std::min(height, to + r);
        // Every cell is written before it is read: not zeroed first.
        PixelVector<float> across(static_cast<std::size_t>(bottom - top) * width);
        inGroups(bottom - top, 16, parallel, [&](int begin, int end) {
            std::vector<float> line;
            for (int i = begin; i < end; ++i)
                throwingKernel(&convolveRow)(gridRow(top + i), width, taps, r,
                                             across.data() + static_cast<std::size_t>(i) * width, line);
        });
        convolveColumns(across.data(), top, height, width, taps, r, from, to - from, out, 16, parallel);
        return;
    }

    // Blocks of d x d cells of the grid extended by its edges, block (X, Y) covering
    // cells from (X d - padding, Y d - padding) on.
    const int d = decimation_;
    const int p = padding_;
    const int coarseWidth = (width + 2 * p + d - 1) / d;
    const int coarseHeight = (height + 2 * p + d - 1) / d;
    const auto coarseTap = [d, p](int fine, int size) {
        const double u = std::clamp((fine + p + 0.5) / d - 0.5, 0.0, double(size - 1));
        const int i = std::min(static_cast<int>(u), std::max(0, size - 2));
        return std::pair{i, static_cast<float>(u - i)};
    };
    const int firstCoarse = coarseTap(from, coarseHeight).first;
    const int lastCoarse = std::min(coarseHeight - 1, coarseTap(to - 1, coarseHeight).first + 1);
    const int top = std::max(0, firstCoarse - r);
    const int bottom = std::min(coarseHeight, lastCoarse + 1 + r);
    const std::size_t cw = static_cast<std::size_t>(coarseWidth);
    PixelVector<float> across(static_cast<std::size_t>(bottom - top) * cw);
    inGroups(bottom - top, 4, parallel, [&](int begin, int end) {
        std::vector<float> sums(static_cast<std::size_t>(width));
        std::vector<float> blocks(cw);
        std::vector<float> line;
        std::vector<const float*> rows(static_cast<std::size_t>(d));
        for (int i = begin; i < end; ++i) {
            const int y0 = (top + i) * d - p;
            for (int j = 0; j < d; ++j)
                rows[static_cast<std::size_t>(j)] = gridRow(y0 + j);
            blockMeans(rows.data(), d, width, p, coarseWidth, sums.data(), blocks.data());
            throwingKernel(&convolveRow)(blocks.data(), coarseWidth, taps, r,
                                         across.data() + static_cast<std::size_t>(i) * cw, line);
        }
    });
    PixelVector<float> blurred(static_cast<std::size_t>(lastCoarse - firstCoarse + 1) * cw);
    convolveColumns(across.data(), top, coarseHeight, coarseWidth, taps, r, firstCoarse, lastCoarse - firstCoarse + 1,
                    blurred.data(), 4, parallel);
    // The padding keeps every fine cell's taps inside the blocks: no clamp is needed.
    std::vector<int> firstColumn(static_cast<std::size_t>(width));
    std::vector<int> secondColumn(static_cast<std::size_t>(width));
    std::vector<float> acrossWeight(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x) {
        const auto at = static_cast<std::size_t>(x);
        std::tie(firstColumn[at], acrossWeight[at]) = coarseTap(x, coarseWidth);
        secondColumn[at] = firstColumn[at] + 1;
    }
    inGroups(to - from, 16, parallel, [&](int begin, int end) {
        std::vector<float> mixed;
        for (int y = from + begin; y < from + end; ++y) {
            const auto [i, w] = coarseTap(y, coarseHeight);
            const float* upper = blurred.data() + static_cast<std::size_t>(i - firstCoarse) * cw;
            const float* lower = upper + cw;
            throwingKernel(&readCoarseRow)(upper, lower, w, firstColumn.data(), secondColumn.data(),
                                           acrossWeight.data(), width, out + static_cast<std::size_t>(y - from) * width,
                                           mixed, coarseWidth);
        }
    });
}

}  // namespace grel::detail

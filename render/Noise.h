#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace grel::detail {

// The random generator's infinite noise: a uniform value in 0...1 for every whole
// lattice point, the same on every call (an integer hash of the coordinates).
inline float latticeNoise(std::int64_t i, std::int64_t j)
{
    std::uint32_t h = static_cast<std::uint32_t>(i) * 0x9E3779B1u ^ static_cast<std::uint32_t>(i >> 32);
    h ^= static_cast<std::uint32_t>(j) * 0x85EBCA77u + 0x632BE5ABu + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint32_t>(j >> 32) * 0xC2B2AE3Du;
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return static_cast<float>(h >> 8) * (1.0f / 16777216.0f);
}

// A texture's non-decreasing lattice indices of n pixels by groups of eight, made once for
// all its rows: each group's first index, or -1 where its indices span more than eight
// lattice points (cells under a pixel wide), and each pixel's index less its group's first.
struct GroupedIndices {
    std::vector<int> first;     // n / 8 groups
    std::vector<int> relative;  // n
    void make(const int* index, int n);
};

// out[x] = a + weight[x] (b - a) with a and b the lattice values at index[x] and
// index[x] + 1, `groups` made from the indices. `lattice` may be read up to latticeSlack
// values past the last index + 1. With AVX2, eight pixels at a time by in-register
// permutes instead of loads from computed addresses, where the group spans at most eight
// lattice points; the same arithmetic, so the same values.
inline constexpr std::size_t latticeSlack = 8;
void interpolateAlongX(const float* lattice, const int* index, const GroupedIndices& groups, const float* weight,
                       int n, float* out);

// out[x] = a + weight[x] (b - a) for x < n, a = values[first[x]], b = values[second[x]],
// for indices into `count` values. With AVX2, eight at a time by permutes of the eight
// values from the group's first index on, where the group's indices all fall among
// them (a grid read back at a finer resolution); the same arithmetic, so the same values.
void interpolateBetween(const float* values, int count, const int* first, const int* second, const float* weight,
                        int n, float* out);

// The columns [from, to) of such taps that read their values back at twice their
// resolution, as a grid read back at pixel centres does away from its edges: with k =
// first[from], column from + 2i reads values k + i and k + i + 1 at 0.75 of the way and
// column from + 2i + 1 values k + i + 1 and k + i + 2 at 0.25. None (from == to) where no
// two columns pair so; found once for taps that serve many rows.
struct DoubledTaps {
    int from = 0;
    int to = 0;
};
DoubledTaps doubledTaps(const int* first, const int* second, const float* weight, int n);

// interpolateBetween with the columns of `doubled` made from the values in order, eight
// pairs of columns from three loads of eight values, without the permutes and the checks
// of each group's indices; the same arithmetic, so the same values.
void interpolateBetween(const float* values, int count, const int* first, const int* second, const float* weight,
                        int n, float* out, DoubledTaps doubled);

// A grain texture: the noise blown up so that each lattice point becomes a cell `cell`
// pixels wide, bilinearly interpolated, sampled at pixel centres, the lattice moved by
// `offset` on both axes. Made for the columns x0 ... x0 + n - 1; rows one at a time.
class GrainTexture {
public:
    GrainTexture(double cell, int offset, int x0, int n) : cell_(cell), offset_(offset)
    {
        first_ = static_cast<std::int64_t>(std::floor((x0 + 0.5) / cell - 0.5));
        const std::int64_t last = static_cast<std::int64_t>(std::floor((x0 + n - 0.5) / cell - 0.5)) + 1;
        // Room past the last lattice point for the eight-wide reads of interpolateAlongX.
        latticePoints_ = static_cast<std::size_t>(last - first_ + 1);
        lattice_.resize(latticePoints_ + latticeSlack);
        index_.resize(n);
        weight_.resize(n);
        for (int x = 0; x < n; ++x) {
            const double u = (x0 + x + 0.5) / cell - 0.5;
            const double uf = std::floor(u);
            index_[x] = static_cast<int>(static_cast<std::int64_t>(uf) - first_);
            weight_[x] = static_cast<float>(u - uf);
        }
        groups_.make(index_.data(), n);
    }

    // The texture of row y, as the two lattice rows around it, each interpolated along x
    // once and kept while the following rows still need it, and the row's weight
    // between them: pixel x of row y is above[x] + weight (below[x] - above[x]) (what
    // `at` computes), for x in 0 ... n - 1. Always inlined, so that it is built with the
    // instruction set of its caller.
    struct Rows {
        const float* above;
        const float* below;
        float weight;
        [[gnu::always_inline]] float at(int x) const { return above[x] + weight * (below[x] - above[x]); }
    };
    [[gnu::always_inline]] Rows rows(int y)
    {
        const double v = (y + 0.5) / cell_ - 0.5;
        const double vf = std::floor(v);
        const std::int64_t j = static_cast<std::int64_t>(vf) + offset_;
        const float wy = static_cast<float>(v - vf);
        if (!(hasRows_ && j == rowJ_)) {
            if (hasRows_ && j == rowJ_ + 1) {
                above_.swap(below_);
            } else {
                latticeRow(j, above_);
            }
            latticeRow(j + 1, below_);
            rowJ_ = j;
            hasRows_ = true;
        }
        return {above_.data(), below_.data(), wy};
    }

private:
    double cell_;
    int offset_;
    std::int64_t first_ = 0;
    std::size_t latticePoints_ = 0;
    std::vector<float> lattice_;  // latticePoints_ values, then latticeSlack unused
    std::vector<int> index_;
    GroupedIndices groups_;
    std::vector<float> weight_;
    bool hasRows_ = false;
    std::int64_t rowJ_ = 0;
    std::vector<float> above_, below_;  // lattice rows rowJ_ and rowJ_ + 1 along x

    [[gnu::always_inline]] void latticeRow(std::int64_t j, std::vector<float>& out)
    {
        for (std::size_t k = 0; k < latticePoints_; ++k)
            lattice_[k] = latticeNoise(first_ + static_cast<std::int64_t>(k) + offset_, j);
        out.resize(index_.size());
        interpolateAlongX(lattice_.data(), index_.data(), groups_, weight_.data(), static_cast<int>(index_.size()),
                          out.data());
    }
};

}  // namespace grel::detail

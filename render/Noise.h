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

// One row of a grain texture: the noise blown up so that each lattice point becomes a
// cell `cell` pixels wide, bilinearly interpolated, sampled at the pixel centres of
// row y from column x0 on. `offset` moves the lattice (both axes).
class GrainRow {
public:
    GrainRow(double cell, int offset, int y, int x0, int n) : x0_(x0)
    {
        const double v = (y + 0.5) / cell - 0.5;
        const double jf = std::floor(v);
        const std::int64_t j = static_cast<std::int64_t>(jf) + offset;
        const float wy = static_cast<float>(v - jf);
        const double uFirst = (x0 + 0.5) / cell - 0.5;
        const double uLast = (x0 + n - 0.5) / cell - 0.5;
        first_ = static_cast<std::int64_t>(std::floor(uFirst));
        const std::int64_t last = static_cast<std::int64_t>(std::floor(uLast)) + 1;
        column_.resize(static_cast<std::size_t>(last - first_ + 1));
        for (std::int64_t k = first_; k <= last; ++k) {
            const float a = latticeNoise(k + offset, j);
            const float b = latticeNoise(k + offset, j + 1);
            column_[static_cast<std::size_t>(k - first_)] = a + wy * (b - a);
        }
        index_.resize(n);
        weight_.resize(n);
        for (int x = 0; x < n; ++x) {
            const double u = (x0 + x + 0.5) / cell - 0.5;
            const double uf = std::floor(u);
            index_[x] = static_cast<int>(static_cast<std::int64_t>(uf) - first_);
            weight_[x] = static_cast<float>(u - uf);
        }
    }

    // The texture at column x0 + x.
    float at(int x) const
    {
        const float a = column_[index_[x]];
        const float b = column_[index_[x] + 1];
        return a + weight_[x] * (b - a);
    }

private:
    int x0_;
    std::int64_t first_ = 0;
    std::vector<float> column_;
    std::vector<int> index_;
    std::vector<float> weight_;
};

}  // namespace grel::detail

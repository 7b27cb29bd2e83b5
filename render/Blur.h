#pragma once

#include <functional>
#include <vector>

#include "render/Nodes.h"

namespace grel::detail {

// A Gaussian blur of a grid of cells extended outward by its edge cells, for the wide
// blurs' reduced copy, computed a window of rows at a time: rows [from, to) of the blur
// read only rows [from - reach(), to + reach()) of the grid (those inside it). Every
// cell of the blur is the same sum of the same cells in the same order however the
// rows are split, so a grid blurred a window at a time equals the grid blurred whole.
// Blurs of up to a few cells convolve with the sampled Gaussian (to 3 standard
// deviations, the taps normalised); wider ones convolve the means of d x d cells (of
// the grid extended by its edges, aligned to a fixed origin beyond its top left cell)
// and read that back bilinearly. Either keeps a blur within half a level of 8 bits of
// the true Gaussian (three box passes were off by up to 3 levels at hard edges), at a
// cost that does not grow with the blur.
class CellGaussian {
public:
    // `sigma`: the standard deviation in cells; none leaves the cells as they are.
    CellGaussian() : taps_{1.0f} {}
    explicit CellGaussian(float sigma);
    int reach() const { return reach_; }
    // Rows [from, to) of the blur of the width x height grid `grid` (row y at
    // grid + y * width) into `out` (row from first).
    void blurRows(const float* grid, int width, int height, int from, int to, float* out,
                  const ParallelFor& parallel) const;
    // The same with the grid's row y at rowOf(y), for a grid kept in pieces.
    void blurRows(const std::function<const float*(int)>& rowOf, int width, int height, int from, int to,
                  float* out, const ParallelFor& parallel) const;

private:
    int decimation_ = 1;  // d
    int padding_ = 0;     // cells of the grid's extension before the first block of d
    int radius_ = 0;      // taps each side
    std::vector<float> taps_;
    int reach_ = 0;
};

}  // namespace grel::detail

#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "render/Nodes.h"

namespace grel::detail {

// The three box radii whose stacked box blurs approximate a Gaussian blur of standard
// deviation `sigma` (all 0 for a blur too small to change a pixel).
std::array<int, 3> gaussianBoxRadii(float sigma);

// Grey levels of a blur as 16-bit integers (0...1 scaled to 0...65535): the box sums
// are exact, so that a pixel's blur never depends on where the buffer starts.
std::vector<std::uint16_t> quantized(const float* grey, std::size_t count);

// Blurs a width x height buffer in place with three box passes per axis: the blur of
// the buffer extended outward by repeating its edge pixels. A pixel farther than the sum of the radii from every
// edge of the buffer that is not an edge of the picture gets the same value whatever
// the buffer, which is what makes tiles agree. Rows (and columns) are spread over
// `parallel`.
void boxBlur(std::vector<std::uint16_t>& pixels, int width, int height, const std::array<int, 3>& radii,
             const ParallelFor& parallel);

}  // namespace grel::detail

#pragma once

// A baseline JPEG's quantised DCT coefficients, as its entropy decoder leaves them, for a
// decoder of our own that reduces the picture straight from its lowest frequencies.
// libjpeg decodes the entropy-coded data in one thread; a large photo's thumbnail then
// waits on one core however many there are (see JpegEntropy.h and JpegPixels.h).

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "render/PixelMemory.h"

namespace grel::detail {

// One colour component: its blocks of 8 x 8 samples, of which `kept` x `kept` of the
// lowest frequencies are kept.
struct JpegComponent {
    // Sampling factors, 1 to 4 (a 4:2:0 photo's luma 2 x 2, its chroma 1 x 1).
    int horizontalSampling = 1;
    int verticalSampling = 1;
    // Blocks across and down the component's plane, every MCU's blocks included (the
    // picture's right and bottom MCUs run past its edges).
    int blocksWide = 0;
    int blocksHigh = 0;
    // The quantisation table, in natural (row-major) order.
    std::array<std::uint16_t, 64> quantisation{};
    // Block (bx, by)'s coefficients at [(by * blocksWide + bx) * kept * kept]: the
    // lowest `kept` frequencies down by the lowest `kept` across, row by row, quantised
    // as stored (multiply by `quantisation` for their values); DC the block's own value,
    // its prediction from the block before already added. Every MCU's blocks are
    // written, so that the memory is neither cleared first nor, a large photo's some
    // 30 MB, mapped afresh and given back for each thumbnail.
    PixelVector<std::int16_t> coefficients;
};

struct JpegCoefficients {
    int width = 0;
    int height = 0;
    // Lowest frequencies kept in each direction: 1, 2, 4 or 8. A picture reduced n
    // times (n = 8 / kept) needs no others.
    int kept = 8;
    // Components of a three-component picture stored as R, G, B (an Adobe marker says
    // so) rather than as Y, Cb, Cr.
    bool storedAsRgb = false;
    // One (grey) or three.
    std::vector<JpegComponent> components;

    int maxHorizontalSampling() const
    {
        int most = 1;
        for (const JpegComponent& c : components)
            most = std::max(most, c.horizontalSampling);
        return most;
    }
    int maxVerticalSampling() const
    {
        int most = 1;
        for (const JpegComponent& c : components)
            most = std::max(most, c.verticalSampling);
        return most;
    }
};

}  // namespace grel::detail

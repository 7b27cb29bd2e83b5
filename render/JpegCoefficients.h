#pragma once

// A baseline JPEG's DCT coefficients, as its entropy decoder leaves them, folded onto the
// frequencies that a picture reduced 2, 4 or 8 times has, for a decoder of our own that
// reduces the picture straight from them. libjpeg decodes the entropy-coded data in one
// thread; a large photo's thumbnail then waits on one core however many there are (see
// JpegEntropy.h and JpegPixels.h).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "render/PixelMemory.h"

namespace grel::detail {

// Where each coefficient of a block in the data's zigzag order lies in the block, row by
// row.
inline constexpr std::array<std::uint8_t, 64> zigzagToNatural = [] {
    std::array<std::uint8_t, 64> order{};
    int k = 0;
    // The anti-diagonals of the block in turn, the even ones walked up and to the right,
    // the odd ones down and to the left.
    for (int sum = 0; sum < 15; ++sum)
        for (int i = 0; i <= sum; ++i) {
            const int row = sum % 2 == 0 ? sum - i : i;
            const int column = sum - row;
            if (row < 8 && column < 8)
                order[std::size_t(k++)] = std::uint8_t(row * 8 + column);
        }
    return order;
}();

// One colour component: its blocks of 8 x 8 samples, each reduced to `kept` x `kept`.
struct JpegComponent {
    // Sampling factors, 1 to 4 (a 4:2:0 photo's luma 2 x 2, its chroma 1 x 1).
    int horizontalSampling = 1;
    int verticalSampling = 1;
    // Blocks across and down the component's plane, every MCU's blocks included (the
    // picture's right and bottom MCUs run past its edges).
    int blocksWide = 0;
    int blocksHigh = 0;
    // The side of each block in the reduced picture (reducedBlockSide): 1, 2, 4 or 8.
    int kept = 8;
    // The quantisation table, in natural (row-major) order.
    std::array<std::uint16_t, 64> quantisation{};
    // Block (bx, by)'s `kept` x `kept` frequencies at [(by * blocksWide + bx) * kept *
    // kept], row by row (FrequencyFolds): first the DC, quantised as stored (multiply by
    // quantisation[0] for its value), the block's own value with its prediction from the
    // block before added; then the others at their values, each with the higher
    // frequencies that fold onto it. Every MCU's blocks are written, so that the memory is
    // neither cleared first nor, a large photo's some 30 MB, mapped afresh and given back
    // for each thumbnail.
    PixelVector<std::int16_t> coefficients;
};

// The side of a component's blocks in the picture reduced 8 / kept times, as libjpeg
// reduces it: kept, doubled while it stays within 8 and the component's subsampling
// still covers it in both directions (a 4:2:0 photo's chroma blocks then need no
// upsampling at half size).
inline int reducedBlockSide(int kept, int maxHorizontal, int maxVertical, int horizontal, int vertical)
{
    int side = kept;
    while (side < 8 && (maxHorizontal * kept) % (horizontal * side * 2) == 0 &&
           (maxVertical * kept) % (vertical * side * 2) == 0)
        side *= 2;
    return side;
}

// Where each AC coefficient of a block goes when the block is reduced to side x side
// samples, each the mean of a square of its full inverse DCT (libjpeg's reduced
// transform): a frequency below the side stays, one above it folds onto the frequency
// whose cosine it equals at the reduced samples, weighed by the ratio of the squares'
// damping of the two (sin(r u pi / 16) / (r sin(u pi / 16)), r = 8 / side) and by its
// quantisation; those whose cosines vanish there drop out (slot `dropped`). An inverse
// DCT of side points, damped the same way, of the folded frequencies gives the reduced
// block. Indexed by the coefficient's place in zigzag order (1 to 63; past 63 for a bad
// run, dropped).
struct FrequencyFold {
    std::uint8_t slot;  // row by row in the side x side frequencies
    float weight;
};
inline constexpr std::uint8_t droppedFrequency = 64;
using FrequencyFolds = std::array<FrequencyFold, 80>;
FrequencyFolds frequencyFolds(const std::array<std::uint16_t, 64>& quantisation, int side);

// A folded frequency's value, saturated to the 16 bits it is kept in.
inline std::int16_t foldedValue(float sum)
{
    return std::int16_t(std::lrint(std::clamp(sum, -32768.0f, 32767.0f)));
}

struct JpegCoefficients {
    int width = 0;
    int height = 0;
    // The luma's blocks' side in the reduced picture: 1, 2, 4 or 8 (reduced 8 / kept
    // times).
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

// `whole`'s blocks (kept 8, every frequency quantised as stored: libjpeg's own
// coefficients) folded for the picture reduced 8 / kept times, as decodeJpegCoefficients
// gives them.
JpegCoefficients foldedCoefficients(const JpegCoefficients& whole, int kept);

}  // namespace grel::detail

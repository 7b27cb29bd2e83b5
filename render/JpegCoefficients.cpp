#include "render/JpegCoefficients.h"

#include <cmath>

namespace grel::detail {

namespace {

// Frequency u's fold, one way, for blocks reduced to `side` samples: where it goes
// (below side) and its weight, or nothing where its cosine vanishes at the reduced
// samples. At sample x of the reduced block the mean of r = 8 / side samples of
// cos((2X + 1) u pi / 16) is damping(u) cos((2x + 1) u pi / 2 side); that cosine is
// + or - the cosine of u mod 4 side mirrored into [0, side).
struct OneWayFold {
    int to = -1;
    double weight = 0;
};

double damping(int side, int u)
{
    const double pi = 3.14159265358979323846;
    const int r = 8 / side;
    return u == 0 ? 1.0 : std::sin(r * u * pi / 16) / (r * std::sin(u * pi / 16));
}

OneWayFold oneWayFold(int side, int u)
{
    int m = u % (4 * side);
    double sign = 1;
    if (m > 2 * side)
        m = 4 * side - m;
    if (m > side) {
        m = 2 * side - m;
        sign = -sign;
    }
    // The cosine is 0 at every reduced sample (m == side), or the frequency lands on the
    // DC, whose damping of an AC's is 0 (a square's mean of a whole period).
    if (m == side || (m == 0 && u != 0))
        return {};
    return {m, sign * damping(side, u) / damping(side, m)};
}

}  // namespace

FrequencyFolds frequencyFolds(const std::array<std::uint16_t, 64>& quantisation, int side)
{
    FrequencyFolds folds;
    folds.fill(FrequencyFold{droppedFrequency, 0.0f});
    for (int k = 1; k < 64; ++k) {
        const int natural = zigzagToNatural[std::size_t(k)];
        const OneWayFold across = oneWayFold(side, natural % 8), down = oneWayFold(side, natural / 8);
        if (across.to < 0 || down.to < 0)
            continue;
        folds[std::size_t(k)] = FrequencyFold{std::uint8_t(down.to * side + across.to),
                                              float(double(quantisation[std::size_t(natural)]) * across.weight *
                                                    down.weight)};
    }
    return folds;
}

JpegCoefficients foldedCoefficients(const JpegCoefficients& whole, int kept)
{
    JpegCoefficients folded = whole;
    folded.kept = kept;
    const int maxH = whole.maxHorizontalSampling(), maxV = whole.maxVerticalSampling();
    for (std::size_t c = 0; c < whole.components.size(); ++c) {
        const JpegComponent& from = whole.components[c];
        JpegComponent& to = folded.components[c];
        to.kept = reducedBlockSide(kept, maxH, maxV, from.horizontalSampling, from.verticalSampling);
        const std::size_t square = std::size_t(to.kept) * std::size_t(to.kept);
        const std::size_t blocks = std::size_t(from.blocksWide) * std::size_t(from.blocksHigh);
        const FrequencyFolds folds = frequencyFolds(from.quantisation, to.kept);
        to.coefficients.assign(blocks * square, 0);
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::int16_t* in = &from.coefficients[b * 64];
            std::array<float, 65> sums{};
            for (int k = 1; k < 64; ++k) {
                const std::int16_t value = in[zigzagToNatural[std::size_t(k)]];
                if (value != 0)
                    sums[folds[std::size_t(k)].slot] += folds[std::size_t(k)].weight * float(value);
            }
            std::int16_t* out = &to.coefficients[b * square];
            out[0] = in[0];
            for (std::size_t i = 1; i < square; ++i)
                out[i] = foldedValue(sums[i]);
        }
    }
    return folded;
}

}  // namespace grel::detail

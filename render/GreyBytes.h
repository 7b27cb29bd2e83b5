#pragma once

#include <cstdint>

#include "render/Steps.h"

namespace grel::detail {

// The mixer's grey, levels and contrast included, of pixel x of `Bands` 8-bit components
// (grey, grey + alpha, RGB, RGBA), not clamped. The weighted sum is scaled to 0...1
// last, so that a weight times 255 stays as exact as the weight. Always inlined, so
// that it is built with the instruction set of its caller.
class ByteMixer {
public:
    explicit ByteMixer(const steps::MixerLevels& mixer)
        : red_(static_cast<float>(mixer.red)), green_(static_cast<float>(mixer.green)),
          blue_(static_cast<float>(mixer.blue)), sum_(static_cast<float>(mixer.red + mixer.green + mixer.blue)),
          bias_(static_cast<float>(mixer.bias))
    {
    }
    static constexpr float unit = 1.0f / 255;
    template <int Bands>
    [[gnu::always_inline]] float grey(const std::uint8_t* __restrict raw, int x) const
    {
        if constexpr (Bands < 3)
            return sum_ * float(raw[Bands * x]) * unit + bias_;
        else
            return (red_ * float(raw[Bands * x]) + green_ * float(raw[Bands * x + 1]) +
                    blue_ * float(raw[Bands * x + 2])) *
                       unit +
                   bias_;
    }

    float red() const { return red_; }
    float green() const { return green_; }
    float blue() const { return blue_; }
    float sum() const { return sum_; }
    float bias() const { return bias_; }

private:
    float red_, green_, blue_, sum_, bias_;
};

// The loops below write opaque RGBA pixels: toByte of the grey in the three colour bytes,
// 255 in the fourth. With AVX2 they take eight pixels at a time, by the same IEEE
// operations in the same order as the plain loops (the clamps as max and min, which
// agree with clamp01 on every input, NaN included), so they give the same bytes; the
// compiler's own vector loops spend about three times as many instructions on the
// byte shuffles. Each returns how many pixels it wrote, from the first (all of them, or
// none without AVX2 or with fewer than eight), and leaves the rest to its caller.

// The mixer's grey of n pixels of `bands` (1 or 3) 8-bit components.
int mixedRGBAByVectors(const std::uint8_t* raw, int bands, int n, std::uint8_t* rgba, const ByteMixer& mixer);

// The grey of n floats.
int greyRGBAByVectors(const float* grey, int n, std::uint8_t* rgba);

// Not pixels but the point pass's 16-bit codes of the mixer's grey of n pixels of `bands`
// (1 or 3) 8-bit components: the grey at the nearest of entries + 1 levels over 0...1,
// read in `table` (entries + 1 codes) or, without one, the level's index; the same as
// ConversionNode::toneCodes of mixedGrey's floats, by the same operations, without the
// floats' row between.
int mixedCodesByVectors(const std::uint8_t* raw, int bands, int n, std::uint16_t* codes, const ByteMixer& mixer,
                        const std::uint16_t* table, int entries);

}  // namespace grel::detail

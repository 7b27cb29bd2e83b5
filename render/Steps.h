#pragma once

// The numbers of each conversion step, as small pure functions of the record and the
// image size, so that the conversion kernels and the tests read the same values.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>

#include "record/Adjustments.h"

namespace grel::steps {

// Levels, contrast and mixer: each of r, g, b becomes
// scale * (red * r + green * g + blue * b) + bias.
struct MixerLevels {
    double red = 0;    // scale * weight
    double green = 0;
    double blue = 0;
    double bias = 0;
};
inline constexpr double minimumSpan = 0.02;
double levelsSpan(const Adjustments& a);
MixerLevels mixerLevels(const Adjustments& a);

// Midtones: the gamma power, or nothing when the step is skipped.
std::optional<float> midtonesPower(const Adjustments& a);

// Shadows and highlights: the five tone-curve points, or nothing when skipped.
struct CurvePoint {
    double x;
    double y;
};
using ToneCurvePoints = std::array<CurvePoint, 5>;
std::optional<ToneCurvePoints> toneCurvePoints(const Adjustments& a);

// A smooth curve through the points that is monotone wherever the points are
// (Fritsch-Carlson monotone cubic Hermite); flat outside the first and last point.
class ToneCurve {
public:
    explicit ToneCurve(const ToneCurvePoints& points);
    double operator()(double x) const;

private:
    ToneCurvePoints points_;
    std::array<double, 5> slopes_{};
};

// HDR: the three radii, and whether the step runs at all.
struct HdrRadii {
    float shadowHighlight;
    float wideUnsharp;
    float fineUnsharp;
};
HdrRadii hdrRadii(double width, double radius);
bool hdrActive(const Adjustments& a);

// Clarity radius for an image `width` pixels wide.
float clarityRadius(double width);
bool clarityActive(const Adjustments& a);

// Fade: the lift f of black (each component c becomes (1 - f) c + f), or nothing.
std::optional<double> fadeLift(const Adjustments& a);

// Vignette: a brightness multiplier falling from 1 at `innerRadius` to
// `1 - amount` at `outerRadius` around (centreX, centreY).
struct Vignette {
    double centreX;
    double centreY;
    double innerRadius;
    double outerRadius;
    double amount;
};
std::optional<Vignette> vignette(const Adjustments& a, double width, double height);
// The multiplier at distance `d` from the centre: smoothstep between the radii (the
// other way round when they cross).
class VignetteRamp {
public:
    explicit VignetteRamp(const Vignette& v)
        : inner_(static_cast<float>(v.innerRadius)),
          inverseSpan_(static_cast<float>(1 / (v.outerRadius - v.innerRadius))),
          amount_(static_cast<float>(v.amount))
    {
    }
    float operator()(float d) const
    {
        float t = (d - inner_) * inverseSpan_;
        // Clamped to 0...1, NaN to 0: below by a select, above by an integer limit on the
        // bits of the non-negative value, as floats order as their bits do. Vector loops
        // take one instruction for the limit, where a select made GCC compute the
        // smoothstep of the unclamped values and blend the ends in (nine instructions
        // for the clamp of eight pixels).
        t = t > 0.0f ? t : 0.0f;
        t = std::bit_cast<float>(std::min(std::bit_cast<std::int32_t>(t), std::int32_t{0x3f800000}));
        return 1.0f - amount_ * (t * t * (3.0f - 2.0f * t));
    }
    // Whether the multiplier falls from the inner radius outward, as it does unless the
    // radii cross.
    bool fallsOutward() const { return inverseSpan_ > 0.0f; }
    // Whether distance `d` lies where the multiplier is exactly 1: the ramp's own test,
    // so that it never disagrees with operator().
    bool leavesAlone(float d) const { return !((d - inner_) * inverseSpan_ > 0.0f); }

private:
    float inner_;
    float inverseSpan_;
    float amount_;
};
inline float vignetteFactor(const Vignette& v, float d) { return VignetteRamp(v)(d); }

// Grain: the cell size of the fine layer (the coarse layer's is 2.4 times that) and the
// layer contrast k = 0.6 amount; nothing when skipped.
struct Grain {
    double cell;
    double coarseCell;
    double contrast;
};
inline constexpr int coarseGrainOffset = 4096;
double grainCellSize(double width, double size);
std::optional<Grain> grain(const Adjustments& a, double width);

// The W3C Overlay blend with `backdrop` as backdrop.
inline float overlay(float source, float backdrop)
{
    // Both sides computed, then selected: no branch on the picture's content.
    const float multiply = 2.0f * source * backdrop;
    const float screen = 1.0f - 2.0f * (1.0f - source) * (1.0f - backdrop);
    return backdrop <= 0.5f ? multiply : screen;
}

}  // namespace grel::steps

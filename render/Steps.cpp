/*
 * Turns adjustment values, and for size-dependent steps the picture's width and height, into the
 * numbers those steps work with: mixing weights, a power, curve points, radii and strengths. The
 * functions that return an optional give nothing when their setting is at or near neutral. No
 * state is shared and calls need no order, except that the points from toneCurvePoints go into a
 * ToneCurve, which works out its slopes once and then evaluates single values.
 */
#include "render/Steps.h"

#include <algorithm>
#include <cmath>

namespace grel::steps {

namespace {

// Limits a radius the way every neighbourhood step does: raised to `low` when at or
// below it, lowered to `high` above it. NaN ends at `low`, so that a step that gets a
// nonsense width still has a radius it can work with.
float limitedRadius(double r, double low, double high)
{
    if (!(r > low))
        return static_cast<float>(low);
    if (r > high)
        return static_cast<float>(high);
    return static_cast<float>(r);
}

}  // namespace

double levelsSpan(const Adjustments& a)
{
    const double span = a.whitePoint - a.blackPoint;
    // Written so that NaN also ends at the minimum.
    return span > minimumSpan ? span : minimumSpan;
}

MixerLevels mixerLevels(const Adjustments& a)
{
    const double s = a.contrast / levelsSpan(a);
    // The levels and the contrast about 0.5 fold into one linear step. Black 0.1, white 0.9 and
    // contrast 1 give s = 1.25 and an offset of -0.125, so a mixed grey of 0.1 lands on 0 and 0.9
    // on 1.
    return {s * a.red, s * a.green, s * a.blue, 0.5 - a.blackPoint * s - a.contrast * 0.5};
}

std::optional<float> midtonesPower(const Adjustments& a)
{
    if (!(std::abs(a.midtones) > 0.001))
        return std::nullopt;
    const float power = static_cast<float>(std::pow(2.0, -a.midtones));
    // Extreme midtones overflow the float to infinity or underflow it to 0.
    if (!std::isfinite(power) || power <= 0.0f)
        return std::nullopt;
    return power;
}

std::optional<ToneCurvePoints> toneCurvePoints(const Adjustments& a)
{
    if (a.shadows == 0 && a.highlights == 0)
        return std::nullopt;
    const double y1 = a.shadows * 0.18 + 0.25;
    double y3 = a.highlights * 0.18 + 0.75;
    // Keeps the curve rising: shadows 2 and highlights -1 give y1 = 0.61 and y3 = 0.57, which is
    // raised to 0.64. The middle point below is the mean of the two, 0.625.
    if (y3 <= y1 + 0.03)
        y3 = y1 + 0.03;
    const ToneCurvePoints points{{{0, 0},
                                  {0.25, y1},
                                  {0.5, ((y1 - 0.25) + y3 - 0.75) * 0.5 + 0.5},
                                  {0.75, std::min(y3, 0.97)},
                                  {1, 1}}};
    // Infinite highlights are capped to 0.97 at the fourth point but still show in the middle one.
    for (const auto& p : points)
        if (!std::isfinite(p.y))
            return std::nullopt;
    return points;
}

ToneCurve::ToneCurve(const ToneCurvePoints& points) : points_(points)
{
    // Fritsch-Carlson: secant slopes, averaged at inner points, zero at local extrema,
    // then limited so that no segment overshoots.
    std::array<double, 4> secant{};
    for (int i = 0; i < 4; ++i)
        secant[i] = (points_[i + 1].y - points_[i].y) / (points_[i + 1].x - points_[i].x);
    slopes_[0] = secant[0];
    slopes_[4] = secant[3];
    for (int i = 1; i < 4; ++i)
        slopes_[i] = secant[i - 1] * secant[i] <= 0 ? 0.0 : (secant[i - 1] + secant[i]) * 0.5;
    for (int i = 0; i < 4; ++i) {
        if (secant[i] == 0) {
            // A flat segment stays flat only with zero slopes at both ends; this also avoids
            // dividing by zero below.
            slopes_[i] = slopes_[i + 1] = 0;
            continue;
        }
        const double alpha = slopes_[i] / secant[i];
        const double beta = slopes_[i + 1] / secant[i];
        const double sum = alpha * alpha + beta * beta;
        if (sum > 9) {
            // Scales the pair back onto a circle of radius 3: alpha = beta = 3 gives a sum of 18,
            // and both become about 2.12.
            const double t = 3 / std::sqrt(sum);
            slopes_[i] = t * alpha * secant[i];
            slopes_[i + 1] = t * beta * secant[i];
        }
    }
}

double ToneCurve::operator()(double x) const
{
    if (!(x > points_[0].x))
        return points_[0].y;
    if (x >= points_[4].x)
        return points_[4].y;
    int i = 0;
    while (i < 3 && x >= points_[i + 1].x)
        ++i;
    const double h = points_[i + 1].x - points_[i].x;
    const double t = (x - points_[i].x) / h;
    const double t2 = t * t;
    const double t3 = t2 * t;
    // Cubic Hermite form; h converts the slopes from per unit of x to per segment.
    return (2 * t3 - 3 * t2 + 1) * points_[i].y + (t3 - 2 * t2 + t) * h * slopes_[i] +
           (-2 * t3 + 3 * t2) * points_[i + 1].y + (t3 - t2) * h * slopes_[i + 1];
}

HdrRadii hdrRadii(double width, double radius)
{
    // Width 1000 and radius 0.5 give 20, 40 and 3.
    return {limitedRadius(width * (radius * 0.03 + 0.005), 1, 100),
            limitedRadius(width * (radius * 0.06 + 0.01), 2, 100), limitedRadius(width * 0.003, 1.5, 100)};
}

bool hdrActive(const Adjustments& a) { return a.hdrAmount > 0.001 && std::isfinite(a.hdrAmount); }

float clarityRadius(double width) { return limitedRadius(width * 0.01, 2, 100); }

bool clarityActive(const Adjustments& a) { return std::abs(a.clarity) > 0.001 && std::isfinite(a.clarity); }

std::optional<double> fadeLift(const Adjustments& a)
{
    if (!(a.fade > 0.001))
        return std::nullopt;
    return a.fade * 0.25;
}

std::optional<Vignette> vignette(const Adjustments& a, double width, double height)
{
    if (!(a.vignette > 0.001))
        return std::nullopt;
    // Half the diagonal, the distance from centre to corner: 250 for 400 by 300, so the outer
    // radius of 262.5 lies just beyond the corners.
    const double d = std::hypot(width, height) * 0.5;
    Vignette v{width / 2, height / 2, d * (a.vignetteSize * 0.8 + 0.1), d * 1.05, a.vignette};
    if (!std::isfinite(v.innerRadius) || !std::isfinite(v.outerRadius) || !std::isfinite(v.amount) ||
        !std::isfinite(v.centreX) || !std::isfinite(v.centreY))
        return std::nullopt;
    return v;
}

double grainCellSize(double width, double size)
{
    const double c = size * width / 1500;
    // A NaN size fails the comparison and gives 1.
    return c > 1 ? c : 1;
}

std::optional<Grain> grain(const Adjustments& a, double width)
{
    if (!(a.grainAmount > 0.001))
        return std::nullopt;
    const double c = grainCellSize(width, a.grainSize);
    const Grain g{c, 2.4 * c, 0.6 * a.grainAmount};
    if (!std::isfinite(g.cell) || !std::isfinite(g.contrast))
        return std::nullopt;
    return g;
}

}  // namespace grel::steps

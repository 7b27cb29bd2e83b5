#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>
#include <limits>

#include <gtest/gtest.h>

#include "ReferenceBlur.h"

#include "render/Blur.h"
#include "render/GreyBytes.h"
#include "render/Nodes.h"
#include "render/Noise.h"
#include "render/Steps.h"

namespace grel::steps {
namespace {

Adjustments with(double Adjustments::*field, double value)
{
    Adjustments a;
    a.*field = value;
    return a;
}

TEST(LevelsStep, SpanNeverBelowTheMinimum)
{
    struct Case {
        double black, white, span;
    };
    for (const Case& c : {Case{0, 1, 1}, Case{0.2, 0.8, 0.6}, Case{0.5, 0.51, 0.02}, Case{0.5, 0.52, 0.52 - 0.5},
                          Case{0.6, 0.4, 0.02}, Case{0.5, 0.5, 0.02}, Case{0.4, 0.43, 0.43 - 0.4}}) {
        Adjustments a;
        a.blackPoint = c.black;
        a.whitePoint = c.white;
        EXPECT_DOUBLE_EQ(levelsSpan(a), c.span) << c.black << " " << c.white;
    }
    EXPECT_EQ(levelsSpan(with(&Adjustments::whitePoint, std::nan(""))), minimumSpan);
}

TEST(LevelsStep, MixerCoefficients)
{
    const MixerLevels plain = mixerLevels(Adjustments{});
    EXPECT_DOUBLE_EQ(plain.red, 0.3);
    EXPECT_DOUBLE_EQ(plain.green, 0.59);
    EXPECT_DOUBLE_EQ(plain.blue, 0.11);
    EXPECT_DOUBLE_EQ(plain.bias, 0);

    // Each component becomes 0.5 + contrast ((L - black) / span - 0.5).
    Adjustments a;
    a.contrast = 1.5;
    a.blackPoint = 0.1;
    a.whitePoint = 0.9;
    const MixerLevels m = mixerLevels(a);
    for (double L : {0.0, 0.1, 0.37, 0.9, 1.0}) {
        const double expected = 0.5 + 1.5 * ((L - 0.1) / 0.8 - 0.5);
        EXPECT_NEAR((m.red + m.green + m.blue) / (0.3 + 0.59 + 0.11) * L + m.bias, expected, 1e-12);
    }
}

TEST(MidtonesStep, SkippedWithinTheThreshold)
{
    for (double m : {0.0, 0.001, -0.001, std::nan("")})
        EXPECT_FALSE(midtonesPower(with(&Adjustments::midtones, m))) << m;
    EXPECT_FLOAT_EQ(*midtonesPower(with(&Adjustments::midtones, 1)), 0.5f);
    EXPECT_FLOAT_EQ(*midtonesPower(with(&Adjustments::midtones, -1)), 2.0f);
    EXPECT_TRUE(midtonesPower(with(&Adjustments::midtones, 0.0011)));
}

TEST(ToneCurveStep, PointsForShadowsAndHighlights)
{
    Adjustments a;
    a.shadows = 1;
    a.highlights = -1;
    const auto p = toneCurvePoints(a);
    ASSERT_TRUE(p);
    const double expected[5][2] = {{0, 0}, {0.25, 0.43}, {0.5, 0.5}, {0.75, 0.57}, {1, 1}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_DOUBLE_EQ((*p)[i].x, expected[i][0]);
        EXPECT_NEAR((*p)[i].y, expected[i][1], 1e-12) << i;
    }
}

TEST(ToneCurveStep, RunsOnAnyNonZeroValueAndCapsThePoints)
{
    EXPECT_FALSE(toneCurvePoints(Adjustments{}));
    EXPECT_TRUE(toneCurvePoints(with(&Adjustments::shadows, 0.001)));
    EXPECT_TRUE(toneCurvePoints(with(&Adjustments::highlights, -1e-9)));

    // y3 at least y1 + 0.03; point 3 at most 0.97; point 2 uses y3 before the cap.
    Adjustments a;
    a.shadows = 2;  // y1 = 0.61
    a.highlights = 1;  // y3 = 0.93 -> fine
    auto p = *toneCurvePoints(a);
    EXPECT_NEAR(p[3].y, 0.93, 1e-12);
    a.highlights = 2;  // y3 = 1.11 -> capped at 0.97, point 2 uses 1.11
    p = *toneCurvePoints(a);
    EXPECT_NEAR(p[3].y, 0.97, 1e-12);
    EXPECT_NEAR(p[2].y, ((0.61 - 0.25) + 1.11 - 0.75) * 0.5 + 0.5, 1e-12);
    a.shadows = 1;
    a.highlights = -1.5;  // y3 = 0.48 <= y1 + 0.03 = 0.46? no: 0.48 > 0.46 -> kept
    EXPECT_NEAR((*toneCurvePoints(a))[3].y, 0.48, 1e-12);
    a.highlights = -2;  // y3 = 0.39 -> raised to 0.46
    EXPECT_NEAR((*toneCurvePoints(a))[3].y, 0.46, 1e-12);
}

TEST(ToneCurveStep, SmoothThroughThePointsAndMonotoneWhereTheyAre)
{
    Adjustments a;
    a.shadows = -0.5;
    a.highlights = 0.7;
    const auto points = *toneCurvePoints(a);
    const ToneCurve curve(points);
    for (const auto& p : points)
        EXPECT_NEAR(curve(p.x), p.y, 1e-12);
    double previous = curve(0);
    for (int i = 1; i <= 1000; ++i) {
        const double v = curve(i / 1000.0);
        EXPECT_GE(v, previous - 1e-12) << i;
        previous = v;
    }
    // Points that rise and fall (0, 1.15, 1.165, 0.97, 1): no overshoot beyond them.
    a.shadows = 5;
    a.highlights = 0;
    const auto wildPoints = *toneCurvePoints(a);
    ASSERT_NEAR(wildPoints[2].y, 1.165, 1e-12);
    const ToneCurve wild(wildPoints);
    for (int i = 0; i <= 1000; ++i) {
        const double v = wild(i / 1000.0);
        EXPECT_LE(v, 1.165 + 1e-9) << i;
        EXPECT_GE(v, -1e-12) << i;
    }
}

TEST(NeighbourhoodSteps, RadiiScaleWithWidthWithinTheirLimits)
{
    struct Case {
        double width;
        float clarity;
    };
    for (const Case& c : {Case{150, 2}, Case{200, 2}, Case{1000, 10}, Case{1600, 16}, Case{10000, 100},
                          Case{20000, 100}, Case{0, 2}, Case{std::nan(""), 2}})
        EXPECT_FLOAT_EQ(clarityRadius(c.width), c.clarity) << c.width;

    const HdrRadii preview = hdrRadii(1600, 0.4);
    EXPECT_FLOAT_EQ(preview.shadowHighlight, 1600 * (0.4 * 0.03 + 0.005));
    EXPECT_FLOAT_EQ(preview.wideUnsharp, 1600 * (0.4 * 0.06 + 0.01));
    EXPECT_FLOAT_EQ(preview.fineUnsharp, 1600 * 0.003);
    const HdrRadii tiny = hdrRadii(100, 0);
    EXPECT_FLOAT_EQ(tiny.shadowHighlight, 1);
    EXPECT_FLOAT_EQ(tiny.wideUnsharp, 2);
    EXPECT_FLOAT_EQ(tiny.fineUnsharp, 1.5);
    const HdrRadii huge = hdrRadii(60000, 1);
    EXPECT_FLOAT_EQ(huge.shadowHighlight, 100);
    EXPECT_FLOAT_EQ(huge.wideUnsharp, 100);
    EXPECT_FLOAT_EQ(huge.fineUnsharp, 100);
}

TEST(SignedSteps, NegativeAndTinyValuesSkip)
{
    EXPECT_FALSE(hdrActive(with(&Adjustments::hdrAmount, -0.5)));
    EXPECT_FALSE(hdrActive(with(&Adjustments::hdrAmount, 0.001)));
    EXPECT_TRUE(hdrActive(with(&Adjustments::hdrAmount, 0.0011)));
    EXPECT_FALSE(fadeLift(with(&Adjustments::fade, -1)));
    EXPECT_DOUBLE_EQ(*fadeLift(with(&Adjustments::fade, 1)), 0.25);
    EXPECT_FALSE(vignette(with(&Adjustments::vignette, -0.4), 100, 100));
    EXPECT_FALSE(grain(with(&Adjustments::grainAmount, -0.4), 100));
    // Clarity acts both ways.
    EXPECT_TRUE(clarityActive(with(&Adjustments::clarity, -0.5)));
    EXPECT_FALSE(clarityActive(with(&Adjustments::clarity, -0.001)));
}

TEST(VignetteStep, RampFromInnerToOuterRadius)
{
    Adjustments a;
    a.vignette = 0.4;
    a.vignetteSize = 0.5;
    const Vignette v = *vignette(a, 300, 400);  // half-diagonal 250
    EXPECT_DOUBLE_EQ(v.centreX, 150);
    EXPECT_DOUBLE_EQ(v.centreY, 200);
    EXPECT_DOUBLE_EQ(v.innerRadius, 250 * 0.5);
    EXPECT_DOUBLE_EQ(v.outerRadius, 250 * 1.05);
    EXPECT_FLOAT_EQ(vignetteFactor(v, 0), 1);
    EXPECT_FLOAT_EQ(vignetteFactor(v, 125), 1);
    EXPECT_FLOAT_EQ(vignetteFactor(v, 262.5f), 0.6f);
    EXPECT_FLOAT_EQ(vignetteFactor(v, 1000), 0.6f);
    const float middle = vignetteFactor(v, 190);
    EXPECT_LT(middle, 1);
    EXPECT_GT(middle, 0.6f);
}

TEST(GrainStep, CellScalesWithWidthNeverBelowOnePixel)
{
    EXPECT_DOUBLE_EQ(grainCellSize(1500, 1.5), 1.5);
    EXPECT_DOUBLE_EQ(grainCellSize(6000, 1.5), 6);
    EXPECT_DOUBLE_EQ(grainCellSize(500, 1.5), 1);
    EXPECT_DOUBLE_EQ(grainCellSize(1500, 0.5), 1);
    Adjustments a;
    a.grainAmount = 0.5;
    a.grainSize = 2;
    const Grain g = *grain(a, 3000);
    EXPECT_DOUBLE_EQ(g.cell, 4);
    EXPECT_DOUBLE_EQ(g.coarseCell, 9.6);
    EXPECT_DOUBLE_EQ(g.contrast, 0.3);
    // A mid-grey layer leaves the picture unchanged.
    for (float b : {0.0f, 0.2f, 0.5f, 0.8f, 1.0f})
        EXPECT_FLOAT_EQ(overlay(0.5f, b), b);
}

}  // namespace
}  // namespace grel::steps

namespace grel::detail {
namespace {

// A grid of noise, with a hard edge and a bright line, in 0...1.
std::vector<float> noiseGrid(int w, int h)
{
    std::vector<float> grid(std::size_t(w) * h);
    std::uint32_t seed = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            float v = float(seed >> 8) / float(1 << 24);
            if (x < w / 4)
                v = 0;
            if (x == w / 2)
                v = 1;
            grid[std::size_t(y) * w + x] = v;
        }
    return grid;
}

struct GridCase {
    int w, h;
    float sigma;
};
const GridCase gridCases[] = {{1, 1, 2}, {37, 23, 0.8f}, {5, 40, 2}, {130, 70, 3.2f}, {130, 70, 4.8f}, {300, 200, 7},
                              {300, 200, 20}, {64, 3, 12}, {400, 400, 45}};

TEST(CellGaussian, IsATrueGaussianOfTheGridExtendedByItsEdges)
{
    for (const GridCase& c : gridCases) {
        const std::vector<float> grid = noiseGrid(c.w, c.h);
        const std::vector<double> expected =
            reference::gaussian(std::vector<double>(grid.begin(), grid.end()), c.w, c.h, c.sigma);
        std::vector<float> blurred(grid.size());
        CellGaussian(c.sigma).blurRows(grid.data(), c.w, c.h, 0, c.h, blurred.data(), serialFor);
        double worst = 0;
        for (std::size_t i = 0; i < grid.size(); ++i)
            worst = std::max(worst, std::abs(blurred[i] - expected[i]));
        // Within half a level of 8 bits.
        EXPECT_LE(worst * 255, 0.5) << c.w << "x" << c.h << ", sigma " << c.sigma;
    }
}

TEST(CellGaussian, AWindowOfRowsReadsOnlyItsReachAndEqualsTheWholeBlur)
{
    for (const GridCase& c : gridCases) {
        const std::vector<float> grid = noiseGrid(c.w, c.h);
        const CellGaussian blur(c.sigma);
        std::vector<float> whole(grid.size());
        blur.blurRows(grid.data(), c.w, c.h, 0, c.h, whole.data(), serialFor);
        for (const auto& [from, to] : {std::pair{0, 1}, std::pair{c.h / 3, c.h / 2 + 1}, std::pair{c.h - 1, c.h}}) {
            if (from >= to)
                continue;
            // Rows beyond the reach are not there yet: NaN would spread into the blur.
            std::vector<float> partial = grid;
            for (int y = 0; y < c.h; ++y)
                if (y < from - blur.reach() || y >= to + blur.reach())
                    std::fill_n(partial.begin() + std::ptrdiff_t(y) * c.w, c.w, std::numeric_limits<float>::quiet_NaN());
            std::vector<float> rows(std::size_t(to - from) * c.w);
            blur.blurRows(partial.data(), c.w, c.h, from, to, rows.data(), serialFor);
            EXPECT_TRUE(std::equal(rows.begin(), rows.end(), whole.begin() + std::ptrdiff_t(from) * c.w))
                << c.w << "x" << c.h << ", sigma " << c.sigma << ", rows " << from << " to " << to;
        }
    }
}

// The eight-wide path must give the plain loop's values bit for bit, and fall back to it
// wherever a group's indices leave its eight values or those would pass the end (the
// values sit at the end of their own allocation, for the sanitizer to see an over-read).
TEST(InterpolateBetween, GivesThePlainLoopsValuesForEveryLayoutOfIndices)
{
    struct Layout {
        const char* name;
        int count;
        std::function<std::pair<int, int>(int)> taps;  // column x -> (first, second)
    };
    const auto upsampled = [](int f, int count) {
        return [f, count](int x) {
            const int first = std::min(x / f, count - 1);
            return std::pair{first, std::min(first + 1, count - 1)};
        };
    };
    const std::vector<Layout> layouts = {
        {"factor 2", 40, upsampled(2, 40)},
        {"factor 7, clamped at the end", 12, upsampled(7, 12)},
        {"factor 1, to the last value", 70, upsampled(1, 70)},
        {"more than eight values a group", 300, [](int x) { return std::pair{std::min(3 * x, 299), std::min(3 * x + 2, 299)}; }},
        {"falling", 80, [](int x) { return std::pair{std::max(0, 79 - x / 2), std::max(0, 78 - x / 2)}; }},
        {"second before first", 30, [](int x) { return std::pair{std::min(x / 3 + 1, 29), x / 3}; }},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        for (int n : {1, 7, 8, 9, 64, 83}) {
            std::vector<int> first(n), second(n);
            std::vector<float> weight(n), out(n), expected(n);
            for (int x = 0; x < n; ++x) {
                std::tie(first[x], second[x]) = layout.taps(x);
                weight[x] = float(x % 11) / 10.0f;
            }
            const auto values = std::make_unique<float[]>(static_cast<std::size_t>(layout.count));
            for (int i = 0; i < layout.count; ++i)
                values[i] = std::sin(0.37f * i) * 3.0f + 0.1f * i;
            for (int x = 0; x < n; ++x) {
                const float a = values[first[x]], b = values[second[x]];
                expected[x] = a + weight[x] * (b - a);
            }
            interpolateBetween(values.get(), layout.count, first.data(), second.data(), weight.data(), n, out.data());
            for (int x = 0; x < n; ++x)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(out[x]), std::bit_cast<std::uint32_t>(expected[x]))
                    << "n " << n << ", x " << x;
        }
    }
}

// A grain texture's lattice rows read along x by groups of eight give the plain loop's
// values bit for bit: cells from five pixels wide down to under one (whose groups span
// more than eight lattice points and take the plain loop), from a column that starts a
// group or not, rows no multiple of eight; the lattice and its slack end where their
// allocation does, for the sanitizer to see an over-read.
TEST(InterpolateAlongX, GivesThePlainLoopsValuesForEveryCell)
{
    for (double cell : {5.12, 2.13, 1.0, 0.6}) {
        for (int x0 : {0, 13}) {
            for (int n : {1, 7, 8, 9, 83, 160}) {
                // Laid out as GrainTexture lays out its lattice.
                const auto first = static_cast<std::int64_t>(std::floor((x0 + 0.5) / cell - 0.5));
                const auto last = static_cast<std::int64_t>(std::floor((x0 + n - 0.5) / cell - 0.5)) + 1;
                const std::size_t points = static_cast<std::size_t>(last - first + 1) + latticeSlack;
                std::vector<int> index(n);
                std::vector<float> weight(n), out(n), expected(n);
                for (int x = 0; x < n; ++x) {
                    const double u = (x0 + x + 0.5) / cell - 0.5;
                    index[x] = static_cast<int>(static_cast<std::int64_t>(std::floor(u)) - first);
                    weight[x] = static_cast<float>(u - std::floor(u));
                }
                const auto lattice = std::make_unique<float[]>(points);
                for (std::size_t i = 0; i < points; ++i)
                    lattice[i] = std::sin(0.37f * float(i)) * 0.5f + 0.5f;
                for (int x = 0; x < n; ++x) {
                    const float a = lattice[index[x]], b = lattice[index[x] + 1];
                    expected[x] = a + weight[x] * (b - a);
                }
                GroupedIndices groups;
                groups.make(index.data(), n);
                interpolateAlongX(lattice.get(), index.data(), groups, weight.data(), n, out.data());
                for (int x = 0; x < n; ++x)
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(out[x]), std::bit_cast<std::uint32_t>(expected[x]))
                        << "cell " << cell << ", x0 " << x0 << ", n " << n << ", x " << x;
            }
        }
    }
}

// Taps that read their values back at twice their resolution take the in-order path
// where they pair, and every column gets the plain loop's value bit for bit, wherever the
// pairs start and end: a grid read at pixel centres with its edges clamped, from an even
// and an odd column on, in a window that starts inside the grid, and taps that never pair
// (the values sit at the end of their own allocation, for the sanitizer to see an over-read).
TEST(InterpolateBetween, DoubledTapsGiveThePlainLoopsValues)
{
    struct Layout {
        const char* name;
        int factor;
        int shift;   // column 0 is the grid's column `shift`
        int window;  // the first of the grid's values the taps index
        bool pairs;  // whether the columns pair (given 40 or more)
    };
    const std::vector<Layout> layouts = {
        {"from an even column", 2, 0, 0, true},
        {"from an odd column", 2, 7, 0, true},
        {"in a window", 2, 10, 6, true},
        {"factor 3", 3, 0, 0, false},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        for (int n : {1, 2, 17, 40, 83, 160}) {
            const int count = (layout.shift + n + layout.factor - 1) / layout.factor + 2 - layout.window;
            std::vector<int> first(n), second(n);
            std::vector<float> weight(n), out(n), expected(n);
            for (int x = 0; x < n; ++x) {
                // Read at pixel centres, one ring value before the grid's first.
                double u = (layout.shift + x + 0.5) / layout.factor - 0.5 + 1 - layout.window;
                u = std::clamp(u, 0.0, double(count - 1));
                const int i = std::min(static_cast<int>(u), std::max(0, count - 2));
                first[x] = i;
                second[x] = std::min(i + 1, count - 1);
                weight[x] = static_cast<float>(u - i);
            }
            const auto values = std::make_unique<float[]>(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i)
                values[i] = std::sin(0.37f * i) * 3.0f + 0.1f * i;
            for (int x = 0; x < n; ++x) {
                const float a = values[first[x]], b = values[second[x]];
                expected[x] = a + weight[x] * (b - a);
            }
            const DoubledTaps doubled = doubledTaps(first.data(), second.data(), weight.data(), n);
            if (n >= 40) {
                EXPECT_EQ(doubled.to - doubled.from > n / 2, layout.pairs) << "n " << n;
            }
            interpolateBetween(values.get(), count, first.data(), second.data(), weight.data(), n, out.data(), doubled);
            for (int x = 0; x < n; ++x)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(out[x]), std::bit_cast<std::uint32_t>(expected[x]))
                    << "n " << n << ", x " << x << ", pairs " << doubled.from << " to " << doubled.to;
        }
    }
}

// The opaque RGBA pixels of the hand-written vector loops are those of the plain loops,
// toByte of the grey in three bytes: through the clamps' edges, NaN and the infinities,
// the rounding's halfway points, and for mixers that clip, lift and go negative; the
// rows end where their allocations do, for the sanitizer to see an over-read; the rows'
// lengths are no multiples of 8 as well as multiples.
TEST(GreyBytes, VectorLoopsGiveThePlainLoopsBytes)
{
    const auto expectOpaqueGrey = [](const std::vector<std::uint8_t>& rgba, int done, int n,
                                     const std::function<float(int)>& grey) {
        // Rows of eight pixels or more end in a block that overlaps the one before.
        EXPECT_EQ(done, hasAVX2() && n >= 8 ? n : 0);
        for (int x = 0; x < done; ++x) {
            const std::uint8_t v = toByte(grey(x));
            const std::uint8_t expected[4] = {v, v, v, 255};
            ASSERT_EQ(std::memcmp(rgba.data() + 4 * x, expected, 4), 0) << "pixel " << x << ", grey " << grey(x);
        }
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    std::vector<float> greys = {nan, -nan, -inf, inf, -1.0f, -0.0f, 0.0f, 1e-30f, 1.0f, 2.0f,
                                std::nextafter(1.0f, 0.0f), std::nextafter(1.0f, 2.0f), 0.5f};
    for (int level = 0; level < 256; ++level) {
        const float halfway = (level + 0.5f) / 255.0f;
        greys.insert(greys.end(), {halfway, std::nextafter(halfway, 0.0f), std::nextafter(halfway, 1.0f)});
    }
    for (const int n : {0, 7, 8, 9, int(greys.size())}) {
        const auto grey = std::make_unique<float[]>(static_cast<std::size_t>(n));
        std::copy_n(greys.begin(), n, grey.get());
        std::vector<std::uint8_t> rgba(std::size_t(n) * 4);
        expectOpaqueGrey(rgba, greyRGBAByVectors(grey.get(), n, rgba.data()), n, [&](int x) { return grey[x]; });
    }

    Adjustments clipping;
    clipping.red = 2;
    clipping.green = -1;
    clipping.blackPoint = 0.1;
    clipping.whitePoint = 0.8;
    Adjustments lifted;
    lifted.blue = 1;
    lifted.contrast = 0.6;
    // No bias (the default levels), and black giving -0 before it.
    Adjustments negative;
    negative.red = negative.green = negative.blue = -0.5;
    for (const Adjustments& record : {Adjustments{}, clipping, lifted, negative}) {
        const ByteMixer mixer(steps::mixerLevels(record));
        for (const int bands : {1, 3}) {
            // Every level in each component, then every pair of red and green levels.
            const int n = 3 * 256 + 256 * 256 + 5;
            const auto raw = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(n) * bands);
            for (int x = 0; x < n; ++x)
                for (int c = 0; c < bands; ++c) {
                    const int pair = x - 3 * 256;
                    raw[bands * x + c] = std::uint8_t(pair < 0 ? (x / 256 == c ? x : 77 * c)
                                                               : (c == 0 ? pair : c == 1 ? pair >> 8 : pair * 31));
                }
            std::vector<std::uint8_t> rgba(std::size_t(n) * 4);
            const int done = mixedRGBAByVectors(raw.get(), bands, n, rgba.data(), mixer);
            SCOPED_TRACE(bands);
            expectOpaqueGrey(rgba, done, n,
                             [&](int x) { return bands == 1 ? mixer.grey<1>(raw.get(), x) : mixer.grey<3>(raw.get(), x); });

            // The point pass's codes of the same pixels: the nearest of 65 536 levels to
            // the clamped grey, itself or read in a table of codes that ends where its
            // allocation does.
            constexpr int entries = 65535;
            std::vector<std::uint16_t> table(entries + 1);
            for (int i = 0; i <= entries; ++i)
                table[static_cast<std::size_t>(i)] = std::uint16_t(entries - (i * 7 % 1000) - i / 2);
            for (const std::uint16_t* codesOf : {static_cast<const std::uint16_t*>(nullptr), std::as_const(table).data()}) {
                std::vector<std::uint16_t> codes(static_cast<std::size_t>(n));
                const int coded = mixedCodesByVectors(raw.get(), bands, n, codes.data(), mixer, codesOf, entries);
                EXPECT_EQ(coded, done);
                for (int x = 0; x < coded; ++x) {
                    const float grey = bands == 1 ? mixer.grey<1>(raw.get(), x) : mixer.grey<3>(raw.get(), x);
                    const float level = grey * float(entries) + 0.5f;
                    const int index = static_cast<int>(std::min(std::max(level, 0.0f), float(entries)));
                    ASSERT_EQ(codes[static_cast<std::size_t>(x)], codesOf ? codesOf[index] : index)
                        << "pixel " << x << ", grey " << grey;
                }
            }
        }
    }
}

}  // namespace
}  // namespace grel::detail

/*
 * Checks the conversion from a colour picture and an Adjustments record to grey pixels, one step
 * at a time and with the steps combined. The tests build a source whose bytes are known or
 * repeatable, pass it through Renderer::applyAdjustments, and compare the rendered bytes with a
 * worked value, with a plain render of the same source, or with another path through the renderer.
 * They share no state, only the small source builders and the mean below. Exact comparisons are
 * used where two paths must agree bit for bit, and tolerances where rounding may differ.
 */
#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "RenderTestSupport.h"
#include "record/Adjustments.h"
#include "render/Nodes.h"

namespace grel {
namespace {

using test::memoryImage;
using test::renderAll;

// One pixel per colour, in a row.
struct Colour {
    int r, g, b;
};
// Colour i of the list becomes column i of a one-row picture, so its result starts at byte 4 * i
// of the render.
Image colourRow(const std::vector<Colour>& colours)
{
    return Image::fromVips(memoryImage(int(colours.size()), 1, 3, [&](int x, int, int band) {
        const Colour& c = colours[x];
        return band == 0 ? c.r : band == 1 ? c.g : c.b;
    }));
}

// At the default width the grey equals the column, so byte 4 * v of a render's first row is the
// result for grey v. The width must be at least 2, as the last column's index is the divisor.
Image greyRamp(int width = 256, int height = 4)
{
    return Image::fromVips(memoryImage(width, height, 3, [&](int x, int, int) { return x * 255 / (width - 1); }));
}

// Reads the first byte of each RGBA pixel, which stands for all three colours because the output
// is grey. An empty render would give NaN.
double meanGrey(const std::vector<std::uint8_t>& bytes)
{
    double sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 4)
        sum += bytes[i];
    return sum / double(bytes.size() / 4);
}

TEST(Pipeline, DefaultRecordGivesTheClampedMixerGrey)
{
    const std::vector<Colour> colours{{0, 0, 0},     {255, 255, 255}, {255, 0, 0},   {0, 255, 0},
                                      {0, 0, 255},   {10, 200, 30},   {128, 64, 32}, {33, 77, 250},
                                      {250, 250, 1}, {90, 90, 90},    {1, 2, 3},     {200, 100, 240}};
    const auto bytes = renderAll(Renderer::applyAdjustments(colourRow(colours), Adjustments{}));
    ASSERT_EQ(bytes.size(), colours.size() * 4);
    for (std::size_t i = 0; i < colours.size(); ++i) {
        const Colour& c = colours[i];
        // The weights add up to 1, so greys and white keep their value. {10, 200, 30} gives 3 +
        // 118 + 3.3 = 124.3, hence 124, and {128, 64, 32} gives 79.68, hence 80: the result is
        // rounded, not cut off.
        const double grey = 0.3 * c.r + 0.59 * c.g + 0.11 * c.b;
        const int expected = static_cast<int>(std::lround(std::clamp(grey, 0.0, 255.0)));
        EXPECT_EQ(bytes[4 * i], expected) << i;
        EXPECT_EQ(bytes[4 * i + 1], expected) << i;
        EXPECT_EQ(bytes[4 * i + 2], expected) << i;
        EXPECT_EQ(bytes[4 * i + 3], 255) << i;
    }
}

// Where nothing acts but the mixer (and levels, contrast), an 8-bit source's bytes go
// straight to the output's: in every 8-bit layout, from grey and colour sources, the
// bytes are those of the float render's grey, and pixels outside the picture are zero.
TEST(Pipeline, MixerOnlyBytesInEveryLayoutAreTheFloatRendersGrey)
{
    // These weights and levels push many greys below 0 or above 1, so the byte path has to clamp
    // as the float path does.
    Adjustments clipping;
    clipping.red = 2;
    clipping.green = -1;
    clipping.blackPoint = 0.1;
    clipping.whitePoint = 0.8;
    const int w = 37, h = 5;
    // The area reaches three columns and two rows past the picture on each side, so that the
    // pixels outside it are asked for too.
    const PixelRect area{-3, -2, w + 6, h + 4};
    for (const int bands : {1, 3})
        for (const Adjustments& record : {Adjustments{}, clipping}) {
            const Image out = Renderer::applyAdjustments(
                Image::fromVips(test::texturedPhoto(w, h, bands)), record);
            detail::FloatTile floats;
            out.node()->renderFloat({0, 0, w, h}, floats);
            for (const int components : {1, 3, 4}) {
                const SampleLayout layout{components, 8};
                // Filled with 7, so that a pixel the render leaves unwritten outside the picture
                // does not pass for the zero expected there.
                std::vector<std::uint8_t> bytes(std::size_t(area.width) * area.height * components, 7);
                out.renderSamples(area, bytes.data(), std::ptrdiff_t(area.width) * components, layout);
                for (int y = area.y; y < area.y + area.height; ++y)
                    for (int x = area.x; x < area.x + area.width; ++x) {
                        const bool inside = x >= 0 && x < w && y >= 0 && y < h;
                        // A row of the float tile holds two values per pixel with the grey first,
                        // hence 2 * x. Converting it with the renderer's own toByte makes the
                        // comparison exact.
                        const std::uint8_t grey = inside ? detail::toByte(floats.row(y)[2 * x]) : 0;
                        const std::uint8_t alpha = inside ? 255 : 0;
                        // The buffer begins at the area's corner, not the picture's: x = -3, y =
                        // -2 is its first pixel.
                        const std::uint8_t* got =
                            bytes.data() + (std::size_t(y - area.y) * area.width + (x - area.x)) * components;
                        // The fourth component exists only in the layout with four, and it alone
                        // carries alpha.
                        for (int c = 0; c < components; ++c)
                            ASSERT_EQ(got[c], c == 3 ? alpha : grey)
                                << bands << " bands, " << components << " components, at " << x << "," << y;
                    }
            }
        }
}

// The steps after the point pass clamp with integer limits on the bits: for every
// value but NaN (which the point pass turns to 0), exactly clamp01's result.
TEST(Pipeline, TheClampAfterThePointPassIsClamp01ForEveryNumber)
{
    using limits = std::numeric_limits<float>;
    // The values sit where a clamp on the bits could go wrong: both zeros, the smallest denormal
    // and normal numbers of either sign, the neighbours of 1, and the infinities.
    const float values[] = {-limits::infinity(), -limits::max(), -1.0f, -limits::min(), -limits::denorm_min(),
                            -0.0f, 0.0f, limits::denorm_min(), limits::min(), 1e-30f, 0.5f,
                            std::nextafter(1.0f, 0.0f), 1.0f, std::nextafter(1.0f, 2.0f), 255.0f, limits::max(),
                            limits::infinity()};
    for (const float v : values) {
        const float expected = detail::clamp01(v);
        const float clamped = detail::clampFinite01(v);
        // Comparing bits tells -0.0 from 0.0, which a comparison of the floats would treat as
        // equal.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(clamped), std::bit_cast<std::uint32_t>(expected)) << v;
        EXPECT_EQ(detail::finiteToByte(v), detail::toByte(v)) << v;
    }
}

// The weights act as given, and it is the grey they produce that is clamped. The third colour
// shows the difference: with red held to 1 and green to 0 it would give 100 instead of 140.
TEST(Pipeline, MixerWeightsOutsideTheSlidersAreClamped)
{
    Adjustments a;
    a.red = 2;
    a.green = -1;
    a.blue = 0;
    const auto bytes = renderAll(Renderer::applyAdjustments(colourRow({{200, 0, 0}, {0, 200, 0}, {100, 60, 0}}), a));
    EXPECT_EQ(bytes[0], 255);   // 400 clamped
    EXPECT_EQ(bytes[4], 0);     // -200 clamped
    EXPECT_EQ(bytes[8], 140);   // 200 - 60
}

TEST(Pipeline, FadeOneLiftsBlackToAQuarterAndKeepsWhite)
{
    Adjustments a;
    a.fade = 1;
    const auto bytes = renderAll(Renderer::applyAdjustments(colourRow({{0, 0, 0}, {255, 255, 255}}), a));
    // A quarter of 255 is 63.75. Black is allowed a level either way, while white must come
    // through unchanged.
    EXPECT_NEAR(bytes[0], 64, 1);
    EXPECT_EQ(bytes[4], 255);
}

TEST(Pipeline, LevelsSpanGuard)
{
    const Image ramp = greyRamp();
    auto render = [&](double black, double white) {
        Adjustments a;
        a.blackPoint = black;
        a.whitePoint = white;
        return renderAll(Renderer::applyAdjustments(ramp, a));
    };
    // A white point closer than 0.02 above the black point, equal to it or below it acts as if it
    // were 0.02 above, which keeps the span from becoming zero or negative. So 0.51, 0.5 and 0.3
    // all have to give the bytes of 0.52.
    const auto guarded = render(0.5, 0.52);
    EXPECT_EQ(render(0.5, 0.51), guarded);
    EXPECT_EQ(render(0.5, 0.5), guarded);
    EXPECT_EQ(render(0.5, 0.3), guarded);
    // A span of 0.03 is wide enough to be used as it is: grey 133 (0.5216) lies past 0.52 but
    // still short of 0.53.
    EXPECT_NE(render(0.5, 0.53), guarded);
    // The guarded span still maps the black point to black and black + span to white.
    EXPECT_EQ(guarded[4 * 127], 0);    // 127/255 < 0.5
    EXPECT_EQ(guarded[4 * 133], 255);  // 133/255 > 0.52
}

// Small amounts of either sign leave midtones and clarity out, and negative amounts leave out the
// vignette, fade, HDR and grain. A step left out must change no byte at all, so the renders are
// compared exactly with the default record's.
TEST(Pipeline, StepsBelowTheirThresholdsOrNegativeAreSkipped)
{
    const Image photo = Image::fromVips(test::texturedPhoto(120, 80));
    const auto plain = renderAll(Renderer::applyAdjustments(photo, Adjustments{}));
    struct Case {
        double Adjustments::*field;
        double value;
    };
    for (const Case& c : {Case{&Adjustments::midtones, 0.001}, Case{&Adjustments::midtones, -0.001},
                          Case{&Adjustments::clarity, 0.001}, Case{&Adjustments::clarity, -0.001},
                          Case{&Adjustments::vignette, -0.4}, Case{&Adjustments::fade, -0.5},
                          Case{&Adjustments::hdrAmount, -0.5}, Case{&Adjustments::grainAmount, -0.5},
                          Case{&Adjustments::hdrAmount, 0.001}, Case{&Adjustments::grainAmount, 0.001},
                          Case{&Adjustments::vignette, 0.001}, Case{&Adjustments::fade, 0.001}}) {
        Adjustments a;
        a.*c.field = c.value;
        EXPECT_EQ(renderAll(Renderer::applyAdjustments(photo, a)), plain) << c.value;
    }
    // The counterpart of the list above: amounts past the threshold must change the picture, so a
    // field that was simply ignored would fail here. Midtones and clarity act in both directions,
    // so they appear with both signs.
    for (const Case& c : {Case{&Adjustments::midtones, 0.3}, Case{&Adjustments::midtones, -0.3},
                          Case{&Adjustments::clarity, 0.5}, Case{&Adjustments::clarity, -0.5},
                          Case{&Adjustments::vignette, 0.4}, Case{&Adjustments::fade, 0.5},
                          Case{&Adjustments::hdrAmount, 0.5}, Case{&Adjustments::grainAmount, 0.5},
                          Case{&Adjustments::shadows, 0.5}, Case{&Adjustments::highlights, -0.5}}) {
        Adjustments a;
        a.*c.field = c.value;
        EXPECT_NE(renderAll(Renderer::applyAdjustments(photo, a)), plain) << c.value;
    }
}

TEST(Pipeline, MidtonesBrightenForPositiveValues)
{
    const Image ramp = greyRamp();
    Adjustments a;
    a.midtones = 1;  // gamma 0.5: 0.25 -> 0.5
    const auto bytes = renderAll(Renderer::applyAdjustments(ramp, a));
    // Grey 64 is 0.251, whose square root is 0.501, so about 128 is expected. Black and white are
    // fixed points of any gamma and are checked exactly.
    EXPECT_NEAR(bytes[4 * 64], std::lround(std::sqrt(64 / 255.0) * 255), 1);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[4 * 255], 255);
}

TEST(Pipeline, ToneCurvePassesThroughItsPoints)
{
    const Image ramp = Image::fromVips(memoryImage(5, 1, 3, [](int x, int, int) { return x * 255 / 4; }));
    Adjustments a;
    a.shadows = 1;
    a.highlights = -1;
    const auto bytes = renderAll(Renderer::applyAdjustments(ramp, a));
    // Inputs 0, 63, 127, 191, 255 sit just below 0, 0.25, 0.5, 0.75, 1.
    EXPECT_EQ(bytes[0], 0);
    // Full shadows lift the curve at 0.25 to 0.43, and highlights at -1 lower it at 0.75 to 0.57,
    // while the middle stays at 0.5. The outer two get a wider tolerance because 63 / 255 = 0.247
    // and 191 / 255 = 0.749 lie slightly beside the curve's points.
    EXPECT_NEAR(bytes[4], 0.43 * 255, 2);
    EXPECT_NEAR(bytes[8], 0.5 * 255, 1);
    EXPECT_NEAR(bytes[12], 0.57 * 255, 2);
    EXPECT_EQ(bytes[16], 255);
}

TEST(Pipeline, ResultStartsAtTheOriginWhateverTheInputExtent)
{
    const Image photo = Image::fromVips(test::texturedPhoto(60, 40));
    const Image moved = photo.translated(37, -12);
    ASSERT_EQ(moved.extent().x, 37);
    // The input's offset must not survive the conversion. Whatever a step places by position has
    // to be counted from the picture's own corner, or the bytes compared below would differ from
    // those of the unmoved photo.
    const Image out = Renderer::applyAdjustments(moved, test::everyStep());
    EXPECT_EQ(out.extent(), (Rect{0, 0, 60, 40}));
    // The moved input is read through the general path: equal up to rounding.
    const auto moved8 = renderAll(out);
    const auto plain8 = renderAll(Renderer::applyAdjustments(photo, test::everyStep()));
    ASSERT_EQ(moved8.size(), plain8.size());
    for (std::size_t i = 0; i < moved8.size(); ++i)
        ASSERT_NEAR(moved8[i], plain8[i], 1) << i;
}

TEST(Pipeline, OutputIsGreyWithTheSourceAlpha)
{
    const Image photo = Image::fromVips(test::texturedPhoto(90, 70, 4));
    const auto bytes = renderAll(Renderer::applyAdjustments(photo, test::everyStep()));
    ASSERT_EQ(bytes.size(), 90u * 70 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        ASSERT_EQ(bytes[i], bytes[i + 1]);
        ASSERT_EQ(bytes[i], bytes[i + 2]);
        ASSERT_EQ(bytes[i + 3], 255);
    }
}

TEST(Pipeline, EffectsGoTheWayTheirNamesSay)
{
    const Image photo = Image::fromVips(test::texturedPhoto(400, 300));
    const auto plain = renderAll(Renderer::applyAdjustments(photo, Adjustments{}));

    Adjustments v;
    v.vignette = 0.8;
    const auto vignetted = renderAll(Renderer::applyAdjustments(photo, v));
    // Row 150, column 200 of the 400 x 300 photo. The vignette must leave this pixel exactly as it
    // was and take the corner to about half or less; the added 1 keeps the strict comparison
    // possible when the corner is already black.
    const std::size_t centre = (150 * 400 + 200) * 4;
    EXPECT_EQ(vignetted[centre], plain[centre]);
    EXPECT_LT(vignetted[0], plain[0] * 0.5 + 1);

    // Shadows lifted: a dark picture gets brighter.
    const Image dark = Image::fromVips(memoryImage(300, 200, 3, [](int x, int y, int) { return (x * 7 + y * 3) % 60; }));
    Adjustments h;
    h.hdrAmount = 1;
    // The source's greys run from 0 to 59, so the whole picture counts as shadow and its mean has
    // to rise by more than two levels.
    EXPECT_GT(meanGrey(renderAll(Renderer::applyAdjustments(dark, h))),
              meanGrey(renderAll(Renderer::applyAdjustments(dark, Adjustments{}))) + 2);

    // Grain keeps the overall brightness but changes pixels.
    Adjustments g;
    g.grainAmount = 1;
    const auto grainy = renderAll(Renderer::applyAdjustments(photo, g));
    EXPECT_NEAR(meanGrey(grainy), meanGrey(plain), 4);
}

TEST(Pipeline, ClarityBothWays)
{
    // Vertical stripes, 8 pixels wide: clarity > 0 widens the difference between a
    // stripe and its neighbour; < 0 narrows it.
    const Image stripes =
        Image::fromVips(memoryImage(200, 20, 3, [](int x, int, int) { return (x / 8) % 2 ? 160 : 96; }));
    auto contrastOf = [&](double clarity) {
        Adjustments a;
        a.clarity = clarity;
        const auto bytes = renderAll(Renderer::applyAdjustments(stripes, a));
        // Row 10 lies in the middle of the 20 rows, away from the top and bottom borders. Columns
        // 7 and 8 are the last of a dark stripe and the first of a light one, so without clarity
        // their difference is 160 - 96 = 64.
        const std::size_t row = 10 * 200 * 4;
        return int(bytes[row + 4 * 8]) - int(bytes[row + 4 * 7]);  // either side of an edge
    };
    EXPECT_EQ(contrastOf(0), 64);
    EXPECT_GT(contrastOf(1), 64);
    EXPECT_LT(contrastOf(-1), 64);
}

TEST(Pipeline, AnyRecordRendersSomething)
{
    const Image photo = Image::fromVips(test::texturedPhoto(64, 48));
    // Besides NaN and the infinities, 1e300 is finite as a double but beyond a float's range, and
    // 1e-300 is above zero as a double but too small for a float.
    const double nasty[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(), 1e300, -1e300, 1e-300};
    for (const auto& field : adjustmentFields) {
        for (double value : nasty) {
            // Only one field is spoilt at a time, with the other steps still switched on, so the
            // bad value passes through them as well. The result need not look like anything, but
            // it must exist and keep the photo's size.
            Adjustments a = test::everyStep();
            a.*field.member = value;
            const auto bitmap = Renderer::renderBitmap(Renderer::applyAdjustments(photo, a));
            ASSERT_TRUE(bitmap) << field.name << " " << value;
            EXPECT_EQ(bitmap->width, 64);
            EXPECT_EQ(bitmap->height, 48);
        }
    }
    Adjustments all;
    for (const auto& field : adjustmentFields)
        all.*field.member = std::nan("");
    EXPECT_TRUE(Renderer::renderBitmap(Renderer::applyAdjustments(photo, all)));
    EXPECT_TRUE(Renderer::renderPreview(photo, all));
    // Equal black and white points would make the levels divide by zero if their span were not
    // held to its minimum.
    Adjustments blackIsWhite;
    blackIsWhite.blackPoint = 0.5;
    blackIsWhite.whitePoint = 0.5;
    EXPECT_TRUE(Renderer::renderPreview(photo, blackIsWhite));
}

TEST(Pipeline, TinyAndThinPicturesRenderEveryStep)
{
    // Pictures of one pixel, one row or one column leave a blur or a reduced copy next to nothing
    // to read, and the lengths of 3000 and 2500 combine that with a long side.
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {1, 3}, {5, 2}, {3000, 1}, {1, 2500}, {7, 2}}) {
        const Image photo = Image::fromVips(test::texturedPhoto(w, h));
        const Image out = Renderer::applyAdjustments(photo, test::everyStep());
        const auto whole = renderAll(out);
        ASSERT_EQ(whole.size(), std::size_t(w) * h * 4) << w << "x" << h;
        // The last pixel alone renders as in the whole.
        EXPECT_EQ(test::renderArea(out, {w - 1, h - 1, 1, 1}), test::cutOut(whole, w, {w - 1, h - 1, 1, 1}));
    }
}

// A null image passes through the conversion as a null image, and a preview of it comes back
// empty.
TEST(Pipeline, EmptyImageGivesNothing)
{
    EXPECT_TRUE(Renderer::applyAdjustments(Image(), Adjustments{}).isNull());
    EXPECT_FALSE(Renderer::renderPreview(Image(), Adjustments{}));
}

}  // namespace
}  // namespace grel

/*
 * Checks the renderer from bitmap to statistics: the size of a rendered bitmap, the wrapping of
 * raw pixels as an image, the counting of grey levels, their scaling to histogram bars and the
 * automatic black and white points. The expected values are worked out by hand from small
 * synthetic pictures. The last test joins the pieces, recomputing a preview's histogram from its
 * own pixels and comparing those pixels with a separate render.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "RenderTestSupport.h"

namespace grel {
namespace {

using test::memoryImage;

TEST(RenderBitmap, SizeTruncatesAndTinyExtentsGiveNothing)
{
    const Image image = Image::fromVips(test::texturedPhoto(20, 10));
    // A width of 10.7 gives 10 whole pixels, while the 0.9 and 0.5 below truncate to 0 and give no
    // bitmap at all.
    const auto b = Renderer::renderBitmap(image.cropped({0, 0, 10.7, 10}));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->width, 10);
    EXPECT_EQ(b->height, 10);
    EXPECT_EQ(b->pixels.size(), 10u * 10 * 4);
    EXPECT_FALSE(Renderer::renderBitmap(image.cropped({0, 0, 0.9, 10})));
    EXPECT_FALSE(Renderer::renderBitmap(image.cropped({0, 0, 10, 0.5})));
    // 20 by 10 pixels shrink to 0.2 by 0.1, less than one pixel each way.
    EXPECT_FALSE(Renderer::renderBitmap(image.scaled(0.01)));
    EXPECT_FALSE(Renderer::renderBitmap(Image()));
    // The preview and the automatic levels must pass the missing bitmap on as an empty result.
    EXPECT_FALSE(Renderer::renderPreview(image.cropped({0, 0, 0.9, 10}), Adjustments{}));
    EXPECT_FALSE(Renderer::autoLevels(image.cropped({0, 0, 10, 0.9}), Adjustments{}, 0.005));
}

TEST(MakeImage, WrapsOnlyConsistentBitmaps)
{
    RGBABitmap good{PixelBytes(2 * 3 * 4, 9), 2, 3};
    const auto image = Renderer::makeImage(good);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 2);
    EXPECT_EQ(image->bytesPerRow(), 8);
    EXPECT_EQ(image->bytes()[5], 9);
    // A 2 by 3 bitmap needs 24 bytes, so 10 are refused. The empty one below has a matching byte
    // count of zero and is refused all the same.
    EXPECT_FALSE(Renderer::makeImage(RGBABitmap{PixelBytes(10), 2, 3}));
    EXPECT_FALSE(Renderer::makeImage(RGBABitmap{{}, 0, 0}));
}

TEST(LuminanceCounts, CountsEveryRedByte)
{
    // The reds are 0, 7 and 7. The 9s, the 1, the 2 and the alphas of 255 would raise the total
    // above 3 if they were counted.
    RGBABitmap b{{0, 9, 9, 255, 7, 0, 0, 255, 7, 1, 2, 0}, 3, 1};
    const LuminanceCounts c = Renderer::luminanceCounts(b);
    EXPECT_EQ(c[0], 1u);
    EXPECT_EQ(c[7], 2u);
    std::uint64_t total = 0;
    for (auto n : c)
        total += n;
    EXPECT_EQ(total, 3u);
}

// Counts of as many pixels as the counting's unrolled steps take and more, left over or
// not; every byte but the red one differs from it, so that a wrong byte would count.
TEST(LuminanceCounts, CountsTheRedByteOfEveryPixelWhateverTheirNumber)
{
    for (const int n : {1, 7, 8, 9, 16, 23, 1001}) {
        RGBABitmap b{PixelBytes(std::size_t(n) * 4), n, 1};
        LuminanceCounts expected{};
        for (int i = 0; i < n; ++i) {
            // As 37 is odd, 256 pixels in a row take every level once, so the longest row reaches
            // all 256 counters. The additions below wrap at 256, which keeps the other bytes
            // different from red at the top levels too.
            const auto red = static_cast<std::uint8_t>((i * 37 + n) % 256);
            b.pixels[std::size_t(i) * 4] = red;
            b.pixels[std::size_t(i) * 4 + 1] = static_cast<std::uint8_t>(red + 1);
            b.pixels[std::size_t(i) * 4 + 2] = static_cast<std::uint8_t>(red + 2);
            b.pixels[std::size_t(i) * 4 + 3] = static_cast<std::uint8_t>(red + 3);
            ++expected[red];
        }
        EXPECT_EQ(Renderer::luminanceCounts(b), expected) << n << " pixels";
    }
}

TEST(NormalizeHistogram, WorkedCases)
{
    // With nothing counted there is no tallest bar to divide by, and the result must be zeros
    // rather than NaN.
    LuminanceCounts zeros{};
    for (double v : Renderer::normalizeHistogram(zeros))
        EXPECT_EQ(v, 0);

    LuminanceCounts one{};
    one[42] = 5000;
    auto h = Renderer::normalizeHistogram(one);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(h[i], i == 42 ? 1.0 : 0.0) << i;

    // Square roots 1 ... 256: p = 254, the two tallest cut at 1.
    LuminanceCounts squares{};
    // Level i has the root i + 1, so its bar is (i + 1) / 254 up to the cut: 253 / 254 at level
    // 252 and exactly 1 at level 253.
    for (int i = 0; i < 256; ++i)
        squares[i] = std::uint64_t(i + 1) * (i + 1);
    h = Renderer::normalizeHistogram(squares);
    EXPECT_DOUBLE_EQ(h[0], 1.0 / 254);
    EXPECT_DOUBLE_EQ(h[252], 253.0 / 254);
    EXPECT_DOUBLE_EQ(h[253], 1.0);
    EXPECT_DOUBLE_EQ(h[254], 1.0);
    EXPECT_DOUBLE_EQ(h[255], 1.0);
}

// A grey picture with `count(level)` pixels of each level, in rows 1000 wide.
Image levelsPicture(const std::function<int(int)>& count)
{
    std::vector<int> levels;
    for (int l = 0; l < 256; ++l)
        levels.insert(levels.end(), count(l), l);
    const int width = 1000;
    const int height = int((levels.size() + width - 1) / width);
    // Fills up the last row with the brightest level, which adds to that level's count. Totals
    // that are multiples of 1000 need no filling and keep their counts exact, as in the cases
    // below: 256 levels of 4000 pixels make 1024 full rows.
    levels.resize(std::size_t(width) * height, levels.empty() ? 0 : levels.back());
    return Image::fromVips(memoryImage(width, height, 1, [&](int x, int y, int) { return levels[y * width + x]; }));
}

TEST(AutoLevels, WorkedCases)
{
    struct Case {
        const char* name;
        std::function<int(int)> count;
        double low, high;
    };
    // The even spread loses one level at each end. A span of 26 levels is kept, but one of 25 or
    // less, such as a single flat level, falls back to the full range 0 to 1.
    const Case cases[] = {
        {"4000 on every level", [](int) { return 4000; }, 1 / 255.0, 254 / 255.0},
        {"all black", [](int l) { return l == 0 ? 5000 : 0; }, 0, 1},
        {"flat grey", [](int l) { return l == 120 ? 5000 : 0; }, 0, 1},
        {"26 levels", [](int l) { return l == 100 || l == 126 ? 500 : 0; }, 100 / 255.0, 126 / 255.0},
        {"25 levels", [](int l) { return l == 100 || l == 125 ? 500 : 0; }, 0, 1},
    };
    for (const Case& c : cases) {
        const auto result = Renderer::autoLevels(levelsPicture(c.count), Adjustments{}, Renderer::autoClipFraction);
        ASSERT_TRUE(result) << c.name;
        EXPECT_DOUBLE_EQ(result->first, c.low) << c.name;
        EXPECT_DOUBLE_EQ(result->second, c.high) << c.name;
    }
}

TEST(AutoLevels, SmallPicturesClipNothingAndToneSettingsAreIgnored)
{
    // 150 pixels: target 0, so the darkest and brightest occupied levels.
    const Image small = Image::fromVips(memoryImage(15, 10, 1, [](int x, int, int) { return 40 + x * 10; }));
    // Each of these would move the ends if it were applied before the levels are counted. The
    // columns run from 40 to 40 + 14 * 10 = 180, and those levels must come back unchanged.
    Adjustments a;
    a.contrast = 2;
    a.fade = 1;
    a.blackPoint = 0.3;
    a.grainAmount = 1;
    const auto r = Renderer::autoLevels(small, a, Renderer::autoClipFraction);
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->first, 40 / 255.0);
    EXPECT_DOUBLE_EQ(r->second, 180 / 255.0);
    // The mixer is kept: with only red counted, a pure green picture is black.
    Adjustments redOnly;
    redOnly.red = 1;
    redOnly.green = 0;
    redOnly.blue = 0;
    // Red and blue run from 0 to 14 * 10 = 140 across the columns while green stays at 200. The
    // result must therefore follow red alone, from 0 to 140.
    const Image green = Image::fromVips(memoryImage(15, 10, 3, [](int x, int, int b) { return b == 1 ? 200 : x * 10; }));
    const auto g = Renderer::autoLevels(green, redOnly, Renderer::autoClipFraction);
    ASSERT_TRUE(g);
    EXPECT_DOUBLE_EQ(g->first, 0);
    EXPECT_DOUBLE_EQ(g->second, 140 / 255.0);
}

TEST(RenderPreview, HistogramDescribesThePreviewPixels)
{
    const Image photo = Image::fromVips(test::texturedPhoto(160, 100));
    const auto result = Renderer::renderPreview(photo, test::everyStep());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->image.width(), 160);
    EXPECT_EQ(result->image.height(), 100);
    ASSERT_EQ(result->histogram.size(), 256u);
    // Taken from the preview's own pixels, so a histogram counted at another size or before the
    // last step would differ.
    const auto expected = Renderer::normalizeHistogram(Renderer::luminanceCounts(result->image.bitmap()));
    EXPECT_EQ(result->histogram, expected);
    // A second, separate render must agree byte for byte, so no step may vary from one run to the
    // next.
    const auto again = Renderer::renderBitmap(Renderer::applyAdjustments(photo, test::everyStep()));
    EXPECT_EQ(again->pixels, result->image.bitmap().pixels);
}

}  // namespace
}  // namespace grel

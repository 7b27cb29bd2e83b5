/*
 * Checks how cropping, moving and scaling decide an image's extent and which source pixels it
 * shows. The tests chain these operations on pictures with known bytes, then look at the extent or
 * at the rendered RGBA bytes, four per pixel, row after row. The last test puts the same chain
 * behind a full conversion, where a cropped and reduced region must agree with a render of the
 * whole picture.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "RenderTestSupport.h"

namespace grel {
namespace {

using test::memoryImage;
using test::renderAll;

// Rendered red and green name the source pixel, as long as width and height stay within 256 so
// that the coordinates fit a byte.
Image numbered(int width, int height)
{
    // Every pixel different: red = x, green = y.
    return Image::fromVips(memoryImage(width, height, 3, [](int x, int y, int b) { return b == 0 ? x : b == 1 ? y : 7; }));
}

TEST(Geometry, CropMoveAndScaleCompose)
{
    const Image image = numbered(100, 50);
    EXPECT_EQ(image.extent(), (Rect{0, 0, 100, 50}));
    const Image cropped = image.cropped({10, 5, 30, 20});
    EXPECT_EQ(cropped.extent(), (Rect{10, 5, 30, 20}));
    const Image moved = cropped.translated(-10, -5);
    EXPECT_EQ(moved.extent(), (Rect{0, 0, 30, 20}));
    const Image scaled = moved.scaled(0.5);
    EXPECT_EQ(scaled.extent(), (Rect{0, 0, 15, 10}));
    // A crop keeps only its overlap with the image: columns 90 to 139 meet a width of 100, which
    // leaves 10, and the rows likewise.
    EXPECT_EQ(image.cropped({90, 40, 50, 50}).extent(), (Rect{90, 40, 10, 10}));
    EXPECT_EQ(scaled.cropped({-3, -3, 5, 5}).extent(), (Rect{0, 0, 2, 2}));

    // A crop that misses the picture renders to nothing, while a zero or NaN factor and an
    // infinite offset give a null image.
    EXPECT_FALSE(Renderer::renderBitmap(image.cropped({200, 0, 10, 10})));
    EXPECT_TRUE(image.scaled(0).isNull());
    EXPECT_TRUE(image.scaled(std::nan("")).isNull());
    EXPECT_TRUE(image.translated(INFINITY, 0).isNull());
    EXPECT_TRUE(Image().cropped({0, 0, 1, 1}).isNull());
}

TEST(Geometry, CropThenMoveShowsThoseSourcePixels)
{
    const Image image = numbered(100, 50);
    const auto bytes = renderAll(image.cropped({10, 5, 30, 20}).translated(-10, -5));
    ASSERT_EQ(bytes.size(), 30u * 20 * 4);
    EXPECT_EQ(bytes[0], 10);
    EXPECT_EQ(bytes[1], 5);
    // Row 19, column 29 of the 30 x 20 result comes from source x = 29 + 10 = 39 and y = 19 + 5 =
    // 24.
    const std::size_t last = (19 * 30 + 29) * 4;
    EXPECT_EQ(bytes[last], 39);
    EXPECT_EQ(bytes[last + 1], 24);
}

TEST(Geometry, FractionalMovesSnapToWholePixels)
{
    const Image image = numbered(20, 10);
    struct Case {
        double dx;
        int shownAtOne;  // source column shown at output column 1
    };
    // With the move rounded to m, output column 1 shows source column 1 - m: 0.6 becomes 1 and
    // shows 0, -0.6 becomes -1 and shows 2. The tie at 0.5 stays at 0.
    for (const Case& c : {Case{0.4, 1}, Case{0.5, 1}, Case{0.6, 0}, Case{-0.4, 1}, Case{-0.6, 2}, Case{1.49, 0}}) {
        const Image moved = image.translated(c.dx, 0);
        std::uint8_t px[4];
        moved.renderRGBA8({1, 0, 1, 1}, px, 4, AlphaMode::premultiplied);
        EXPECT_EQ(px[0], c.shownAtOne) << c.dx;
    }
}

TEST(Geometry, ReducingAveragesTheFootprint)
{
    // 2 x 2 blocks: black, white, white, black -> every output pixel mid-grey.
    const Image checker =
        Image::fromVips(memoryImage(8, 8, 3, [](int x, int y, int) { return (x + y) % 2 ? 255 : 0; }));
    const auto half = renderAll(checker.scaled(0.5));
    ASSERT_EQ(half.size(), 4u * 4 * 4);
    // Two blacks and two whites average 127.5, so the tolerance accepts either rounding.
    for (std::size_t i = 0; i < half.size(); i += 4) {
        EXPECT_NEAR(half[i], 128, 1);
        EXPECT_EQ(half[i + 3], 255);
    }
    // A third: whole pixels only cover part of the border footprints.
    const Image white = Image::fromVips(memoryImage(10, 10, 3, [](int, int, int) { return 255; }));
    const Image third = white.scaled(1.0 / 3);
    const auto bytes = renderAll(third);
    ASSERT_EQ(bytes.size(), 3u * 3 * 4);
    EXPECT_EQ(bytes[0], 255);
    EXPECT_EQ(bytes[3], 255);
}

TEST(Geometry, EnlargingInterpolatesBilinearly)
{
    const Image pair = Image::fromVips(memoryImage(2, 1, 3, [](int x, int, int) { return x ? 255 : 0; }));
    // Output centres fall at source positions -0.25, 0.25, 0.75 and 1.25. The outer two take the
    // edge pixel's value; the inner two give 63.75 and 191.25, hence 64 and 191.
    const auto bytes = renderAll(pair.scaled(2));
    ASSERT_EQ(bytes.size(), 4u * 2 * 4);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[4], 64);
    EXPECT_EQ(bytes[8], 191);
    EXPECT_EQ(bytes[12], 255);
}

TEST(Geometry, OutsideTheExtentIsTransparent)
{
    const Image image = numbered(10, 10).cropped({2, 2, 5, 5});
    const auto bytes = test::renderArea(image, {0, 0, 10, 10});
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) {
            const bool inside = x >= 2 && x < 7 && y >= 2 && y < 7;
            EXPECT_EQ(bytes[(y * 10 + x) * 4 + 3], inside ? 255 : 0) << x << "," << y;
        }
}

TEST(Geometry, ScaledRegionOfTheConversionAveragesTheFullRender)
{
    const Image source = Image::fromVips(test::texturedPhoto(400, 300));
    const Image out = Renderer::applyAdjustments(source, test::everyStep());
    const auto whole = renderAll(out);
    const PixelRect rect{100, 60, 200, 120};
    // The region is moved to the origin before it is halved, so bitmap pixel (x, y) covers the 2 x
    // 2 block of the whole render that starts at (100 + 2x, 60 + 2y).
    const Image region = out.cropped({100, 60, 200, 120}).translated(-100, -60).scaled(0.5);
    const auto bitmap = Renderer::renderBitmap(region);
    ASSERT_TRUE(bitmap);
    ASSERT_EQ(bitmap->width, 100);
    ASSERT_EQ(bitmap->height, 60);
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 100; ++x) {
            double sum = 0;
            for (int j = 0; j < 2; ++j)
                for (int i = 0; i < 2; ++i)
                    sum += whole[((rect.y + 2 * y + j) * 400 + rect.x + 2 * x + i) * 4];
            // The reference averages bytes that were already rounded, so a difference of one level
            // is allowed.
            ASSERT_NEAR(bitmap->pixels[(y * 100 + x) * 4], sum / 4, 1.0) << x << "," << y;
        }
}

}  // namespace
}  // namespace grel

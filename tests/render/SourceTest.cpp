/*
 * Checks how pictures of different layouts and number formats enter the renderer. Small in-memory
 * images with known components are wrapped, rendered to RGBA bytes and compared with values worked
 * out by hand or with the render of an equivalent 8-bit picture. Band counts, alpha, sample
 * formats, CMYK, files decoded on demand and null images are covered.
 */
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "RenderTestSupport.h"

namespace grel {
namespace {

using test::memoryImage;
using test::renderAll;

std::vector<std::uint8_t> firstPixel(const Image& image)
{
    std::vector<std::uint8_t> px(4);
    image.renderRGBA8({0, 0, 1, 1}, px.data(), 4, AlphaMode::premultiplied);
    return px;
}

TEST(Source, BandLayoutsReadAsGreyColourAndAlpha)
{
    struct Case {
        int bands;
        std::vector<int> values;
        std::vector<std::uint8_t> expected;  // premultiplied RGBA
    };
    // One and two bands are grey without and with alpha, three and four are colour. Colour is
    // multiplied by alpha: 200 * 128 / 255 rounds to 100, and an alpha of 51 is a fifth, turning
    // 200 into 40 and 100 into 20.
    const Case cases[] = {
        {1, {200}, {200, 200, 200, 255}},
        {2, {200, 128}, {100, 100, 100, 128}},
        {3, {10, 20, 30}, {10, 20, 30, 255}},
        {4, {200, 100, 0, 51}, {40, 20, 0, 51}},
    };
    for (const Case& c : cases) {
        const Image image = Image::fromVips(memoryImage(3, 2, c.bands, [&](int, int, int b) { return c.values[b]; }));
        EXPECT_EQ(image.extent(), (Rect{0, 0, 3, 2}));
        EXPECT_EQ(firstPixel(image), c.expected) << c.bands;
    }
}

TEST(Source, AlphaSurvivesTheConversion)
{
    // The left pixel is half transparent and the right one fully so. The default mixer keeps grey
    // 200 at 200, which is about 100 premultiplied and 200 again when read straight.
    const Image image = Image::fromVips(memoryImage(2, 1, 4, [](int x, int, int b) { return b == 3 ? (x ? 0 : 128) : 200; }));
    const auto bytes = renderAll(Renderer::applyAdjustments(image, Adjustments{}));
    EXPECT_EQ(bytes[3], 128);
    EXPECT_NEAR(bytes[0], 100, 1);
    EXPECT_EQ(bytes[4], 0);
    EXPECT_EQ(bytes[7], 0);
    std::uint8_t straight[8];
    Renderer::applyAdjustments(image, Adjustments{}).renderRGBA8({0, 0, 2, 1}, straight, 8, AlphaMode::straight);
    EXPECT_EQ(straight[0], 200);
    EXPECT_EQ(straight[3], 128);
}

TEST(Source, SixteenBitAndFloatNormaliseAsStored)
{
    const vips::VImage bytes = memoryImage(4, 4, 3, [](int x, int, int) { return x * 85; });
    // 257 maps 255 to 65535, so each level is the same fraction of full scale in 16 bits. The
    // second cast is needed because libvips arithmetic gives a float image.
    const vips::VImage wide = (bytes.cast(VIPS_FORMAT_USHORT) * 257).cast(VIPS_FORMAT_USHORT);
    const vips::VImage floats = bytes.cast(VIPS_FORMAT_FLOAT) / 255;
    const vips::VImage doubles = bytes.cast(VIPS_FORMAT_DOUBLE) / 255;
    const auto reference = renderAll(Renderer::applyAdjustments(Image::fromVips(bytes), Adjustments{}));
    for (const vips::VImage& v : {wide, floats, doubles})
        EXPECT_EQ(renderAll(Renderer::applyAdjustments(Image::fromVips(v), Adjustments{})), reference);
}

TEST(Source, CmykIsConvertedToRgb)
{
    const vips::VImage cmyk =
        memoryImage(2, 1, 4, [](int x, int, int b) { return x == 0 ? 0 : (b == 3 ? 255 : 0); })
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
    const Image image = Image::fromVips(cmyk);
    ASSERT_FALSE(image.isNull());
    const auto bytes = renderAll(image);
    EXPECT_GT(bytes[0], 240);  // no ink: white
    EXPECT_LT(bytes[4], 60);   // full black ink
    // This pixel's fourth component is 0, so taking black ink for alpha would make it transparent.
    EXPECT_EQ(bytes[3], 255);
}

TEST(Source, LazyFileSourceRendersLikeTheDecodedOne)
{
    const vips::VImage photo = test::texturedPhoto(300, 200);
    // The process id keeps test runs going on at the same time from sharing a file. PNG is
    // lossless, so the two renders can be held to equal bytes.
    const auto file = std::filesystem::temp_directory_path() / ("grel-source-" + std::to_string(::getpid()) + ".png");
    photo.write_to_file(file.c_str());
    const vips::VImage lazy = vips::VImage::new_from_file(file.c_str());
    const Image fromFile = Image::fromVips(lazy);
    const Image fromMemory = Image::fromVips(photo);
    const Adjustments a = test::everyStep();
    EXPECT_EQ(renderAll(Renderer::applyAdjustments(fromFile, a)), renderAll(Renderer::applyAdjustments(fromMemory, a)));
    // Removed only after rendering, since pixels are decoded from the file on demand. The check
    // above does not end the test when it fails, so this line is still reached.
    std::filesystem::remove(file);
}

TEST(Source, UnusualBandCountsDoNotFail)
{
    const Image five = Image::fromVips(memoryImage(3, 3, 5, [](int, int, int b) { return 50 * b; }));
    ASSERT_FALSE(five.isNull());
    EXPECT_TRUE(Renderer::renderPreview(five, test::everyStep()));
    // A default-constructed libvips image holds nothing and must give a null image.
    EXPECT_TRUE(Image::fromVips(vips::VImage()).isNull());
}

}  // namespace
}  // namespace grel

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "render/ColourProfiles.h"
#include "render/Loading.h"
#include "tests/files/Fixtures.h"

namespace grel::testing {
namespace {

using Renderer::loadFullSource;
using Renderer::loadThumbnail;
using Renderer::previewMaxPixelSize;

struct SizeCase {
    int width, height;
    int previewWidth, previewHeight;
};

class LoadingSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(LoadingSizes, PreviewIsReducedButNeverEnlargedAndFullSourceKeepsTheSize)
{
    const SizeCase c = GetParam();
    TemporaryFolder folder;
    const fs::path file = folder / "photo.jpg";
    solid(c.width, c.height, {90, 140, 200}).jpegsave(file.c_str());

    std::optional<Image> preview = loadThumbnail(file, previewMaxPixelSize);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->extent().x, 0);
    EXPECT_EQ(preview->extent().y, 0);
    EXPECT_EQ(preview->extent().width, c.previewWidth);
    EXPECT_NEAR(preview->extent().height, c.previewHeight, 1);

    std::optional<Image> full = loadFullSource(file);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->extent(), (Rect{0, 0, double(c.width), double(c.height)}));
}

INSTANTIATE_TEST_SUITE_P(Photos, LoadingSizes,
                         ::testing::Values(SizeCase{6000, 4000, 1600, 1067}, SizeCase{4000, 6000, 1067, 1600},
                                           SizeCase{800, 600, 800, 600}, SizeCase{1600, 1200, 1600, 1200}));

// Where a stored pixel appears once the picture is upright, for each EXIF orientation.
struct Placement {
    int displayWidth, displayHeight;
    int x, y;
};

Placement uprightPlacement(int orientation, int w, int h, int sx, int sy)
{
    switch (orientation) {
    case 2: return {w, h, w - 1 - sx, sy};
    case 3: return {w, h, w - 1 - sx, h - 1 - sy};
    case 4: return {w, h, sx, h - 1 - sy};
    case 5: return {h, w, sy, sx};
    case 6: return {h, w, h - 1 - sy, sx};
    case 7: return {h, w, h - 1 - sy, w - 1 - sx};
    case 8: return {h, w, sy, w - 1 - sx};
    default: return {w, h, sx, sy};
    }
}

class Orientation : public ::testing::TestWithParam<int> {};

TEST_P(Orientation, BothSourcesComeInUpright)
{
    const int orientation = GetParam();
    // Stored 96 x 64, grey, with a red block in the top-left corner and a blue one in
    // the bottom-right third: no two of the eight orientations place both alike.
    constexpr int w = 96, h = 64, block = 16;
    vips::VImage stored = solid(w, h, {128, 128, 128});
    stored = stored.insert(solid(block, block, {230, 20, 20}), 0, 0);
    stored = stored.insert(solid(block, block, {20, 20, 230}), 64, 32);
    stored.set("orientation", orientation);
    TemporaryFolder folder;
    const fs::path file = folder / "sideways.jpg";
    stored.jpegsave(file.c_str(), vips::VImage::option()->set("Q", 100));

    // The half-size preview is reduced by the JPEG decoder itself before it is turned.
    struct Source {
        std::optional<Image> image;
        const char* name;
        int reduction;
    };
    const std::array<Source, 3> sources{Source{loadThumbnail(file, previewMaxPixelSize), "preview", 1},
                                        Source{loadThumbnail(file, w / 2), "half-size preview", 2},
                                        Source{loadFullSource(file), "full", 1}};
    for (const auto& [source, name, reduction] : sources) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(source);
        const Placement size = uprightPlacement(orientation, w, h, 0, 0);
        ASSERT_EQ(source->extent(), (Rect{0, 0, double(size.displayWidth / reduction),
                                          double(size.displayHeight / reduction)}));
        const std::vector<std::uint8_t> bytes = rendered(*source);
        auto at = [&](int sx, int sy) {
            const Placement p = uprightPlacement(orientation, w, h, sx, sy);
            const std::size_t i =
                (std::size_t(p.y / reduction) * (p.displayWidth / reduction) + p.x / reduction) * 4;
            return std::array<int, 3>{bytes[i], bytes[i + 1], bytes[i + 2]};
        };
        const auto red = at(block / 2, block / 2);
        EXPECT_GT(red[0], 180);
        EXPECT_LT(red[2], 70);
        const auto blue = at(64 + block / 2, 32 + block / 2);
        EXPECT_LT(blue[0], 70);
        EXPECT_GT(blue[2], 180);
        const auto grey = at(40, 8);
        EXPECT_NEAR(grey[0], 128, 12);
        EXPECT_NEAR(grey[2], 128, 12);
    }
}

INSTANTIATE_TEST_SUITE_P(AllEight, Orientation, ::testing::Range(1, 9));

TEST(Loading, UsesTheFirstPageOfAMultiPageFile)
{
    TemporaryFolder folder;
    const fs::path file = folder / "pages.tif";
    vips::VImage pages = solid(40, 30, {250, 0, 0}).join(solid(40, 30, {0, 0, 250}), VIPS_DIRECTION_VERTICAL);
    pages.set("page-height", 30);
    pages.tiffsave(file.c_str());
    ASSERT_EQ(vips::VImage::new_from_file(file.c_str(), vips::VImage::option()->set("n", -1)).height(), 60);

    for (const std::optional<Image>& source : {loadThumbnail(file, previewMaxPixelSize), loadFullSource(file)}) {
        ASSERT_TRUE(source);
        EXPECT_EQ(source->extent(), (Rect{0, 0, 40, 30}));
        const std::vector<std::uint8_t> bytes = rendered(*source);
        EXPECT_EQ(bytes[0], 250);
        EXPECT_EQ(bytes[2], 0);
    }
}

TEST(Loading, ReadsHeicAndWebP)
{
    TemporaryFolder folder;
    for (const char* name : {"photo.heic", "photo.webp"}) {
        SCOPED_TRACE(name);
        const fs::path file = folder / name;
        try {
            solid(120, 80, {200, 100, 50}).write_to_file(file.c_str());
        } catch (const vips::VError& e) {
            vips_error_clear();
            ADD_FAILURE() << "this libvips cannot write " << name << " fixtures: " << e.what();
            continue;
        }
        std::optional<Image> preview = loadThumbnail(file, 60);
        ASSERT_TRUE(preview);
        EXPECT_EQ(preview->extent(), (Rect{0, 0, 60, 40}));
        std::optional<Image> full = loadFullSource(file);
        ASSERT_TRUE(full);
        EXPECT_EQ(full->extent(), (Rect{0, 0, 120, 80}));
        const std::vector<std::uint8_t> bytes = rendered(*full);
        EXPECT_NEAR(bytes[0], 200, 12);
        EXPECT_NEAR(bytes[1], 100, 12);
        EXPECT_NEAR(bytes[2], 50, 12);
    }
}

TEST(Loading, PreviewAndFullSourceAgreeForEveryKindOfStoredPixel)
{
    TemporaryFolder folder;
    const vips::VImage colour = gradient(64, 48);
    const vips::VImage grey = colour.colourspace(VIPS_INTERPRETATION_B_W);
    const std::vector<std::pair<const char*, vips::VImage>> kinds{
        {"rgb.jpg", colour},
        {"grey.jpg", grey},
        {"grey-alpha.png", grey.bandjoin_const({128})},
        {"rgba.png", colour.bandjoin_const({180})},
        {"rgb16.png", colour.colourspace(VIPS_INTERPRETATION_RGB16)},
        {"rgb16.tif", colour.colourspace(VIPS_INTERPRETATION_RGB16)},
        {"cmyk.jpg", colour.icc_transform("cmyk")},
    };
    for (const auto& [name, picture] : kinds) {
        SCOPED_TRACE(name);
        const fs::path file = folder / name;
        picture.write_to_file(file.c_str());
        const std::optional<Image> preview = loadThumbnail(file, previewMaxPixelSize);
        const std::optional<Image> full = loadFullSource(file);
        ASSERT_TRUE(preview && full);
        ASSERT_EQ(preview->extent(), full->extent());
        const std::vector<std::uint8_t> a = rendered(*preview), b = rendered(*full);
        int worst = 0;
        for (std::size_t i = 0; i < a.size(); ++i)
            worst = std::max(worst, std::abs(a[i] - b[i]));
        EXPECT_LE(worst, 1);
    }
}

// The preview of a JPEG is decoded ahead of its resampling, by libjpeg directly where
// it can: the pixels are still those of libvips's own pipeline (the decoder's reduction,
// then the thumbnail's resampling and turn). A picture that the decoder reduces is
// decoded by the engine's own decoder on every core instead: its pixels are that
// pipeline's to a few levels, turned the same way, in the same colours.
TEST(Loading, PreviewOfAJpegHasThePixelsOfLibvipssOwnPipeline)
{
    TemporaryFolder folder;
    struct Case {
        const char* name;
        vips::VImage picture;  // or none: the real photo, tagged by exiftool
        int orientation;
        int box;  // the preview's longest side
        int shrink;
        bool ownDecoder;
    };
    // Sides of 433 are halved by the decoder for a preview of 200 pixels, 333 not; the
    // real photo's 2560 are halved for one of 800.
    const vips::VImage colour = gradient(433, 301);
    const std::vector<Case> cases{
        {"halved.jpg", colour, 1, 200, 2, true},
        {"whole-turned.jpg", colour.crop(0, 0, 333, 221), 6, 200, 1, false},
        {"halved-turned.jpg", colour, 8, 200, 2, true},
        {"cmyk.jpg", colour.icc_transform("cmyk"), 1, 200, 2, false},
        {"photo.jpg", vips::VImage(), 1, 800, 2, true},
        {"photo-turned.jpg", vips::VImage(), 6, 800, 2, true},
        {"photo-quartered.jpg", vips::VImage(), 3, 400, 4, true},
        // Quartered to 252 x 400, then 1.25 times smaller on both sides, as libvips
        // scales: to 201.6 x 320 pixels, of which 202 are kept.
        {"photo-narrow.jpg", vips::VImage::new_from_file(realPhoto.c_str()).crop(700, 0, 1011, 1600), 1, 320, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = folder / c.name;
        if (c.picture.get_image()) {
            vips::VImage stored = c.picture.copy();
            stored.set("orientation", c.orientation);
            stored.jpegsave(file.c_str());
        } else {
            fs::copy_file(realPhoto, file);
            retag({{file, {"-Orientation=" + std::to_string(c.orientation)}}});
        }
        const std::optional<Image> preview = loadThumbnail(file, c.box);
        ASSERT_TRUE(preview);
        const vips::VImage expected =
            detail::inSRGB(vips::VImage::new_from_file(file.c_str(), vips::VImage::option()
                                                                         ->set("shrink", c.shrink)
                                                                         ->set("access", VIPS_ACCESS_SEQUENTIAL))
                               .thumbnail_image(c.box, vips::VImage::option()->set("height", c.box)->set("size",
                                                                                                      VIPS_SIZE_DOWN)))
                .copy_memory();
        const Image reference = Image::fromVips(expected);
        ASSERT_EQ(preview->extent(), reference.extent());
        const std::vector<std::uint8_t> got = rendered(*preview), want = rendered(reference);
        if (!c.ownDecoder) {
            EXPECT_TRUE(got == want);
            continue;
        }
        double total = 0;
        int worst = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            const int difference = std::abs(int(got[i]) - int(want[i]));
            total += difference;
            worst = std::max(worst, difference);
        }
        // The two resamplings place their taps alike and round their weights differently:
        // a few levels at a step of 200 (the fixture's blue squares) and on a real
        // photo's texture. A turn, other colours or a shift by a fraction of a pixel (the
        // narrow photo's right-hand side scaled by the ratio of its own sides: up to 36
        // levels, 0.9 on average) move them by far more.
        EXPECT_LE(total / double(got.size()), 0.3);
        EXPECT_LE(worst, 8);
    }
}

// Damage in a large JPEG's data, which the engine's own decoder leaves to libjpeg: the
// preview shows what decodes and says what is wrong, as before that decoder.
TEST(Loading, PreviewOfALargeJpegWithDamagedDataSaysSo)
{
    TemporaryFolder folder;
    const std::string whole = readBytes(realPhoto);
    const std::size_t data = whole.find("\xff\xda");
    ASSERT_NE(data, std::string::npos);
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<Damage> damage;
    };
    std::string marker = whole, cut = whole;
    // A restart marker where the file has none, halfway through its data.
    marker.replace((data + whole.size()) / 2, 2, "\xff\xd3");
    cut.resize(data + (whole.size() - data) / 3);
    const std::vector<Case> cases{
        {"whole.jpg", whole, std::nullopt},
        {"marker.jpg", marker, Damage::corruptData},
        {"cut.jpg", cut, Damage::endsEarly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = folder / c.name;
        std::ofstream(file, std::ios::binary) << c.bytes;
        const std::optional<Renderer::Thumbnail> preview = Renderer::loadCheckedThumbnail(file, 600);
        ASSERT_TRUE(preview);
        EXPECT_EQ(preview->image.extent().width, 600);
        EXPECT_EQ(preview->damage, c.damage);
    }
}

TEST(Loading, NonImagesGiveNothingAndSayNothing)
{
    TemporaryFolder folder;
    writeText(folder / "notes.txt", "not a picture at all\n");
    writeText(folder / "fake.jpg", "not a JPEG either, whatever the name says\n");
    fs::create_directory(folder / "folder.png");
    for (const char* name : {"notes.txt", "fake.jpg", "missing.jpg", "folder.png"}) {
        SCOPED_TRACE(name);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(loadThumbnail(folder / name, previewMaxPixelSize));
        EXPECT_FALSE(loadFullSource(folder / name));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_STREQ(vips_error_buffer(), "");
    }
}

TEST(Loading, ReadsAReplacedFileAfresh)
{
    TemporaryFolder folder;
    const fs::path file = folder / "photo.png";
    solid(20, 10, {10, 10, 10}).pngsave(file.c_str());
    ASSERT_TRUE(loadFullSource(file));
    ASSERT_TRUE(loadThumbnail(file, 16));
    solid(30, 20, {200, 200, 200}).pngsave(file.c_str());

    std::optional<Image> full = loadFullSource(file);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->extent(), (Rect{0, 0, 30, 20}));
    EXPECT_EQ(rendered(*full)[0], 200);
    std::optional<Image> preview = loadThumbnail(file, 16);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->extent().width, 16);
}

// A JPEG cut short: libvips still reads it, with a warning about the missing end.
fs::path truncatedJpeg(const TemporaryFolder& folder)
{
    const fs::path whole = folder / "whole.jpg";
    gradient(256, 256).jpegsave(whole.c_str());
    const std::string bytes = readBytes(whole);
    const fs::path cut = folder / "cut.jpg";
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    return cut;
}

TEST(Loading, LibraryWarningsReachTheTerminalOnlyWhenAskedFor)
{
    TemporaryFolder folder;
    const fs::path cut = truncatedJpeg(folder);
    auto stderrOfLoading = [&] {
        ::testing::internal::CaptureStderr();
        {
            // libvips has more to say when the decoder closes, so that is inside too.
            std::optional<Image> preview = loadThumbnail(cut, 64);
            std::optional<Image> full = loadFullSource(cut);
            if (full)
                rendered(*full);
        }
        return ::testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(stderrOfLoading(), "");
    setLibraryWarningsShown(true);
    const std::string shown = stderrOfLoading();
    setLibraryWarningsShown(false);
    EXPECT_NE(shown, "");
}

}  // namespace
}  // namespace grel::testing

// HEIC files as phones and cameras write them: a grid of HEVC tiles with the rotation
// and mirror in the container (and the orientation noted again in EXIF), an ICC
// profile, a thumbnail stored beside the picture.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "render/ColourProfiles.h"
#include "render/Export.h"
#include "render/Loading.h"
#include "render/Renderer.h"
#include "tests/files/Fixtures.h"
#include "tests/files/HeicWriter.h"

namespace grel::testing {
namespace {

using Renderer::loadCheckedThumbnail;
using Renderer::loadFullSource;

// The RGB bytes of an engine image (its alpha dropped).
std::vector<std::uint8_t> renderedRGB(const Image& image)
{
    const std::vector<std::uint8_t> rgba = rendered(image);
    std::vector<std::uint8_t> rgb;
    rgb.reserve(rgba.size() / 4 * 3);
    for (std::size_t i = 0; i < rgba.size(); i += 4)
        rgb.insert(rgb.end(), rgba.begin() + std::ptrdiff_t(i), rgba.begin() + std::ptrdiff_t(i) + 3);
    return rgb;
}

double meanDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b)
{
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        sum += std::abs(double(a[i]) - double(b[i]));
    return a.empty() ? 0 : sum / double(a.size());
}

vips::VImage photoOfSize(int width, int height)
{
    ensureVipsStarted();
    const vips::VImage photo = vips::VImage::new_from_file(realPhoto.c_str());
    return photo
        .resize(double(width) / photo.width(), vips::VImage::option()->set("vscale", double(height) / photo.height()))
        .crop(0, 0, width, height)
        .cast(VIPS_FORMAT_UCHAR)
        .copy_memory();
}

// A 200 x 136 crop of the real photo written as a grid of 64-pixel tiles, with the
// grid's other settings (a profile, ...) as given.
void writeSmallGrid(const fs::path& file, HeicGrid grid = {})
{
    const vips::VImage picture = photoOfSize(200, 136);
    grid.tileSize = 64;
    writeGridHeic(bytesOf(picture).data(), picture.width(), picture.height(), file, grid);
}

struct GridCase {
    const char* name;
    int width, height;  // upright
    int tileSize;
    int quarterTurns;  // the container's anti-clockwise turn ('irot')
    int mirror;        // then its mirror ('imir'): 1 left-right, 2 top-bottom
    int exifOrientation;  // 0: no EXIF written
    const char* profile = "";
};

class HeicGrids : public ::testing::TestWithParam<GridCase> {};

// The preview, the magnified view's source and the export show the picture upright
// with the pixels libvips's own loader decodes: the preview by libheif with the tiles
// decoded side by side, the others through libvips.
TEST_P(HeicGrids, OpenUprightWithTheLoadersPixelsEverywhere)
{
    const GridCase c = GetParam();
    TemporaryFolder folder;
    const fs::path file = folder / "IMG_0001.HEIC";
    const vips::VImage upright = photoOfSize(c.width, c.height);
    // Stored so that the reader's turn and then its mirror make it upright again.
    vips::VImage stored = c.mirror == 1 ? upright.fliphor() : c.mirror == 2 ? upright.flipver() : upright;
    static const VipsAngle back[] = {VIPS_ANGLE_D0, VIPS_ANGLE_D90, VIPS_ANGLE_D180, VIPS_ANGLE_D270};
    stored = stored.rot(back[c.quarterTurns]).copy_memory();
    HeicGrid grid;
    grid.tileSize = c.tileSize;
    grid.quarterTurns = c.quarterTurns;
    grid.mirror = c.mirror;
    if (*c.profile) {
        const std::string icc = readBytes(c.profile);
        grid.icc.assign(icc.begin(), icc.end());
    }
    writeGridHeic(bytesOf(stored).data(), stored.width(), stored.height(), file, grid);
    if (c.exifOrientation)
        retag({{file, {"-Orientation=" + std::to_string(c.exifOrientation)}}});

    const vips::VImage loaders = decoded(file);
    ASSERT_EQ(loaders.width(), c.width);
    ASSERT_EQ(loaders.height(), c.height);
    const std::vector<std::uint8_t> expected = bytesOf(loaders);
    // Coded at quality 90, the picture is the one that was stored, upright. Which way a
    // mirror goes is libheif's to say (its versions have read imir's axis both ways), so
    // mirrored pictures are held to the loader's pixels only.
    if (c.mirror == 0) {
        EXPECT_LT(meanDifference(expected, bytesOf(upright)), 6.0);
    }

    const std::optional<Renderer::Thumbnail> whole = loadCheckedThumbnail(file, std::max(c.width, c.height));
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->damage);
    ASSERT_EQ(whole->image.extent(), (Rect{0, 0, double(c.width), double(c.height)}));
    EXPECT_EQ(renderedRGB(whole->image), expected);

    const int reducedSize = std::max(1, std::max(c.width, c.height) / 3);
    const std::optional<Renderer::Thumbnail> reduced = loadCheckedThumbnail(file, reducedSize);
    ASSERT_TRUE(reduced);
    const vips::VImage reference = loaders.thumbnail_image(
        reducedSize, vips::VImage::option()->set("height", reducedSize)->set("size", VIPS_SIZE_DOWN));
    ASSERT_EQ(reduced->image.extent(), (Rect{0, 0, double(reference.width()), double(reference.height())}));
    EXPECT_EQ(renderedRGB(reduced->image), bytesOf(reference));

    const std::optional<Image> full = loadFullSource(file);
    ASSERT_TRUE(full);
    EXPECT_EQ(renderedRGB(*full), expected);
    const fs::path out = folder / "out.png";
    Renderer::exportImage(file, Adjustments{}, out, FileType::png);
    const std::optional<RGBABitmap> view = Renderer::renderBitmap(Renderer::applyAdjustments(*full, {}));
    ASSERT_TRUE(view);
    EXPECT_EQ(bytesOf(decoded(out)), bytesOf(*view));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, HeicGrids,
    ::testing::Values(GridCase{"LastColumnAndRowCut", 200, 136, 64, 0, 0, 0},
                      // A portrait shot as a phone stores it: sideways, turned by the container,
                      // the turn noted in EXIF too (which readers must not apply again).
                      GridCase{"PortraitTurnedWithTheTurnNotedInExif", 136, 200, 64, 3, 0, 6},
                      GridCase{"TurnedAndMirrored", 200, 136, 64, 1, 1, 0},
                      GridCase{"UpsideDownMirroredTopToBottom", 150, 100, 64, 2, 2, 3},
                      GridCase{"OneTile", 64, 64, 64, 0, 0, 0},
                      GridCase{"StripOfOneRow", 301, 1, 64, 0, 0, 0},
                      GridCase{"TallStrip", 2, 300, 64, 0, 0, 0},
                      GridCase{"WithAnIccProfile", 200, 136, 64, 0, 0, 0, "/usr/share/color/icc/colord/AdobeRGB1998.icc"}),
    [](const auto& info) { return std::string(info.param.name); });

// A grid's ICC profile reaches the preview: with the conversion of profiles on, the
// preview's colours are converted as the magnified view's are.
TEST(HeicProfile, TheGridsProfileConvertsThePreviewAsTheFullSource)
{
    TemporaryFolder folder;
    const fs::path file = folder / "wide.heic";
    HeicGrid grid;
    const std::string icc = readBytes("/usr/share/color/icc/colord/AdobeRGB1998.icc");
    grid.icc.assign(icc.begin(), icc.end());
    writeSmallGrid(file, grid);

    const bool before = Renderer::convertsProfilesToSRGB();
    Renderer::setConvertsProfilesToSRGB(true);
    const std::optional<Renderer::Thumbnail> preview = loadCheckedThumbnail(file, 200);
    const std::optional<Image> full = loadFullSource(file);
    Renderer::setConvertsProfilesToSRGB(before);
    ASSERT_TRUE(preview);
    ASSERT_TRUE(full);
    const std::vector<std::uint8_t> converted = renderedRGB(preview->image);
    EXPECT_EQ(converted, renderedRGB(*full));
    EXPECT_GT(meanDifference(converted, bytesOf(decoded(file))), 2.0) << "the profile was not applied";
}

// The preview is made from the picture, never from the thumbnail a file stores beside
// it, which may show an older edit of the photo: a stored thumbnail of the picture's
// shape larger than the preview made the preview that thumbnail's.
TEST(HeicThumbnail, ThePreviewIsThePictureNotTheThumbnailStoredBesideIt)
{
    TemporaryFolder folder;
    const fs::path file = folder / "camera.heic";
    const vips::VImage picture = solid(480, 240, {200, 40, 40}).cast(VIPS_FORMAT_UCHAR).copy_memory();
    const vips::VImage older = solid(600, 300, {40, 40, 200}).cast(VIPS_FORMAT_UCHAR).copy_memory();
    writeHeicWithStoredThumbnail(bytesOf(picture).data(), 480, 240, bytesOf(older).data(), 600, 300, 300, file);

    const std::optional<Renderer::Thumbnail> preview = loadCheckedThumbnail(file, 120);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->image.extent(), (Rect{0, 0, 120, 60}));
    const std::vector<std::uint8_t> rgb = renderedRGB(preview->image);
    ASSERT_GE(rgb.size(), 3u);
    EXPECT_NEAR(rgb[0], 200, 8);
    EXPECT_NEAR(rgb[2], 40, 8);
}

// The camera's EXIF in a grid HEIC goes along into the export, which reads the picture
// through libheif and the metadata through libvips's loader (libvips writes EXIF into
// JPEG and PNG files; it reads no XMP from HEIF files).
TEST(HeicMetadata, TheExportOfAGridKeepsItsExif)
{
    TemporaryFolder folder;
    const fs::path file = folder / "tagged.heic";
    writeSmallGrid(file);
    retag({{file, {"-EXIF:Make=Grelcam", "-EXIF:DateTimeOriginal=2024:05:01 10:20:30"}}});
    for (const auto& [type, extension] : {std::pair{FileType::jpeg, "jpg"}, std::pair{FileType::png, "png"}}) {
        SCOPED_TRACE(extension);
        const fs::path out = folder / (std::string("out.") + extension);
        Renderer::exportImage(file, Adjustments{}, out, type);
        const vips::VImage written = decoded(out);
        ASSERT_NE(written.get_typeof("exif-ifd0-Make"), 0u);
        EXPECT_EQ(std::string(written.get_string("exif-ifd0-Make")).substr(0, 7), "Grelcam");
        ASSERT_NE(written.get_typeof("exif-ifd2-DateTimeOriginal"), 0u);
        EXPECT_EQ(std::string(written.get_string("exif-ifd2-DateTimeOriginal")).substr(0, 19), "2024:05:01 10:20:30");
    }
}

// A grid cut short, its last tiles' data missing, is no picture: nothing opens, as for
// a HEIC of one picture cut short.
TEST(HeicDamage, AGridCutShortOpensNothing)
{
    TemporaryFolder folder;
    const fs::path whole = folder / "whole.heic";
    writeSmallGrid(whole);
    const std::string bytes = readBytes(whole);
    const fs::path cut = folder / "cut.heic";
    writeText(cut, bytes.substr(0, bytes.size() * 2 / 3));
    EXPECT_FALSE(loadCheckedThumbnail(cut, 100));
}

}  // namespace
}  // namespace grel::testing

// Photos as cameras, phones and photo tools leave them: orientations written by
// exiftool onto a real photo, in every format the loaders read.
#include <gtest/gtest.h>

#include "render/Export.h"
#include "render/Loading.h"
#include "render/Renderer.h"
#include "tests/files/Fixtures.h"

namespace grel::testing {
namespace {

using Renderer::exportImage;

// The stored picture as a viewer shows it for an EXIF orientation, turned by hand
// from the definitions of the tag (not by libvips's own autorot).
vips::VImage turnedAsTagged(const vips::VImage& stored, int orientation)
{
    switch (orientation) {
    case 2:
        return stored.flip(VIPS_DIRECTION_HORIZONTAL);
    case 3:
        return stored.rot(VIPS_ANGLE_D180);
    case 4:
        return stored.flip(VIPS_DIRECTION_VERTICAL);
    case 5:  // mirrored, then turned a quarter anticlockwise: the transpose
        return stored.rot(VIPS_ANGLE_D90).flip(VIPS_DIRECTION_HORIZONTAL);
    case 6:
        return stored.rot(VIPS_ANGLE_D90);
    case 7:  // mirrored, then turned a quarter clockwise: the transverse
        return stored.rot(VIPS_ANGLE_D270).flip(VIPS_DIRECTION_HORIZONTAL);
    case 8:
        return stored.rot(VIPS_ANGLE_D270);
    default:
        return stored;
    }
}

// A record that uses every neighbourhood step of the pipeline, grain included.
Adjustments everything()
{
    Adjustments a;
    a.contrast = 1.2;
    a.clarity = 0.4;
    a.vignette = 0.4;
    a.grainAmount = 0.6;
    a.hdrAmount = 0.3;
    return a;
}

struct Photo {
    const char* name;
    int width = 0, height = 0;  // a crop of the real photo; 0: the whole photo (as its
                                // JPEG is, in the camera's own bytes)
};

class RealPhotoOrientation : public ::testing::TestWithParam<Photo> {};

// Each format the loaders read, tagged with each orientation by exiftool: the export
// (one top-to-bottom pass over the file) and the magnified view's full-resolution
// source (any order) are upright and agree pixel for pixel.
TEST_P(RealPhotoOrientation, EveryOrientationExportsUprightInEveryFormat)
{
    const Photo photo = GetParam();
    TemporaryFolder folder;
    ensureVipsStarted();
    // The other formats get a quarter-size copy, which is quicker to encode.
    vips::VImage real = vips::VImage::new_from_file(realPhoto.c_str()).shrink(4, 4);
    if (photo.width > 0)
        real = real.crop(0, 0, photo.width, photo.height);
    real = real.cast(VIPS_FORMAT_UCHAR).copy_memory();
    for (const char* extension : {"jpg", "png", "tif", "webp", "heic"}) {
        SCOPED_TRACE(extension);
        const std::string ext = extension;
        const fs::path upright = folder / ("upright." + ext);
        if (ext == "jpg" && photo.width == 0)
            fs::copy_file(realPhoto, upright);  // the camera's own bytes
        else
            real.write_to_file((upright.string() + "[strip]").c_str());
        exportImage(upright, Adjustments{}, folder / "upright-out.png", FileType::png);
        const vips::VImage reference = decoded(folder / "upright-out.png");
        const auto tagged = [&](int orientation) { return folder / (std::to_string(orientation) + "." + ext); };
        std::vector<std::pair<fs::path, std::vector<std::string>>> edits;
        for (int orientation = 1; orientation <= 8; ++orientation) {
            fs::copy_file(upright, tagged(orientation));
            edits.push_back({tagged(orientation), {"-Orientation=" + std::to_string(orientation)}});
        }
        retag(edits);
        for (int orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE("orientation " + std::to_string(orientation));
            // HEIF turns its pictures with its own transform boxes, which its decoder
            // applies; an EXIF orientation inside it is only a note of that, and readers
            // leave it alone, as they must for a phone's photos not to turn twice.
            const int applied = ext == "heic" ? 1 : orientation;

            const fs::path out = folder / "out.png";
            exportImage(tagged(orientation), Adjustments{}, out, FileType::png);
            const vips::VImage written = decoded(out);
            const vips::VImage expected = turnedAsTagged(reference, applied).copy_memory();
            ASSERT_EQ(written.width(), expected.width());
            ASSERT_EQ(written.height(), expected.height());
            EXPECT_EQ(bytesOf(written), bytesOf(expected));

            // The preview's full-resolution render of the random-access source has the
            // same pixels; with every step that reads neighbours too (on the large photo
            // for a half turn and a quarter turn, which cover its reduced copies).
            const std::optional<Image> full = Renderer::loadFullSource(tagged(orientation));
            ASSERT_TRUE(full);
            const std::optional<RGBABitmap> plain = Renderer::renderBitmap(Renderer::applyAdjustments(*full, {}));
            ASSERT_TRUE(plain);
            EXPECT_EQ(bytesOf(written), plain->pixels);
            if (photo.width == 0 && orientation != 3 && orientation != 6)
                continue;
            exportImage(tagged(orientation), everything(), out, FileType::png);
            const std::optional<RGBABitmap> whole =
                Renderer::renderBitmap(Renderer::applyAdjustments(*full, everything()));
            ASSERT_TRUE(whole);
            EXPECT_EQ(bytesOf(decoded(out)), whole->pixels);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Photos, RealPhotoOrientation,
                         ::testing::Values(Photo{"Whole"}, Photo{"OddSides", 603, 389}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace grel::testing

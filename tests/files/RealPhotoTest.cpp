// Photos as cameras, phones and photo tools leave them: orientations written by
// exiftool onto a real photo, in every format the loaders read.
#include <gtest/gtest.h>

#include "render/Export.h"
#include "render/Loading.h"
#include "render/Metadata.h"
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
            EXPECT_EQ(bytesOf(written), bytesOf(*plain));
            if (photo.width == 0 && orientation != 3 && orientation != 6)
                continue;
            exportImage(tagged(orientation), everything(), out, FileType::png);
            const std::optional<RGBABitmap> whole =
                Renderer::renderBitmap(Renderer::applyAdjustments(*full, everything()));
            ASSERT_TRUE(whole);
            EXPECT_EQ(bytesOf(decoded(out)), bytesOf(*whole));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Photos, RealPhotoOrientation,
                         ::testing::Values(Photo{"Whole"}, Photo{"OddSides", 603, 389}),
                         [](const auto& info) { return std::string(info.param.name); });

// A photo manager's XMP (creator, rights, keywords) goes along into every format, saying
// upright; EXIF's thumbnail of the colour original stays behind.
TEST(RealPhotoMetadata, XmpGoesAlongUprightAndTheColourThumbnailStaysBehind)
{
    TemporaryFolder folder;
    const fs::path source = folder / "photo.jpg";
    fs::copy_file(realPhoto, source);
    retag({{source,
            {"-Orientation=6", "-XMP-tiff:Orientation=6", "-XMP-dc:Creator=Ada Grel", "-XMP-dc:Rights=CC BY 4.0",
             "-XMP-dc:Subject=harbour", "-XMP-dc:Subject=night"}}});
    ensureVipsStarted();
    const vips::VImage original = vips::VImage::new_from_file(source.c_str());
    ASSERT_NE(original.get_typeof("jpeg-thumbnail-data"), 0u) << "the photo has no thumbnail to leave behind";

    const auto text = [](const vips::VImage& image, const char* name) {
        if (image.get_typeof(name) == 0)
            return std::string();
        std::size_t length = 0;
        const void* data = image.get_blob(name, &length);
        return std::string(static_cast<const char*>(data), length);
    };
    for (const auto& [type, extension] : {std::pair{FileType::jpeg, "jpg"}, std::pair{FileType::png, "png"},
                                          std::pair{FileType::tiff, "tif"}}) {
        SCOPED_TRACE(extension);
        const fs::path out = folder / (std::string("out.") + extension);
        exportImage(source, Adjustments{}, out, type);
        const vips::VImage written = vips::VImage::new_from_file(out.c_str());
        const std::string xmp = text(written, VIPS_META_XMP_NAME);
        for (const char* kept : {"Ada Grel", "CC BY 4.0", "harbour", "night"})
            EXPECT_NE(xmp.find(kept), std::string::npos) << kept;
        EXPECT_EQ(xmp.find("Orientation=\"6\""), std::string::npos) << xmp;
        EXPECT_EQ(xmp.find("Orientation>6<"), std::string::npos) << xmp;
        EXPECT_NE(xmp.find("tiff:Orientation"), std::string::npos) << xmp;

        // libvips's TIFF writer keeps no EXIF at all; JPEG and PNG keep the first
        // directory (camera, date) and no second one.
        if (type == FileType::tiff)
            continue;
        const std::string exif = text(written, VIPS_META_EXIF_NAME);
        ASSERT_FALSE(exif.empty());
        EXPECT_EQ(exif.find("\xFF\xD8\xFF"), std::string::npos) << "a JPEG thumbnail is still in the EXIF block";
        EXPECT_EQ(written.get_typeof("jpeg-thumbnail-data"), 0u);
        gchar** fields = vips_image_get_fields(written.get_image());
        for (gchar** field = fields; *field; ++field)
            EXPECT_FALSE(std::string_view(*field).starts_with("exif-ifd1-")) << *field;
        g_strfreev(fields);
        EXPECT_NE(written.get_typeof("exif-ifd0-Orientation"), 0u);
    }
}

// XMP as the tools that write it spell an orientation; and EXIF blocks too short or too
// odd to follow, which go along unchanged.
TEST(RealPhotoMetadata, OrientationSaysUprightHoweverTheXmpSpellsIt)
{
    struct Case {
        std::string_view given, upright;
    };
    for (const Case c : {
             Case{R"(<rdf:Description tiff:Orientation="6" exif:Orientation='8'/>)",
                  R"(<rdf:Description tiff:Orientation="1" exif:Orientation='1'/>)"},
             Case{"<tiff:Orientation>3</tiff:Orientation><tiff:Make>X</tiff:Make>",
                  "<tiff:Orientation>1</tiff:Orientation><tiff:Make>X</tiff:Make>"},
             Case{"<x tiff:Orientation = \"5\" xtiff:Orientation=\"5\"/>", "<x tiff:Orientation = \"1\" xtiff:Orientation=\"5\"/>"},
             Case{"<x tiff:Orientation=\"6", "<x tiff:Orientation=\"6"},
         }) {
        EXPECT_EQ(detail::xmpUpright(c.given), c.upright);
    }
    for (const std::string_view odd :
         {std::string_view(""), std::string_view("Exif\0\0", 6), std::string_view("Exif\0\0II*\0\xff\xff\xff\x7f", 14),
          std::string_view("MM\0*\0\0\0\x08\0\xff", 10)})
        EXPECT_EQ(detail::exifWithoutThumbnail(odd), odd);
}

// The first `bytes` bytes of `file`, as a copy or a download that stopped leaves them.
void cutShort(const fs::path& file, const fs::path& cut, std::size_t bytes)
{
    std::string contents = readBytes(file);
    contents.resize(std::min(bytes, contents.size()));
    std::ofstream(cut, std::ios::binary) << contents;
}

// Files cut short, read by libjpeg's own rows (an upright JPEG) and by libvips's
// loaders (a turned JPEG's export, a PNG): every path finds the damage, the preview
// shows what decodes, an export told to refuse writes nothing and one told to convert
// writes the whole picture as far as it goes. Whole files have none.
TEST(DamagedFiles, EveryDecoderFindsAFileCutShortAndTheExportFollowsItsPolicy)
{
    TemporaryFolder folder;
    ensureVipsStarted();
    const fs::path turned = folder / "turned.jpg";
    fs::copy_file(realPhoto, turned);
    retag({{turned, {"-Orientation=3"}}});
    const fs::path png = folder / "photo.png";
    vips::VImage::new_from_file(realPhoto.c_str()).shrink(4, 4).cast(VIPS_FORMAT_UCHAR).pngsave(png.c_str());
    struct Case {
        fs::path whole;
        std::size_t keptBytes;
        int width, height;
    };
    for (const Case& c : {Case{realPhoto, 200000, 2560, 1600}, Case{turned, 200000, 2560, 1600},
                          Case{png, 300000, 640, 400}}) {
        SCOPED_TRACE(c.whole.filename().string());
        const std::optional<Renderer::Thumbnail> whole = Renderer::loadCheckedThumbnail(c.whole, 400);
        ASSERT_TRUE(whole);
        EXPECT_FALSE(whole->damage);

        const fs::path cut = folder / ("cut" + c.whole.extension().string());
        cutShort(c.whole, cut, c.keptBytes);
        const std::optional<Renderer::Thumbnail> preview = Renderer::loadCheckedThumbnail(cut, 400);
        ASSERT_TRUE(preview);
        EXPECT_EQ(preview->damage, Damage::endsEarly);
        EXPECT_EQ(preview->image.extent().width, 400);  // the longer side

        const fs::path refused = folder / "refused.png";
        try {
            exportImage(cut, Adjustments{}, refused, FileType::png, ExistingFile::replace, DamagedSource::refuse);
            ADD_FAILURE() << "a damaged source was exported";
        } catch (const DamagedSourceError& e) {
            EXPECT_EQ(e.damage(), Damage::endsEarly);
            EXPECT_STREQ(e.what(), "The original image is damaged: the file ends early.");
        }
        EXPECT_FALSE(fs::exists(refused));

        const fs::path written = folder / "written.png";
        EXPECT_EQ(exportImage(cut, Adjustments{}, written, FileType::png), Damage::endsEarly);
        const vips::VImage picture = decoded(written);
        EXPECT_EQ(picture.width(), c.width);
        EXPECT_EQ(picture.height(), c.height);
        EXPECT_EQ(exportImage(c.whole, Adjustments{}, written, FileType::png, ExistingFile::replace,
                              DamagedSource::refuse),
                  std::nullopt);
        for (const std::string& name : folder.names())
            EXPECT_FALSE(name.ends_with(".tmp")) << name;
    }
}

}  // namespace
}  // namespace grel::testing

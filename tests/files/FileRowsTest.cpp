// PNG and TIFF files as photo and image tools write them, decoded row by row by our own
// readers and compared with libvips's loaders byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "render/Export.h"
#include "render/PngRows.h"
#include "render/TiffRows.h"
#include "tests/files/Fixtures.h"
#include "tests/files/RowReading.h"

namespace grel::testing {
namespace {

using detail::PngRows;
using detail::RowReader;
using detail::TiffRows;

std::unique_ptr<RowReader> directReader(const fs::path& file, const vips::VImage& loaded)
{
    if (file.extension() == ".png")
        return PngRows::open(file, loaded);
    return TiffRows::open(file, loaded);
}

// The file as the export opens it: read once, top to bottom, stopping at damage.
vips::VImage loadedOnce(const fs::path& file)
{
    ensureVipsStarted();
    return vips::VImage::new_from_file(
        file.c_str(),
        vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
}

// Runs each command, "@" in an argument standing for `folder`'s path.
void run(const TemporaryFolder& folder, const std::vector<std::vector<std::string>>& commands)
{
    for (std::vector<std::string> command : commands) {
        for (std::string& argument : command)
            if (const std::size_t at = argument.find('@'); at != std::string::npos)
                argument.replace(at, 1, folder.path().string() + "/");
        ASSERT_EQ(runQuietly(command), 0) << command[0] << " could not make " << command.back();
    }
}

// `realPhoto` at an odd size, through ImageMagick with `options`, into `output`.
std::vector<std::string> converted(const std::string& size, std::vector<std::string> options, const std::string& output)
{
    std::vector<std::string> command{"convert", realPhoto.string(), "-resize", size + "!"};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(output);
    return command;
}

struct Layout {
    const char* file;  // in the folder; what the commands make
    std::vector<std::vector<std::string>> commands;
    bool direct;  // read by our own reader; otherwise left to libvips
};

std::vector<Layout> layouts()
{
    const std::string size = "301x203";
    const std::vector<std::string> grey{"-colorspace", "Gray"};
    const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    return {
        // PNG: every colour type and bit depth, palettes with and without transparency.
        {"rgb.png", {converted(size, {}, "@rgb.png")}, true},
        {"rgba.png", {converted(size, {"-alpha", "copy"}, "PNG32:@rgba.png")}, true},
        {"rgb16.png", {converted(size, {"-depth", "16"}, "PNG48:@rgb16.png")}, true},
        {"rgba16.png", {converted(size, {"-alpha", "copy", "-depth", "16"}, "PNG64:@rgba16.png")}, true},
        {"grey1.png",
         {converted(size, with(grey, {"-threshold", "50%", "-define", "png:color-type=0", "-define", "png:bit-depth=1"}),
                    "@grey1.png")},
         true},
        {"grey2.png",
         {converted(size, with(grey, {"-depth", "2", "-define", "png:color-type=0", "-define", "png:bit-depth=2"}),
                    "@grey2.png")},
         true},
        {"grey4.png",
         {converted(size, with(grey, {"-depth", "4", "-define", "png:color-type=0", "-define", "png:bit-depth=4"}),
                    "@grey4.png")},
         true},
        {"grey8.png", {converted(size, with(grey, {"-define", "png:color-type=0"}), "@grey8.png")}, true},
        {"grey16.png",
         {converted(size, with(grey, {"-depth", "16", "-define", "png:color-type=0", "-define", "png:bit-depth=16"}),
                    "@grey16.png")},
         true},
        {"grey-alpha.png", {converted(size, with(grey, {"-alpha", "copy", "-define", "png:color-type=4"}), "@grey-alpha.png")},
         true},
        {"grey-transparent.png",
         {converted(size, with(grey, {"-transparent", "white", "-define", "png:color-type=0"}), "@grey-transparent.png")},
         true},
        {"rgb-transparent.png", {converted(size, {"-transparent", "white", "-define", "png:color-type=2"}, "@rgb-transparent.png")},
         true},
        {"palette.png", {converted(size, {"-colors", "200"}, "PNG8:@palette.png")}, true},
        {"palette-alpha.png", {converted(size, {"-alpha", "copy", "-colors", "64"}, "PNG8:@palette-alpha.png")}, true},
        // optipng packs a palette of 16 colours into 4 bits and refilters every row.
        {"palette4.png",
         {converted(size, {"-colors", "16"}, "PNG8:@palette16.png"),
          {"optipng", "-quiet", "-o2", "-out", "@palette4.png", "@palette16.png"}},
         true},
        {"optimised.png", {converted(size, {}, "@big.png"), {"optipng", "-quiet", "-o2", "-out", "@optimised.png", "@big.png"}},
         true},
        {"one-pixel.png", {converted("1x1", {}, "@one-pixel.png")}, true},
        {"wide.png", {converted("3200x1", {}, "@wide.png")}, true},
        {"tall.png", {converted("1x3200", {"-depth", "16"}, "PNG48:@tall.png")}, true},
        {"interlaced.png", {converted(size, {"-interlace", "PNG"}, "@interlaced.png")}, false},

        // TIFF: ImageMagick's single strips (read a row at a time), tiffcp's short
        // strips and tiles, each compression with and without the predictor.
        {"rgb.tif", {converted(size, {"-compress", "None"}, "@rgb.tif")}, true},
        {"rgb-lzw.tif", {converted(size, {"-compress", "LZW", "-define", "tiff:predictor=2"}, "@rgb-lzw.tif")}, true},
        {"rgb-zip.tif", {converted(size, {"-compress", "Zip", "-define", "tiff:predictor=2"}, "@rgb-zip.tif")}, true},
        {"rgb-packbits.tif", {converted(size, {"-compress", "RLE"}, "@rgb-packbits.tif")}, true},
        {"rgba.tif", {converted(size, {"-alpha", "copy", "-compress", "LZW"}, "@rgba.tif")}, true},
        {"rgb16.tif", {converted(size, {"-depth", "16", "-compress", "Zip", "-define", "tiff:predictor=2"}, "@rgb16.tif")},
         true},
        {"rgba16.tif", {converted(size, {"-alpha", "copy", "-depth", "16", "-compress", "LZW"}, "@rgba16.tif")}, true},
        {"grey8.tif", {converted(size, with(grey, {"-compress", "LZW"}), "@grey8.tif")}, true},
        {"grey16.tif", {converted(size, with(grey, {"-depth", "16", "-compress", "LZW"}), "@grey16.tif")}, true},
        {"grey-alpha.tif", {converted(size, with(grey, {"-alpha", "copy", "-compress", "LZW"}), "@grey-alpha.tif")}, true},
        {"grey1.tif",
         {converted(size, with(grey, {"-threshold", "50%", "-depth", "1", "-compress", "LZW"}), "@grey1.tif")},
         true},
        {"grey2.tif", {converted(size, with(grey, {"-depth", "2", "-compress", "None"}), "@grey2.tif")}, true},
        {"grey4.tif", {converted(size, with(grey, {"-depth", "4", "-compress", "LZW"}), "@grey4.tif")}, true},
        // libvips writes white at zero when asked (scanners' and fax programs' habit).
        {"white-zero8.tif",
         {converted(size, grey, "@grey-source.png"),
          {"vips", "tiffsave", "@grey-source.png", "@white-zero8.tif", "--miniswhite", "--compression", "lzw"}},
         true},
        {"white-zero1.tif",
         {converted(size, grey, "@grey-source.png"),
          {"vips", "tiffsave", "@grey-source.png", "@white-zero1.tif", "--miniswhite", "--bitdepth", "1"}},
         true},
        {"white-zero16.tif",
         {converted(size, with(grey, {"-depth", "16"}), "@grey16-source.png"),
          {"vips", "tiffsave", "@grey16-source.png", "@white-zero16.tif", "--miniswhite"}},
         true},
        {"palette.tif", {converted(size, {"-colors", "200", "-type", "Palette", "-compress", "LZW"}, "@palette.tif")}, true},
        {"palette4.tif", {converted(size, {"-colors", "16", "-type", "Palette", "-depth", "4"}, "@palette4.tif")}, true},
        {"palette-grey.tif", {converted(size, with(grey, {"-colors", "100", "-type", "Palette"}), "@palette-grey.tif")}, true},
        {"strips16.tif",
         {converted(size, {"-depth", "16"}, "@strips16-source.tif"),
          {"tiffcp", "-r", "16", "-c", "lzw:2", "@strips16-source.tif", "@strips16.tif"}},
         true},
        {"row-strips.tif",
         {converted(size, {}, "@row-strips-source.tif"),
          {"tiffcp", "-r", "1", "-c", "packbits", "@row-strips-source.tif", "@row-strips.tif"}},
         true},
        {"odd-strips.tif",
         {converted(size, with(grey, {}), "@odd-strips-source.tif"),
          {"tiffcp", "-r", "7", "-c", "zip:2", "@odd-strips-source.tif", "@odd-strips.tif"}},
         true},
        {"tiles.tif", {converted(size, {"-define", "tiff:tile-geometry=64x48", "-compress", "LZW"}, "@tiles.tif")}, true},
        {"tiles16.tif",
         {converted(size, {"-alpha", "copy", "-depth", "16"}, "@tiles16-source.tif"),
          {"tiffcp", "-t", "-w", "64", "-l", "32", "-c", "zip:2", "@tiles16-source.tif", "@tiles16.tif"}},
         true},
        {"one-pixel.tif", {converted("1x1", {"-compress", "LZW"}, "@one-pixel.tif")}, true},
        {"wide.tif", {converted("3200x1", {"-compress", "LZW"}, "@wide.tif")}, true},
        {"tall.tif",
         {converted("1x3200", {}, "@tall-source.tif"), {"tiffcp", "-r", "100", "-c", "lzw:2", "@tall-source.tif", "@tall.tif"}},
         true},
        // What libvips's loader converts, or reads in pieces that are not rows.
        {"cmyk.tif", {converted(size, {"-colorspace", "CMYK"}, "@cmyk.tif")}, false},
        {"float.tif",
         {converted(size, {}, "@float-source.png"), {"vips", "colourspace", "@float-source.png", "@float.tif", "scrgb"}},
         false},
        {"jpeg.tif", {converted(size, {"-compress", "JPEG"}, "@jpeg.tif")}, false},
        {"planes.tif", {converted(size, {"-interlace", "Plane"}, "@planes.tif")}, false},
        {"fax.tif", {converted(size, {"-monochrome", "-compress", "Group4"}, "@fax.tif")}, false},
    };
}

TEST(FileRows, DecodeExactlyWhatLibvipsLoadsForEveryLayout)
{
    TemporaryFolder folder;
    for (const Layout& layout : layouts()) {
        SCOPED_TRACE(layout.file);
        run(folder, layout.commands);
        const fs::path file = folder / layout.file;
        const vips::VImage reference = loadedOnce(file);
        std::unique_ptr<RowReader> rows = directReader(file, reference);
        ASSERT_EQ(bool(rows), layout.direct);
        if (!rows)
            continue;
        const std::vector<std::uint8_t> direct = decodedDirectly(*rows, reference);
        ASSERT_FALSE(direct.empty());
        EXPECT_TRUE(direct == bytesOf(reference));
    }
}

// A file cut short (a copy or download that stopped) fails; one with bytes garbled in
// the middle of its pixels fails where libvips's loader, told to stop at a truncation,
// fails, and otherwise gives its pixels.
TEST(FileRows, StopWhereLibvipsStopsAtDamage)
{
    TemporaryFolder folder;
    // exiftool writes a TIFF's directory at its start, before the pixels, so that a
    // copy cut short keeps it.
    run(folder, {converted("640x480", {}, "@photo.png"),
                 converted("640x480", {"-depth", "16"}, "PNG48:@deep.png"),
                 converted("640x480", {"-compress", "LZW", "-define", "tiff:predictor=2"}, "@photo-source.tif"),
                 {"tiffcp", "-r", "16", "-c", "lzw:2", "@photo-source.tif", "@strips.tif"},
                 {"tiffcp", "-t", "-w", "64", "-l", "64", "-c", "zip", "@photo-source.tif", "@tiles.tif"},
                 {"exiftool", "-q", "-q", "-overwrite_original", "-Artist=Photographer", "@strips.tif", "@tiles.tif",
                  "@photo-source.tif"}});
    for (const char* name : {"photo.png", "deep.png", "strips.tif", "tiles.tif", "photo-source.tif"}) {
        const std::string whole = readBytes(folder / name);
        std::string garbled = whole;
        for (std::size_t i = garbled.size() / 2; i < garbled.size() / 2 + 64; ++i)
            garbled[i] = char(garbled[i] * 7 + 13);
        const std::vector<std::pair<std::string, std::string>> damaged{
            {"cut-", whole.substr(0, whole.size() * 2 / 3)}, {"garbled-", garbled}};
        for (const auto& [prefix, bytes] : damaged) {
            const fs::path file = folder / (prefix + name);
            std::ofstream(file, std::ios::binary) << bytes;
            SCOPED_TRACE(file.filename().string());
            const vips::VImage reference = loadedOnce(file);
            std::unique_ptr<RowReader> rows = directReader(file, reference);
            ASSERT_TRUE(rows);
            const std::vector<std::uint8_t> direct = decodedDirectly(*rows, reference);
            // libvips's answer on one thread: with many, its tiled TIFF decode now and
            // then lets a cut file through (an error in one tile lost while others
            // finish; 3 in 200 at 15 threads), and the answer would be a race's.
            const int threads = vips_concurrency_get();
            vips_concurrency_set(1);
            std::vector<std::uint8_t> expected;
            try {
                expected = bytesOf(reference);
            } catch (const vips::VError&) {
                vips_error_clear();
            }
            vips_concurrency_set(threads);
            EXPECT_TRUE(direct == expected);
            if (prefix == "cut-") {
                EXPECT_TRUE(direct.empty());
            }
        }
    }
}

// A bit flipped on disk in the checksum of a PNG's image data: libvips's decode, told to
// stop at damage, stops there, and so does the export, as before the file had a reader
// of its own.
TEST(FileRows, AnExportStopsAtAPngWhoseImageDataFailsItsChecksum)
{
    TemporaryFolder folder;
    run(folder, {converted("640x480", {}, "@photo.png")});
    std::string bytes = readBytes(folder / "photo.png");
    const std::size_t data = bytes.find("IDAT");
    ASSERT_NE(data, std::string::npos);
    const std::size_t length = std::size_t(std::uint8_t(bytes[data - 4])) << 24 |
                               std::size_t(std::uint8_t(bytes[data - 3])) << 16 |
                               std::size_t(std::uint8_t(bytes[data - 2])) << 8 | std::uint8_t(bytes[data - 1]);
    bytes[data + 4 + length] ^= 0x10;
    const fs::path damaged = folder / "damaged.png";
    std::ofstream(damaged, std::ios::binary) << bytes;
    const fs::path written = folder / "written.png";
    try {
        Renderer::exportImage(damaged, Adjustments{}, written, FileType::png, ExistingFile::replace,
                              DamagedSource::refuse);
        ADD_FAILURE() << "a damaged source was exported";
    } catch (const DamagedSourceError& e) {
        EXPECT_EQ(e.damage(), Damage::corruptData);
    }
    EXPECT_EQ(Renderer::exportImage(damaged, Adjustments{}, written, FileType::png), Damage::corruptData);
    EXPECT_EQ(decoded(written).width(), 640);
}

TEST(FileRows, LeaveOtherPicturesToLibvipsAndReadRowsInOrderOnce)
{
    TemporaryFolder folder;
    run(folder, {converted("64x48", {}, "@photo.png"), converted("64x48", {}, "@photo.tif")});
    for (const char* name : {"photo.png", "photo.tif"}) {
        SCOPED_TRACE(name);
        const fs::path file = folder / name;
        const vips::VImage reference = loadedOnce(file);
        // Not the picture libvips opened, or another format.
        EXPECT_FALSE(directReader(file, reference.crop(0, 0, 32, 48)));
        EXPECT_FALSE(directReader(file, reference.cast(VIPS_FORMAT_USHORT)));
        EXPECT_FALSE(file.extension() == ".png" ? bool(TiffRows::open(file, reference))
                                                : bool(PngRows::open(file, reference)));
        std::unique_ptr<RowReader> rows = directReader(file, reference);
        ASSERT_TRUE(rows);
        expectRowsReadInOrderOnce(*rows, reference);
    }
}

}  // namespace
}  // namespace grel::testing

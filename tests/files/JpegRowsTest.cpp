#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "render/JpegRows.h"
#include "tests/files/Fixtures.h"
#include "tests/files/RowReading.h"

namespace grel::testing {
namespace {

using detail::JpegRows;

vips::VImage loaded(const fs::path& file, int shrink)
{
    return vips::VImage::new_from_file(file.c_str(), vips::VImage::option()->set("shrink", shrink));
}

TEST(JpegRows, DecodesExactlyWhatLibvipsLoadsAtEveryReduction)
{
    TemporaryFolder folder;
    // Sides that no reduction divides: libvips cuts off the partial blocks.
    const vips::VImage colour = gradient(301, 203);
    struct Kind {
        const char* name;
        vips::VImage picture;
        vips::VOption* options;
    };
    const std::vector<Kind> kinds{
        {"chroma-halved.jpg", colour, vips::VImage::option()->set("Q", 75)},
        {"full-chroma.jpg", colour, vips::VImage::option()->set("Q", 95)},
        {"progressive.jpg", colour, vips::VImage::option()->set("interlace", true)},
        {"grey.jpg", colour.colourspace(VIPS_INTERPRETATION_B_W), vips::VImage::option()},
    };
    for (const Kind& kind : kinds) {
        const fs::path file = folder / kind.name;
        kind.picture.jpegsave(file.c_str(), kind.options);
        // The same file cut off two thirds of the way: both decode what is there.
        const std::string whole = readBytes(file);
        const fs::path cut = folder / (std::string("cut-") + kind.name);
        std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() * 2 / 3);
        for (const fs::path& photo : {file, cut})
            for (int shrink : {1, 2, 4, 8}) {
                SCOPED_TRACE(photo.filename().string() + " at 1/" + std::to_string(shrink));
                const vips::VImage reference = loaded(photo, shrink);
                std::unique_ptr<JpegRows> rows = JpegRows::open(photo, shrink, reference);
                ASSERT_TRUE(rows);
                const std::vector<std::uint8_t> direct = decodedDirectly(*rows, reference);
                ASSERT_FALSE(direct.empty());
                const std::vector<std::uint8_t> expected = bytesOf(reference);
                EXPECT_TRUE(direct == expected);
                // The same, decoded whole into memory (the reduced copy's decode).
                const std::optional<vips::VImage> whole = JpegRows::decodeInMemory(photo, shrink, reference);
                ASSERT_TRUE(whole);
                EXPECT_TRUE(bytesOf(*whole) == expected);
            }
    }
}

// A camera's file: a real photo of 0.9 MB behind six 60 KB segments of the maker's own
// data (maker notes, previews), as cameras write them before the picture. The decoder
// reads the file in parts, and skips the segments across its refills.
TEST(JpegRows, DecodesFilesLargerThanItsBufferBehindLargeSegments)
{
    TemporaryFolder folder;
    const std::string photo = readBytes(realPhoto);
    std::string segments;
    for (int i = 0; i < 6; ++i) {
        constexpr std::size_t length = 60000;  // the two length bytes included
        segments += "\xFF\xEB";               // APP11
        segments += static_cast<char>(length >> 8);
        segments += static_cast<char>(length & 0xFF);
        segments += std::string(length - 2, static_cast<char>('a' + i));
    }
    const std::string camera = photo.substr(0, 2) + segments + photo.substr(2);
    const fs::path file = folder / "camera.jpg", cut = folder / "cut-camera.jpg";
    std::ofstream(file, std::ios::binary) << camera;
    std::ofstream(cut, std::ios::binary) << camera.substr(0, camera.size() * 2 / 3);
    for (const fs::path& path : {file, cut})
        for (int shrink : {1, 8}) {
            SCOPED_TRACE(path.filename().string() + " at 1/" + std::to_string(shrink));
            const vips::VImage reference = loaded(path, shrink);
            std::unique_ptr<JpegRows> rows = JpegRows::open(path, shrink, reference);
            ASSERT_TRUE(rows);
            EXPECT_TRUE(decodedDirectly(*rows, reference) == bytesOf(reference));
        }
}

TEST(JpegRows, LeavesToLibvipsWhatTakesMoreThanDecoding)
{
    TemporaryFolder folder;
    const vips::VImage colour = gradient(64, 48);
    const fs::path cmyk = folder / "cmyk.jpg";
    colour.icc_transform("cmyk").jpegsave(cmyk.c_str());
    EXPECT_FALSE(JpegRows::open(cmyk, 1, loaded(cmyk, 1)));

    const fs::path rgb = folder / "rgb.jpg";
    colour.jpegsave(rgb.c_str());
    // Not the picture libvips opened (another reduction), or no JPEG at all.
    EXPECT_FALSE(JpegRows::open(rgb, 2, loaded(rgb, 1)));
    const fs::path png = folder / "rgb.png";
    colour.pngsave(png.c_str());
    EXPECT_FALSE(JpegRows::open(png, 1, decoded(png)));

    // Rows are read in order, once.
    const vips::VImage reference = loaded(rgb, 1);
    std::unique_ptr<JpegRows> rows = JpegRows::open(rgb, 1, reference);
    ASSERT_TRUE(rows);
    expectRowsReadInOrderOnce(*rows, reference);
}

}  // namespace
}  // namespace grel::testing

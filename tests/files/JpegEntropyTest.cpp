// The engine's own entropy decoder against libjpeg's, coefficient for coefficient, on
// JPEG files written by cjpeg, ImageMagick and a photo tool, on every thread count, and
// on the same files damaged: where libjpeg warns or fails, the decoder must give nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "render/JpegEntropy.h"
#include "tests/files/Fixtures.h"
#include "tests/files/LibjpegCoefficients.h"

namespace grel::testing {
namespace {

using detail::decodeJpegCoefficients;
using detail::JpegCoefficients;

const char* const realPhoto = "/usr/share/wallpapers/Path/contents/images/2560x1600.jpg";

std::vector<std::uint8_t> fileBytes(const fs::path& file)
{
    const std::string text = readBytes(file);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

void writeBytes(const fs::path& file, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                std::streamsize(bytes.size()));
}

std::optional<JpegCoefficients> ours(const std::vector<std::uint8_t>& bytes, int kept, int threads)
{
    return decodeJpegCoefficients(std::span<const std::uint8_t>(bytes), kept, threads);
}

// Where the two differ, in words; empty where every kept coefficient of every block that
// carries picture is the same.
std::string difference(const JpegCoefficients& got, const JpegCoefficients& expected)
{
    if (got.width != expected.width || got.height != expected.height || got.kept != expected.kept ||
        got.storedAsRgb != expected.storedAsRgb || got.components.size() != expected.components.size())
        return "picture: " + std::to_string(got.width) + " x " + std::to_string(got.height) + " rgb " +
               std::to_string(got.storedAsRgb) + " components " + std::to_string(got.components.size());
    const int maxH = expected.maxHorizontalSampling();
    const int maxV = expected.maxVerticalSampling();
    for (std::size_t c = 0; c < expected.components.size(); ++c) {
        const detail::JpegComponent& g = got.components[c];
        const detail::JpegComponent& e = expected.components[c];
        const int kk = e.kept * e.kept;
        if (g.horizontalSampling != e.horizontalSampling || g.verticalSampling != e.verticalSampling ||
            g.blocksWide != e.blocksWide || g.blocksHigh != e.blocksHigh || g.kept != e.kept ||
            g.quantisation != e.quantisation ||
            g.coefficients.size() != e.coefficients.size())
            return "component " + std::to_string(c) + "'s layout or quantisation";
        const int pictureWide = ((expected.width * e.horizontalSampling + maxH - 1) / maxH + 7) / 8;
        const int pictureHigh = ((expected.height * e.verticalSampling + maxV - 1) / maxV + 7) / 8;
        for (int by = 0; by < pictureHigh; ++by)
            for (int bx = 0; bx < pictureWide; ++bx)
                for (int i = 0; i < kk; ++i) {
                    const std::size_t at = (std::size_t(by) * std::size_t(e.blocksWide) + std::size_t(bx)) *
                                               std::size_t(kk) +
                                           std::size_t(i);
                    if (g.coefficients[at] != e.coefficients[at])
                        return "component " + std::to_string(c) + " block (" + std::to_string(bx) + ", " +
                               std::to_string(by) + ") coefficient " + std::to_string(i) + ": " +
                               std::to_string(g.coefficients[at]) + " instead of " +
                               std::to_string(e.coefficients[at]);
                }
    }
    return {};
}

// Nothing where libjpeg warns or fails; where the decoder gives coefficients, libjpeg's.
// (libjpeg is asked only where the decoder gives any, or must.)
void expectNeverWrong(const fs::path& file, int kept, const std::vector<int>& threadCounts, bool mustDecode)
{
    const std::vector<std::uint8_t> bytes = fileBytes(file);
    std::vector<std::optional<JpegCoefficients>> results;
    bool any = mustDecode;
    for (const int threads : threadCounts) {
        results.push_back(ours(bytes, kept, threads));
        any = any || results.back();
    }
    if (!any)
        return;
    const std::optional<JpegCoefficients> expected = libjpegCoefficients(file, kept);
    for (std::size_t i = 0; i < threadCounts.size(); ++i) {
        const std::optional<JpegCoefficients>& got = results[i];
        SCOPED_TRACE(file.filename().string() + " kept " + std::to_string(kept) + " threads " +
                     std::to_string(threadCounts[i]));
        if (!expected) {
            EXPECT_FALSE(got) << "coefficients where libjpeg warns";
            continue;
        }
        if (mustDecode) {
            EXPECT_TRUE(got) << "nothing where libjpeg decodes";
        }
        if (got) {
            EXPECT_EQ(difference(*got, *expected), "");
        }
    }
}

const std::vector<int> everyThreadCount{1, 2, 3, 4, 5, 6, 7, 8};
// Every count of pieces a 15-core machine splits the data into.
const std::vector<int> upToFifteenThreads{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The real photo as a picture cjpeg reads: cropped or stretched to `width` x `height`.
fs::path sourcePicture(const TemporaryFolder& folder, int width, int height)
{
    ensureVipsStarted();
    const fs::path file = folder / ("source-" + std::to_string(width) + "x" + std::to_string(height) + ".ppm");
    if (!fs::exists(file)) {
        vips::VImage photo = vips::VImage::new_from_file(realPhoto);
        if (width > photo.width() || height > photo.height())
            photo = photo.resize(double(std::max(width, height)) / std::min(photo.width(), photo.height()) + 0.01);
        photo.crop((photo.width() - width) / 2, (photo.height() - height) / 2, width, height)
            .write_to_file(file.c_str());
    }
    return file;
}

fs::path written(const TemporaryFolder& folder, const std::string& name, const std::string& command)
{
    const fs::path file = folder / name;
    const std::string line = command + " > '" + file.string() + "'";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    return file;
}

fs::path cjpeg(const TemporaryFolder& folder, int width, int height, const std::string& options)
{
    static int made = 0;
    return written(folder, "cjpeg-" + std::to_string(++made) + ".jpg",
                   "cjpeg " + options + " '" + sourcePicture(folder, width, height).string() + "'");
}

struct Made {
    int width, height;
    const char* options;
};

class CjpegFiles : public ::testing::TestWithParam<Made> {};

TEST_P(CjpegFiles, DecodeAsLibjpegDoesOnEveryThreadCount)
{
    const TemporaryFolder folder;
    const fs::path file = cjpeg(folder, GetParam().width, GetParam().height, GetParam().options);
    for (const int kept : {1, 2, 4, 8})
        expectNeverWrong(file, kept, everyThreadCount, true);
}

INSTANTIATE_TEST_SUITE_P(
    SamplingQualityAndSize, CjpegFiles,
    ::testing::Values(Made{640, 400, "-sample 1x1 -quality 92"}, Made{640, 400, "-sample 2x1"},
                      Made{640, 400, "-sample 2x2"}, Made{640, 400, "-sample 1x2"}, Made{640, 400, "-sample 4x1"},
                      Made{640, 400, "-optimize -quality 75"}, Made{640, 400, "-quality 10"},
                      Made{640, 400, "-quality 100 -sample 1x1"}, Made{640, 400, "-grayscale"},
                      Made{640, 400, "-rgb"}, Made{1, 1, ""}, Made{1, 1, "-grayscale"}, Made{3200, 1, "-sample 2x2"},
                      Made{1, 3200, "-sample 1x1"}, Made{17, 9, "-sample 2x2"}, Made{17, 9, "-sample 4x1 -optimize"},
                      Made{2401, 129, "-sample 2x1"}, Made{2401, 129, "-grayscale -quality 97"},
                      Made{640, 400, "-restart 1"}, Made{333, 77, "-restart 3B -sample 1x1"},
                      Made{17, 9, "-restart 1B -grayscale"}, Made{2401, 129, "-restart 2 -sample 4x1"},
                      Made{2560, 1600, "-sample 1x1 -quality 92"}));

// What the decoder does not take: it gives nothing.
TEST(JpegEntropy, GivesNothingForWhatItDoesNotTake)
{
    const TemporaryFolder folder;
    for (const char* options : {"-progressive", "-arithmetic"}) {
        const std::vector<std::uint8_t> bytes = fileBytes(cjpeg(folder, 200, 120, options));
        for (const int threads : {1, 3})
            EXPECT_FALSE(ours(bytes, 4, threads)) << options;
    }
}

// Files as photo tools leave them: the real photo as shipped, ImageMagick's, and a large
// APP1 of metadata written by exiftool.
TEST(JpegEntropy, DecodesFilesOfOtherTools)
{
    const TemporaryFolder folder;
    const fs::path source = sourcePicture(folder, 777, 333);
    std::vector<fs::path> files{realPhoto};
    files.push_back(written(folder, "magick-420.jpg",
                            "convert '" + source.string() + "' -sampling-factor 2x2 -quality 85 jpg:-"));
    files.push_back(written(folder, "magick-grey.jpg", "convert '" + source.string() + "' -colorspace Gray jpg:-"));
    const fs::path tagged = cjpeg(folder, 777, 333, "-sample 2x1");
    const std::string description(40000, 'x');
    const std::string tag = "exiftool -q -overwrite_original -Artist=Grelworks '-XMP-dc:Description=" + description +
                            "' -Comment=kept '" + tagged.string() + "'";
    ASSERT_EQ(std::system(tag.c_str()), 0);
    files.push_back(tagged);
    for (const fs::path& file : files)
        for (const int kept : {1, 8})
            expectNeverWrong(file, kept, {1, 2, 5, 8}, true);
}

// Damage anywhere: cut short at many lengths, a byte of the data changed, a stretch of
// it zeroed, bytes left before the end marker. Where libjpeg warns, the decoder must
// give nothing; where libjpeg decodes the damaged data without a word, the same or
// nothing.
class JpegDamage : public ::testing::TestWithParam<const char*> {};

TEST_P(JpegDamage, GivesNothingOrLibjpegsAnswer)
{
    const TemporaryFolder folder;
    const std::vector<std::uint8_t> whole = fileBytes(cjpeg(folder, 97, 61, GetParam()));
    const fs::path damaged = folder / "damaged.jpg";
    std::size_t dataStart = 0;
    for (std::size_t i = 0; i + 1 < whole.size(); ++i)
        if (whole[i] == 0xFF && whole[i + 1] == 0xDA)
            dataStart = i + 2 + (std::size_t(whole[i + 2]) << 8 | whole[i + 3]);
    ASSERT_GT(dataStart, 0u);
    const std::vector<int> threads{1, 2, 3, 8};

    for (std::size_t length = 2; length < whole.size(); length += length < dataStart ? 37 : 5) {
        writeBytes(damaged, std::vector<std::uint8_t>(whole.begin(), whole.begin() + std::ptrdiff_t(length)));
        SCOPED_TRACE("cut to " + std::to_string(length));
        expectNeverWrong(damaged, 2, threads, false);
    }
    for (std::size_t at = dataStart; at + 2 < whole.size(); at += 7)
        for (const std::uint8_t flip : {0x01, 0x10, 0x80, 0xFF}) {
            std::vector<std::uint8_t> bytes = whole;
            bytes[at] ^= flip;
            writeBytes(damaged, bytes);
            SCOPED_TRACE("byte " + std::to_string(at) + " changed by " + std::to_string(flip));
            expectNeverWrong(damaged, 8, threads, false);
        }
    // A stretch of zeros, as a copy cut off leaves it: where a piece's guesses fail
    // on it, the next guess may land in another piece.
    for (std::size_t at = dataStart; at + 2 < whole.size(); ++at)
        for (const std::size_t length : {4, 16, 200}) {
            std::vector<std::uint8_t> bytes = whole;
            std::fill(bytes.begin() + std::ptrdiff_t(at),
                      bytes.begin() + std::ptrdiff_t(std::min(at + length, whole.size() - 2)), std::uint8_t(0));
            writeBytes(damaged, bytes);
            SCOPED_TRACE(std::to_string(length) + " zeros from byte " + std::to_string(at));
            expectNeverWrong(damaged, 2, everyThreadCount, false);
        }
    for (const std::vector<std::uint8_t>& extra : std::vector<std::vector<std::uint8_t>>{{0x00}, {0x12, 0x34, 0x56}}) {
        std::vector<std::uint8_t> bytes = whole;
        bytes.insert(bytes.end() - 2, extra.begin(), extra.end());
        writeBytes(damaged, bytes);
        SCOPED_TRACE(std::to_string(extra.size()) + " bytes before the end marker");
        EXPECT_FALSE(ours(bytes, 8, 1));
        expectNeverWrong(damaged, 8, threads, false);
    }
    // Between restart intervals: a byte left before the marker, a marker out of order.
    for (std::size_t at = dataStart; at + 1 < whole.size(); ++at)
        if (whole[at] == 0xFF && whole[at + 1] == 0xD0) {
            std::vector<std::uint8_t> left = whole;
            left.insert(left.begin() + std::ptrdiff_t(at), 0x2A);
            std::vector<std::uint8_t> skipped = whole;
            skipped[at + 1] = 0xD1;
            for (const int t : threads) {
                EXPECT_FALSE(ours(left, 8, t)) << "a byte left before a restart marker";
                EXPECT_FALSE(ours(skipped, 8, t)) << "a restart marker out of order";
            }
            break;
        }
}

// The data in one run, and in restart intervals (a marker after every MCU row).
INSTANTIATE_TEST_SUITE_P(OneRunAndRestarts, JpegDamage,
                         ::testing::Values("-sample 2x2 -quality 90", "-restart 1 -sample 2x1"));

// Files damaged where one piece's decoding broke off just before the piece's end, its
// next guess at an MCU start falling past that end onto the next piece's first MCU: the
// two were joined over the bits between, which gave other coefficients for a file that
// libjpeg decodes cleanly, or hid bytes left over before the end marker. Found by
// mutating cjpeg's files; each shows at one or two thread counts only. And a scan whose
// components come in another order than the frame's, which libjpeg refuses.
TEST(JpegEntropy, NeverJoinsPiecesOverAGap)
{
    for (const char* name : {"wrong-dc-250x3.jpg", "extraneous-64x48.jpg", "extraneous-3x250.jpg",
                             "extraneous-64x48-s31.jpg", "scan-order-7x9.jpg"})
        for (const int kept : {1, 8})
            expectNeverWrong(fs::path(GREL_TEST_DATA) / name, kept, upToFifteenThreads, false);
}

// A guess at an MCU start that a piece gives up is no record: such guesses once drew on
// the records' budget, so that small pieces (two or three threads on short data) refused
// clean files that one thread decodes, some at every run, some now and then by timing.
// And a flat picture with optimized codes, whose MCUs are all alike, let each piece lock
// into a wrong phase that never met the true MCU starts: on several threads their records
// used up the budget and the file was refused.
TEST(JpegEntropy, DecodesAtEveryThreadCountWhatOneThreadDecodes)
{
    const TemporaryFolder folder;
    const fs::path flat = folder / "flat-optimized.jpg";
    solid(3200, 2400, {0, 0, 0}).jpegsave(flat.c_str(), vips::VImage::option()->set("optimize_coding", true));
    const fs::path data(GREL_TEST_DATA);
    for (const fs::path& file : {data / "cjpeg-33x17-q75.jpg", data / "cjpeg-33x17-s22.jpg",
                                 data / "optimized-8x8-after-end.jpg", flat})
        for (const int kept : {1, 2, 4, 8})
            for (int round = 0; round < (file == flat ? 1 : 4); ++round)
                expectNeverWrong(file, kept, upToFifteenThreads, true);
}

// A fill byte before a stuffed zero (FF FF 00) is no valid data: libjpeg's fast and
// careful decoders read it differently, so it is left to libjpeg.
TEST(JpegEntropy, GivesNothingForAFillByteBeforeAStuffedZero)
{
    std::vector<std::uint8_t> bytes = fileBytes(realPhoto);
    ASSERT_TRUE(ours(bytes, 8, 1));
    const std::array<std::uint8_t, 2> startOfScan{0xFF, 0xDA}, stuffed{0xFF, 0x00};
    const auto scan = std::search(bytes.begin(), bytes.end(), startOfScan.begin(), startOfScan.end());
    const auto at = std::search(scan, bytes.end(), stuffed.begin(), stuffed.end());
    ASSERT_NE(at, bytes.end());
    bytes.insert(at, 0xFF);
    EXPECT_FALSE(ours(bytes, 8, 1));
}

// Huffman tables libjpeg refuses, in place of cjpeg's first (its DC table of the luma,
// 12 symbols): the decoder refuses them too, without a look past its lookup tables.
TEST(JpegEntropy, GivesNothingForBadHuffmanTables)
{
    const TemporaryFolder folder;
    const std::vector<std::uint8_t> whole = fileBytes(cjpeg(folder, 64, 48, "-sample 1x1"));
    std::size_t table = 0;
    while (table + 1 < whole.size() && !(whole[table] == 0xFF && whole[table + 1] == 0xC4))
        ++table;
    ASSERT_LT(table + 40, whole.size());
    const std::size_t lengths = table + 5;  // after the marker, its length and the table's class and number
    struct Case {
        const char* what;
        std::array<std::uint8_t, 16> lengths;
        int firstSymbol;
    };
    for (const Case& c : {Case{"three codes of one bit", {3, 0, 4, 1, 1, 1, 1, 1}, 0},
                          Case{"a code of all ones", {0, 1, 6, 1, 1, 1, 1, 1}, 0},
                          Case{"a DC difference of 16 bits", {0, 1, 5, 1, 1, 1, 1, 1, 1}, 16}}) {
        std::vector<std::uint8_t> bytes = whole;
        std::copy(c.lengths.begin(), c.lengths.end(), bytes.begin() + std::ptrdiff_t(lengths));
        bytes[lengths + 16] = std::uint8_t(c.firstSymbol);
        const fs::path file = folder / "table.jpg";
        writeBytes(file, bytes);
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(libjpegCoefficients(file, 8));
        for (const int threads : {1, 4})
            EXPECT_FALSE(ours(bytes, 8, threads));
    }
}

}  // namespace
}  // namespace grel::testing

// The engine's reduced JPEG pixels against libjpeg's own scaled decode of files made by
// cjpeg, and its resampling against libvips's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "render/JpegPixels.h"
#include "tests/files/Fixtures.h"
#include "tests/files/LibjpegCoefficients.h"

namespace grel::testing {
namespace {

using detail::InterleavedBytes;

// libjpeg's scaled decode (kept / 8, accurate integer transform, fancy upsampling).
std::optional<InterleavedBytes> libjpegScaled(const fs::path& file, int kept)
{
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (!in)
        return std::nullopt;
    jpeg_decompress_struct info{};
    libjpeg_detail::ErrorJump error{};
    libjpeg_detail::jumpOnErrors(info, error);
    std::optional<InterleavedBytes> result;
    if (setjmp(error.jump) == 0) {
        jpeg_create_decompress(&info);
        jpeg_stdio_src(&info, in);
        jpeg_read_header(&info, TRUE);
        info.scale_num = unsigned(kept);
        info.scale_denom = 8;
        info.dct_method = JDCT_ISLOW;
        info.do_fancy_upsampling = TRUE;
        info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
        jpeg_start_decompress(&info);
        InterleavedBytes out;
        out.width = int(info.output_width);
        out.height = int(info.output_height);
        out.bands = info.output_components;
        out.bytes.resize(std::size_t(out.width) * out.height * out.bands);
        while (info.output_scanline < info.output_height) {
            JSAMPROW row = out.bytes.data() + std::size_t(info.output_scanline) * out.width * out.bands;
            jpeg_read_scanlines(&info, &row, 1);
        }
        jpeg_finish_decompress(&info);
        result = std::move(out);
    }
    jpeg_destroy_decompress(&info);
    std::fclose(in);
    return result;
}

struct Difference {
    int largest = 0;
    double mean = 0;
};

Difference difference(const InterleavedBytes& a, const InterleavedBytes& b)
{
    Difference d;
    double sum = 0;
    for (std::size_t i = 0; i < a.bytes.size(); ++i) {
        const int step = std::abs(int(a.bytes[i]) - int(b.bytes[i]));
        d.largest = std::max(d.largest, step);
        sum += step;
    }
    d.mean = a.bytes.empty() ? 0 : sum / double(a.bytes.size());
    return d;
}

InterleavedBytes interleavedOf(const vips::VImage& image)
{
    InterleavedBytes out;
    out.width = image.width();
    out.height = image.height();
    out.bands = image.bands();
    const std::vector<std::uint8_t> bytes = bytesOf(image);
    out.bytes.assign(bytes.begin(), bytes.end());
    return out;
}

// A crop of the real photo as a PPM file, for cjpeg.
fs::path photoCrop(const TemporaryFolder& folder, int width, int height)
{
    const fs::path file = folder / ("photo-" + std::to_string(width) + "x" + std::to_string(height) + ".ppm");
    if (!fs::exists(file)) {
        vips::VImage photo = decoded(realPhoto);
        // A busy part of the photo where the picture allows.
        const int left = std::max(0, (photo.width() - width) / 3);
        const int top = std::max(0, (photo.height() - height) / 2);
        vips::VImage crop = photo.crop(left, top, std::min(width, photo.width()), std::min(height, photo.height()));
        if (crop.width() < width || crop.height() < height)
            crop = crop.embed(0, 0, width, height, vips::VImage::option()->set("extend", VIPS_EXTEND_MIRROR));
        crop.write_to_file(file.c_str());
    }
    return file;
}

struct Encoding {
    const char* name;
    std::vector<std::string> options;  // cjpeg's
};

const std::vector<Encoding> encodings{
    {"4:4:4", {"-sample", "1x1"}},
    {"4:2:2", {"-sample", "2x1"}},
    {"4:2:0", {"-sample", "2x2"}},
    {"4:4:0", {"-sample", "1x2"}},
    {"grey", {"-grayscale"}},
    {"stored as RGB", {"-rgb"}},
};

fs::path encoded(const TemporaryFolder& folder, const fs::path& source, const Encoding& encoding, int quality)
{
    const fs::path file =
        folder / (source.stem().string() + "-" + std::to_string(&encoding - encodings.data()) + "-q" +
                  std::to_string(quality) + ".jpg");
    std::vector<std::string> arguments{"cjpeg", "-quality", std::to_string(quality)};
    arguments.insert(arguments.end(), encoding.options.begin(), encoding.options.end());
    arguments.insert(arguments.end(), {"-outfile", file.string(), source.string()});
    EXPECT_EQ(runQuietly(arguments), 0) << "cjpeg failed on " << source;
    return file;
}

struct Size {
    int width, height;
};

// Every sampling cjpeg makes, at odd sizes and on a real photo, at every scale: libjpeg's
// own reduced decode of the file to three levels at most, a fifth of one on average (its
// integer transforms round differently). The higher frequencies count: reduced from the
// lowest alone, a textured photo's thumbnail lost its grain.
TEST(JpegPixels, ReducesAsLibjpegDecodesAtEveryScale)
{
    TemporaryFolder folder;
    const std::vector<Size> sizes{{1600, 1000}, {1, 1}, {3200, 1}, {1, 3200}, {17, 9}, {2401, 129}};
    for (const Size& size : sizes) {
        const fs::path source = photoCrop(folder, size.width, size.height);
        for (const Encoding& encoding : encodings) {
            const fs::path file = encoded(folder, source, encoding, 90);
            for (int kept : {1, 2, 4, 8}) {
                SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height) + ", " + encoding.name +
                             ", kept " + std::to_string(kept));
                const auto coefficients = libjpegCoefficients(file, kept);
                const auto fromWhole = libjpegScaled(file, kept);
                ASSERT_TRUE(coefficients && fromWhole);
                const auto plain = detail::reducedJpegPixels(*coefficients, 1, detail::JpegPixelLoops::plain);
                ASSERT_TRUE(plain);
                for (int threads : {1, 3}) {
                    const auto reduced = detail::reducedJpegPixels(*coefficients, threads);
                    ASSERT_TRUE(reduced);
                    EXPECT_EQ(reduced->bytes, plain->bytes);
                    ASSERT_EQ(reduced->width, fromWhole->width);
                    ASSERT_EQ(reduced->height, fromWhole->height);
                    ASSERT_EQ(reduced->bands, fromWhole->bands);
                    const Difference whole = difference(*reduced, *fromWhole);
                    EXPECT_LE(whole.largest, 3);
                    EXPECT_LE(whole.mean, 0.2);
                }
            }
        }
    }
}

// The reduction and the resampling in one pass give the two steps' bytes: every
// sampling, on the real photo and at an odd size, for pictures cut at the right and the
// bottom as libvips cuts them, on one thread and on several (their rows of MCUs met from
// both sides).
TEST(JpegPixels, ReducesAndResamplesInOnePassAsInTwo)
{
    TemporaryFolder folder;
    for (const Size& size : {Size{1600, 1000}, Size{2401, 129}}) {
        const fs::path source = photoCrop(folder, size.width, size.height);
        for (const Encoding& encoding : encodings) {
            const fs::path file = encoded(folder, source, encoding, 90);
            for (int kept : {2, 4, 8}) {
                SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height) + ", " + encoding.name +
                             ", kept " + std::to_string(kept));
                const auto coefficients = libjpegCoefficients(file, kept);
                ASSERT_TRUE(coefficients);
                const auto reduced = detail::reducedJpegPixels(*coefficients, 2);
                ASSERT_TRUE(reduced);
                const int width = std::max(1, reduced->width - 1), height = std::max(1, reduced->height - 1);
                // Each side by its own ratio, and as a thumbnail scales: both by the longer
                // side's factor, the sides rounded from it and the origin moved by half that.
                const double factor = std::max(width, height) / (std::max(width, height) * 5.0 / 9 + 0.7);
                const detail::ResampledSize thumbnailSized{std::max(1, int(std::lround(width / factor))),
                                                           std::max(1, int(std::lround(height / factor))), factor,
                                                           factor};
                for (const detail::ResampledSize& sized :
                     {detail::ResampledSize::toSize(width, height, width * 5 / 9 + 1, height * 5 / 9 + 1),
                      thumbnailSized}) {
                    std::vector<std::uint8_t> twoSteps(std::size_t(sized.width) * sized.height * reduced->bands);
                    detail::resampledPixelsInto(reduced->bytes.data(),
                                                std::ptrdiff_t(reduced->width) * reduced->bands, width, height,
                                                reduced->bands, sized, twoSteps.data(), 2);
                    for (int threads : {1, 3, 8}) {
                        std::vector<std::uint8_t> onePass(twoSteps.size());
                        ASSERT_TRUE(detail::reducedAndResampledJpegPixelsInto(*coefficients, width, height, sized,
                                                                              onePass.data(), threads));
                        EXPECT_EQ(onePass, twoSteps) << threads << " threads, " << sized.width << " x " << sized.height;
                    }
                }
            }
        }
    }
}

InterleavedBytes resampled(const vips::VImage& picture, int width, int height, int threads,
                           detail::JpegPixelLoops loops = detail::JpegPixelLoops::fastest)
{
    const std::vector<std::uint8_t> bytes = bytesOf(picture);
    return detail::resampledPixels(bytes.data(), picture.width(), picture.height(), picture.bands(),
                                   detail::ResampledSize::toSize(picture.width(), picture.height(), width, height),
                                   threads, loops);
}

// libvips's reduce (Lanczos 3, the thumbnail's kernel), on the real photo and on pictures
// a few pixels across, for reductions from 1 to 8, alike or not in the two directions.
TEST(JpegPixels, ResamplesAsLibvipsReduces)
{
    const vips::VImage photo = decoded(realPhoto);  // 2560 x 1600
    const vips::VImage line = photo.crop(0, 800, 2560, 1).embed(0, 0, 3200, 1,
                                                                vips::VImage::option()->set("extend", VIPS_EXTEND_MIRROR));
    struct Case {
        vips::VImage picture;
        int width, height;
    };
    const std::vector<Case> cases{
        {photo, 1600, 1000}, {photo, 320, 200},   {photo, 1024, 1100}, {photo, 2560, 1600},
        {photo, 2560, 400},  {photo.colourspace(VIPS_INTERPRETATION_B_W), 1600, 1000},
        {line, 1600, 1},     {line.rot(VIPS_ANGLE_D90), 1, 400},       {photo.crop(0, 0, 3, 1), 1, 1},
        {photo.crop(900, 700, 3, 3), 1, 1},      {photo.crop(900, 700, 17, 9), 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.picture.width()) + " x " + std::to_string(c.picture.height()) + " to " +
                     std::to_string(c.width) + " x " + std::to_string(c.height));
        const vips::VImage expected =
            c.picture.reduce(double(c.picture.width()) / c.width, double(c.picture.height()) / c.height);
        ASSERT_EQ(expected.width(), c.width);
        ASSERT_EQ(expected.height(), c.height);
        const InterleavedBytes plain = resampled(c.picture, c.width, c.height, 1, detail::JpegPixelLoops::plain);
        for (int threads : {1, 3}) {
            const InterleavedBytes ours = resampled(c.picture, c.width, c.height, threads);
            EXPECT_EQ(ours.bytes, plain.bytes);
            const Difference d = difference(ours, interleavedOf(expected));
            EXPECT_LE(d.largest, 8);
            EXPECT_LE(d.mean, 0.35);
        }
    }
}

// A picture's left part read in place, in the rows of the whole, into memory of the
// caller's: what the part alone gives.
TEST(JpegPixels, ResamplesTheLeftOfWiderRowsIntoTheCallersMemory)
{
    const vips::VImage photo = decoded(realPhoto);
    const std::vector<std::uint8_t> whole = bytesOf(photo);
    const InterleavedBytes part = resampled(photo.crop(0, 0, 1601, 1600), 1000, 999, 2);
    std::vector<std::uint8_t> into(part.bytes.size());
    detail::resampledPixelsInto(whole.data(), std::ptrdiff_t(photo.width()) * 3, 1601, 1600, 3,
                                detail::ResampledSize::toSize(1601, 1600, 1000, 999), into.data(), 2);
    EXPECT_TRUE(std::equal(into.begin(), into.end(), part.bytes.begin(), part.bytes.end()));
}

TEST(JpegPixels, AFlatPictureResamplesFlat)
{
    for (const std::vector<double>& colour : {std::vector<double>{0, 0, 0}, {255, 255, 255}, {200, 17, 128}})
        for (const Size size : {Size{1000, 1000}, Size{137, 999}, Size{8, 3}, Size{1, 1}}) {
            const InterleavedBytes ours = resampled(solid(1000, 1000, colour), size.width, size.height, 2);
            for (std::size_t i = 0; i < ours.bytes.size(); ++i)
                ASSERT_EQ(ours.bytes[i], colour[i % 3]) << size.width << " x " << size.height << ", byte " << i;
        }
}

}  // namespace
}  // namespace grel::testing

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "render/Export.h"
#include "render/Loading.h"
#include "render/Renderer.h"
#include "tests/files/DngWriter.h"
#include "tests/files/Fixtures.h"

namespace grel::testing {
namespace {

using Renderer::loadFullSource;
using Renderer::loadThumbnail;

// sRGB's encoding of a linear light value, on 0...255.
double srgbLevel(double linear)
{
    const double encoded = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
    return 255 * encoded;
}

// The largest difference between a pixel's components and between horizontally or
// vertically neighbouring pixels of an RGBA rendering: a demosaiced, white-balanced
// picture of a flat grey target has none to speak of; the sensor's mosaic read as a
// picture has one between every two photosites.
struct Flatness {
    int betweenComponents = 0;
    int betweenNeighbours = 0;
    double meanLevel = 0;
};

Flatness flatness(const std::vector<std::uint8_t>& rgba, int width, int height)
{
    Flatness f;
    double sum = 0;
    auto at = [&](int x, int y, int c) { return int(rgba[(std::size_t(y) * width + x) * 4 + c]); };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            f.betweenComponents = std::max({f.betweenComponents, std::abs(at(x, y, 0) - at(x, y, 1)),
                                            std::abs(at(x, y, 2) - at(x, y, 1))});
            for (int c = 0; c < 3; ++c) {
                if (x + 1 < width)
                    f.betweenNeighbours = std::max(f.betweenNeighbours, std::abs(at(x, y, c) - at(x + 1, y, c)));
                if (y + 1 < height)
                    f.betweenNeighbours = std::max(f.betweenNeighbours, std::abs(at(x, y, c) - at(x, y + 1, c)));
            }
            sum += at(x, y, 1);
        }
    f.meanLevel = sum / (double(width) * height);
    return f;
}

// `frame` pixels at each edge are left out.
Flatness flatness(const Image& image, int frame = 0)
{
    const Rect inside{double(frame), double(frame), image.extent().width - 2 * frame,
                      image.extent().height - 2 * frame};
    return flatness(rendered(image.cropped(inside).translated(-frame, -frame)), int(inside.width),
                    int(inside.height));
}

// A RAW file is recognised by what it holds, whatever it is called; the preview
// stored in it is never what comes out.
class RawFileNames : public ::testing::TestWithParam<std::string> {};

// Both sources of a RAW file of a flat grey target, `width` x `height`: demosaiced,
// white-balanced and flat, at the target's grey; `frame` pixels at the edges of the
// whole pictures left out.
void expectFlatGrey(const fs::path& file, int width, int height, int frame = 0)
{
    const double grey = srgbLevel(0.18);
    // The preview from the whole sensor data (small enough) and from half of it.
    const std::optional<Image> preview = loadThumbnail(file, Renderer::previewMaxPixelSize);
    const std::optional<Image> halfPreview = loadThumbnail(file, std::max(width, height) / 2);
    const std::optional<Image> full = loadFullSource(file);
    ASSERT_TRUE(preview && halfPreview && full);
    EXPECT_EQ(preview->extent(), (Rect{0, 0, double(width), double(height)}));
    EXPECT_EQ(halfPreview->extent(), (Rect{0, 0, double(width / 2), double(height / 2)}));
    EXPECT_EQ(full->extent(), (Rect{0, 0, double(width), double(height)}));
    const struct {
        const Image& image;
        int frame;
    } pictures[] = {{*preview, frame}, {*halfPreview, 0}, {*full, frame}};
    for (const auto& [image, leftOut] : pictures) {
        const Flatness f = flatness(image, leftOut);
        EXPECT_LE(f.betweenComponents, 2);
        EXPECT_LE(f.betweenNeighbours, 2);
        EXPECT_NEAR(f.meanLevel, grey, 3);
    }
}

TEST_P(RawFileNames, AFlatGreyTargetComesOutDemosaicedWhiteBalancedAndFlat)
{
    TemporaryFolder folder;
    const fs::path file = folder / GetParam();
    // The stored preview is magenta: nothing like the grey scene.
    writeDng(file, {.width = 120, .height = 80, .withPreview = true});
    expectFlatGrey(file, 120, 80);
}

INSTANTIATE_TEST_SUITE_P(Names, RawFileNames,
                         ::testing::Values("camera.dng", "CAMERA.DNG", "camera.tif", "camera-without-extension"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

// The sensor layouts RAW files hold. (LibRaw demosaics an X-Trans mosaic in tiles of
// 512 photosites, and no smaller picture; every X-Trans sensor is far larger. It leaves
// the mosaic's first photosite without its other two colours: one pixel in a corner.)
struct RawSensor {
    const char* name;
    DngSensor sensor;
    int width, height;
    int frame;  // pixels at the edges where LibRaw's demosaicing is left alone
};

class RawSensors : public ::testing::TestWithParam<RawSensor> {};

TEST_P(RawSensors, AFlatGreyTargetComesOutDemosaicedWhiteBalancedAndFlat)
{
    const RawSensor c = GetParam();
    TemporaryFolder folder;
    const fs::path file = folder / "sensor.dng";
    writeDng(file, {.width = c.width, .height = c.height, .sensor = c.sensor});
    expectFlatGrey(file, c.width, c.height, c.frame);
}

INSTANTIATE_TEST_SUITE_P(Layouts, RawSensors,
                         ::testing::Values(RawSensor{"Bayer", DngSensor::bayer, 120, 84, 0},
                                           RawSensor{"XTrans", DngSensor::xTrans, 1200, 804, 1},
                                           RawSensor{"LinearRaw", DngSensor::linear, 120, 84, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the red corner of the stored sensor data appears once LibRaw has turned the
// picture upright, and the upright size.
struct RawOrientation {
    int orientation;
    int width, height;
    bool redOnTheRight, redAtTheBottom;
};

class RawOrientations : public ::testing::TestWithParam<RawOrientation> {};

TEST_P(RawOrientations, BothSourcesAndTheExportComeInUpright)
{
    const RawOrientation c = GetParam();
    TemporaryFolder folder;
    const fs::path file = folder / "turned.dng";
    DngScene scene;
    scene.width = 96;
    scene.height = 64;
    scene.orientation = c.orientation;
    // Red in the stored top-left 24 x 24 photosites, dark grey elsewhere.
    scene.light = [](int x, int y) {
        return x < 24 && y < 24 ? std::array<double, 3>{0.8, 0.03, 0.03} : std::array<double, 3>{0.03, 0.03, 0.03};
    };
    writeDng(file, scene);

    // The preview from the whole sensor data (a small RAW) and from half of it (one
    // pixel per 2 x 2 photosites), and the full source.
    const struct {
        std::optional<Image> source;
        int scale;  // how many times smaller than the full picture
    } sources[] = {{loadThumbnail(file, 1600), 1}, {loadThumbnail(file, 48), 2}, {loadFullSource(file), 1}};
    for (const auto& [source, scale] : sources) {
        ASSERT_TRUE(source);
        const Rect extent = source->extent();
        EXPECT_EQ(extent, (Rect{0, 0, double(c.width / scale), double(c.height / scale)}));
        const std::vector<std::uint8_t> bytes = rendered(*source);
        const vips::VImage picture =
            vips::VImage::new_from_memory(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), int(extent.width),
                                          int(extent.height), 4, VIPS_FORMAT_UCHAR)
                .copy_memory();
        const int x = c.redOnTheRight ? picture.width() - 8 / scale : 8 / scale;
        const int y = c.redAtTheBottom ? picture.height() - 8 / scale : 8 / scale;
        const std::vector<double> red = pixel(picture, x, y);
        EXPECT_GT(red[0], 150) << "at " << x << ", " << y << " of " << scale;
        EXPECT_LT(red[1], 100) << "at " << x << ", " << y << " of " << scale;
    }
    // The export is grey: the red corner is the brighter one there.
    const fs::path exported = folder / "turned.png";
    Renderer::exportImage(file, Adjustments{}, exported, FileType::png);
    const vips::VImage written = decoded(exported);
    EXPECT_EQ(written.width(), c.width);
    EXPECT_EQ(written.height(), c.height);
    const int x = c.redOnTheRight ? written.width() - 8 : 8;
    const int y = c.redAtTheBottom ? written.height() - 8 : 8;
    const int farX = c.redOnTheRight ? 8 : written.width() - 8;
    const int farY = c.redAtTheBottom ? 8 : written.height() - 8;
    EXPECT_GT(pixel(written, x, y)[0], pixel(written, farX, farY)[0] + 20);
}

INSTANTIATE_TEST_SUITE_P(Cameras, RawOrientations,
                         ::testing::Values(RawOrientation{1, 96, 64, false, false},
                                           RawOrientation{2, 96, 64, true, false},
                                           RawOrientation{3, 96, 64, true, true},
                                           RawOrientation{6, 64, 96, true, false},
                                           RawOrientation{8, 64, 96, false, true}),
                         [](const auto& info) { return "orientation" + std::to_string(info.param.orientation); });

// The preview comes from half the sensor data, resampled; the magnified view and the
// export from the whole of it. They show the same picture.
TEST(CameraRaw, PreviewRegionAndExportAgree)
{
    TemporaryFolder folder;
    const fs::path file = folder / "gradient.dng";
    DngScene scene;
    scene.width = 640;
    scene.height = 480;
    scene.light = [](int x, int y) {
        const double across = 0.02 + 0.9 * x / 639.0;
        return y < 240 ? std::array<double, 3>{across, across, across}
                       : std::array<double, 3>{across, 0.3 * across, 0.6};
    };
    writeDng(file, scene);

    const std::optional<Image> preview = loadThumbnail(file, 200);
    ASSERT_TRUE(preview);
    ASSERT_EQ(preview->extent(), (Rect{0, 0, 200, 150}));
    const std::optional<Image> full = loadFullSource(file);
    ASSERT_TRUE(full);
    ASSERT_EQ(full->extent(), (Rect{0, 0, 640, 480}));

    Adjustments look;
    look.contrast = 1.2;
    const std::vector<std::uint8_t> region = rendered(Renderer::applyAdjustments(*full, look));
    const fs::path exported = folder / "gradient.png";
    Renderer::exportImage(file, look, exported, FileType::png);
    EXPECT_EQ(bytesOf(decoded(exported)), region) << "the export differs from the full-resolution render";

    // The export reduced to the preview's size, against the preview's render.
    const vips::VImage reduced = decoded(exported).resize(200.0 / 640.0).copy_memory();
    const std::vector<std::uint8_t> shown = rendered(Renderer::applyAdjustments(*preview, look));
    const std::vector<std::uint8_t> expected = bytesOf(reduced);
    ASSERT_EQ(reduced.width(), 200);
    ASSERT_EQ(reduced.height(), 150);
    double total = 0;
    int worst = 0;
    // Away from the two halves' border, where the resamplings differ most.
    int counted = 0;
    for (int y = 0; y < 150; ++y) {
        if (std::abs(y - 75) < 4)
            continue;
        for (int x = 2; x < 198; ++x) {
            const int difference = std::abs(int(shown[(std::size_t(y) * 200 + x) * 4]) -
                                            int(expected[(std::size_t(y) * 200 + x) * 4]));
            total += difference;
            worst = std::max(worst, difference);
            ++counted;
        }
    }
    EXPECT_LT(total / counted, 1.5);
    EXPECT_LE(worst, 6);
}

// A large RAW gives a preview of at most the preview size from its half-size decode,
// with the full picture's proportions; a small one is never enlarged.
TEST(CameraRaw, PreviewSizes)
{
    TemporaryFolder folder;
    const fs::path file = folder / "size.dng";
    writeDng(file, {.width = 1000, .height = 666});
    const std::optional<Image> reduced = loadThumbnail(file, 300);
    ASSERT_TRUE(reduced);
    EXPECT_EQ(reduced->extent(), (Rect{0, 0, 300, 200}));
    const std::optional<Image> whole = loadThumbnail(file, 1600);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->extent(), (Rect{0, 0, 1000, 666}));
    EXPECT_LE(flatness(*reduced).betweenNeighbours, 2);
}

// Ordinary TIFFs are no RAW files, even when LibRaw could open some of them: also not
// the TIFFs a RAW converter or a scanner writes with the camera's make and model, nor a
// grey 16-bit one.
TEST(CameraRaw, OrdinaryTiffsStayWithLibvips)
{
    TemporaryFolder folder;
    const struct {
        const char* name;
        vips::VImage picture;
        const char* exiftool;  // tags written afterwards, or nothing
    } cases[] = {
        {"eight.tif", gradient(90, 60), nullptr},
        {"sixteen.tif",
         (gradient(90, 60).cast(VIPS_FORMAT_USHORT) * 257)
             .cast(VIPS_FORMAT_USHORT)
             .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16)),
         nullptr},
        {"developed.tif", gradient(90, 60), "-Make=Canon '-Model=Canon EOS 5D Mark III'"},
        {"developed16.tif",
         (gradient(90, 60).cast(VIPS_FORMAT_USHORT) * 257)
             .cast(VIPS_FORMAT_USHORT)
             .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16)),
         "-Make=NIKON '-Model=NIKON D850'"},
        {"grey16.tif",
         (gradient(90, 60)[1].cast(VIPS_FORMAT_USHORT) * 257)
             .cast(VIPS_FORMAT_USHORT)
             .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16)),
         "-Make=SONY '-Model=ILCE-7M3'"},
    };
    for (const auto& c : cases) {
        const fs::path file = folder / c.name;
        c.picture.tiffsave(file.c_str());
        if (c.exiftool) {
            const std::string tag = "exiftool -q -overwrite_original " + std::string(c.exiftool) + " '" + file.string() + "'";
            ASSERT_EQ(std::system(tag.c_str()), 0);
        }
        const std::optional<Image> full = loadFullSource(file);
        ASSERT_TRUE(full) << c.name;
        EXPECT_EQ(rendered(*full), rendered(Image::fromVips(c.picture))) << c.name;
    }
}

// What exiftool reads of `tags` in a file, one "Tag: value" line each.
std::string exiftoolTags(const fs::path& file, const std::string& tags)
{
    std::string output;
    if (FILE* pipe = ::popen(("exiftool -s -s " + tags + " '" + file.string() + "'").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        ::pclose(pipe);
    }
    return output;
}

// The camera, the date and the exposure that the RAW file records (written by exiftool,
// as cameras and converters record them) go into the export, as they do from a JPEG
// (into the formats whose libvips writer keeps EXIF).
TEST(CameraRaw, TheExportCarriesTheShotsCameraDateAndExposure)
{
    TemporaryFolder folder;
    const fs::path file = folder / "shot.dng";
    writeDng(file, {.width = 64, .height = 48});
    ASSERT_EQ(std::system(("exiftool -q -overwrite_original '-DateTimeOriginal=2024:05:01 12:34:56' "
                           "-ExposureTime=1/125 -FNumber=5.6 -ISO=400 -FocalLength=35 '-LensModel=Test 35mm F2' '" +
                           file.string() + "'")
                              .c_str()),
              0);
    const std::string tags = "-Make -Model -DateTimeOriginal -ExposureTime -FNumber -ISO -FocalLength -LensModel";
    for (const FileType type : {FileType::jpeg, FileType::png}) {
        const fs::path exported = folder / ("shot-grel." + std::to_string(int(type)));
        Renderer::exportImage(file, Adjustments{}, exported, type);
        EXPECT_EQ(exiftoolTags(exported, tags),
                  "Make: Grelworks\nModel: Test Camera\nDateTimeOriginal: 2024:05:01 12:34:56\n"
                  "ExposureTime: 1/125\nFNumber: 5.6\nISO: 400\nFocalLength: 35.0 mm\nLensModel: Test 35mm F2\n")
            << int(type);
    }
}

// A RAW file cut short is refused rather than shown with made-up rows.
TEST(CameraRaw, ACutFileIsRefused)
{
    TemporaryFolder folder;
    const fs::path whole = folder / "whole.dng";
    writeDng(whole, {.width = 400, .height = 300});
    const std::string bytes = readBytes(whole);
    const fs::path cut = folder / "cut.dng";
    std::ofstream(cut, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size() / 2));

    EXPECT_FALSE(loadThumbnail(cut, 100));
    EXPECT_THROW(Renderer::exportImage(cut, Adjustments{}, folder / "cut.png", FileType::png), ExportError);
    EXPECT_FALSE(fs::exists(folder / "cut.png"));
}

}  // namespace
}  // namespace grel::testing

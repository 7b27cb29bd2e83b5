#pragma once

// Camera RAW files made the way a camera or a DNG converter makes them: the sensor's
// colour mosaic (RGGB), 16 bits per photosite, with the DNG tags a RAW decoder needs,
// and optionally a small colour preview in the main image with the sensor data in a
// sub-image, as real DNGs store it.

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <vector>

namespace grel::testing {

// How the sensor data is laid out: a Bayer mosaic (RGGB, most cameras), Fujifilm's 6 x 6
// X-Trans mosaic, or three colours per pixel already (LinearRaw: phones' computational
// RAW files, denoising tools' output).
enum class DngSensor { bayer, xTrans, linear };

struct DngScene {
    int width = 64;   // photosites, as stored (before the orientation)
    int height = 48;
    // The scene's linear sRGB light at a stored position, 0...1.
    std::function<std::array<double, 3>(int x, int y)> light = [](int, int) {
        return std::array<double, 3>{0.18, 0.18, 0.18};
    };
    int orientation = 1;  // the TIFF/EXIF orientation 1...8
    DngSensor sensor = DngSensor::bayer;
    // What the camera records for white light, per colour: red and blue photosites are
    // less sensitive than green ones, so a grey scene stored undemosaiced and without
    // white balance shows the mosaic.
    std::array<double, 3> neutral{0.5, 1.0, 0.7};
    // A small 8-bit preview of another colour in the main image, sensor data in a sub-image.
    bool withPreview = false;
    std::array<std::uint8_t, 3> previewColour{255, 0, 255};
};

inline void writeDng(const std::filesystem::path& file, const DngScene& scene)
{
    constexpr std::uint16_t black = 256;
    constexpr std::uint32_t white = 65000;
    TIFF* tiff = TIFFOpen(file.c_str(), "w");
    if (!tiff)
        throw std::runtime_error("cannot write " + file.string());

    auto commonTags = [&] {
        static const std::uint8_t version[4] = {1, 4, 0, 0};
        TIFFSetField(tiff, TIFFTAG_DNGVERSION, version);
        TIFFSetField(tiff, TIFFTAG_UNIQUECAMERAMODEL, "Grelworks Test Camera");
        TIFFSetField(tiff, TIFFTAG_MAKE, "Grelworks");
        TIFFSetField(tiff, TIFFTAG_MODEL, "Test Camera");
        TIFFSetField(tiff, TIFFTAG_ORIENTATION, std::uint16_t(scene.orientation));
        // XYZ (D65) to the camera's colours: the inverse of sRGB's primaries, so that
        // the camera's colours, once white-balanced, are linear sRGB.
        static const float xyzToCamera[9] = {3.2406f, -1.5372f, -0.4986f, -0.9689f, 1.8758f,
                                             0.0415f, 0.0557f,  -0.2040f, 1.0570f};
        TIFFSetField(tiff, TIFFTAG_COLORMATRIX1, 9, xyzToCamera);
        TIFFSetField(tiff, TIFFTAG_CALIBRATIONILLUMINANT1, std::uint16_t(21));  // D65
        const float neutral[3] = {float(scene.neutral[0]), float(scene.neutral[1]), float(scene.neutral[2])};
        TIFFSetField(tiff, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
    };

    if (scene.withPreview) {
        const int width = std::max(1, scene.width / 4), height = std::max(1, scene.height / 4);
        TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
        commonTags();
        toff_t subImage = 0;
        TIFFSetField(tiff, TIFFTAG_SUBIFD, 1, &subImage);
        std::vector<std::uint8_t> row(std::size_t(width) * 3);
        for (int x = 0; x < width; ++x)
            std::copy(scene.previewColour.begin(), scene.previewColour.end(), row.begin() + x * 3);
        for (int y = 0; y < height; ++y)
            TIFFWriteScanline(tiff, row.data(), std::uint32_t(y));
        TIFFWriteDirectory(tiff);
    }

    TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, scene.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, scene.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
    const bool linear = scene.sensor == DngSensor::linear;
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, linear ? 3 : 1);
    constexpr std::uint16_t linearRaw = 34892;  // DNG's photometric value for demosaiced sensor data
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, linear ? linearRaw : PHOTOMETRIC_CFA);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
    // Colours 0 red, 1 green, 2 blue.
    static const std::uint8_t bayer[4] = {0, 1, 1, 2};
    static const std::uint8_t xTrans[36] = {1, 1, 0, 1, 1, 2, 1, 1, 2, 1, 1, 0, 2, 0, 1, 0, 2, 1,
                                            1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1, 2, 0, 1};
    const int period = scene.sensor == DngSensor::xTrans ? 6 : 2;
    const std::uint8_t* pattern = scene.sensor == DngSensor::xTrans ? xTrans : bayer;
    if (!linear) {
        const std::uint16_t repeat[2] = {std::uint16_t(period), std::uint16_t(period)};
        TIFFSetField(tiff, TIFFTAG_CFAREPEATPATTERNDIM, repeat);
        TIFFSetField(tiff, TIFFTAG_CFAPATTERN, period * period, pattern);
    }
    const float blackLevels[1] = {float(black)};
    TIFFSetField(tiff, TIFFTAG_BLACKLEVEL, 1, blackLevels);
    const std::uint32_t whiteLevels[1] = {white};
    TIFFSetField(tiff, TIFFTAG_WHITELEVEL, 1, whiteLevels);
    if (!scene.withPreview)
        commonTags();

    auto recorded = [&](int x, int y, int colour) {
        const double light = std::clamp(scene.light(x, y)[std::size_t(colour)], 0.0, 1.0);
        return std::uint16_t(std::lround(black + light * scene.neutral[std::size_t(colour)] * (white - black)));
    };
    std::vector<std::uint16_t> row(std::size_t(scene.width) * (linear ? 3 : 1));
    for (int y = 0; y < scene.height; ++y) {
        for (int x = 0; x < scene.width; ++x) {
            if (linear)
                for (int colour = 0; colour < 3; ++colour)
                    row[std::size_t(x) * 3 + std::size_t(colour)] = recorded(x, y, colour);
            else
                row[std::size_t(x)] = recorded(x, y, pattern[(y % period) * period + x % period]);
        }
        TIFFWriteScanline(tiff, row.data(), std::uint32_t(y));
    }
    TIFFWriteDirectory(tiff);
    TIFFClose(tiff);
}

}  // namespace grel::testing

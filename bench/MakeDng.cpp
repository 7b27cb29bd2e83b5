// Makes a camera RAW file of a photo for the RAW benchmark: the photo resampled to the
// size asked for, taken back to linear light and laid out as a sensor's colour mosaic
// in a DNG, as a camera would have recorded the scene.
//
// Usage: grelworks-make-dng PHOTO OUTPUT.dng WIDTH HEIGHT

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <vips/vips8>

#include "render/Vips.h"
#include "tests/files/DngWriter.h"

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: grelworks-make-dng PHOTO OUTPUT.dng WIDTH HEIGHT\n");
        return 2;
    }
    const int width = std::atoi(argv[3]), height = std::atoi(argv[4]);
    if (width < 2 || height < 2) {
        std::fprintf(stderr, "WIDTH and HEIGHT must be at least 2\n");
        return 2;
    }
    grel::ensureVipsStarted();
    try {
        vips::VImage photo = vips::VImage::new_from_file(argv[1]).colourspace(VIPS_INTERPRETATION_sRGB);
        photo = photo.extract_band(0, vips::VImage::option()->set("n", 3));
        photo = photo.resize(double(width) / photo.width(),
                             vips::VImage::option()->set("vscale", double(height) / photo.height()));
        photo = photo.crop(0, 0, width, height).cast(VIPS_FORMAT_UCHAR).copy_memory();
        const auto* pixels = static_cast<const std::uint8_t*>(photo.data());
        std::vector<double> linear(256);
        for (int v = 0; v < 256; ++v) {
            const double encoded = v / 255.0;
            linear[std::size_t(v)] =
                encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
        }
        grel::testing::DngScene scene;
        scene.width = width;
        scene.height = height;
        scene.light = [&](int x, int y) {
            const std::uint8_t* p = pixels + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3;
            return std::array<double, 3>{linear[p[0]], linear[p[1]], linear[p[2]]};
        };
        grel::testing::writeDng(argv[2], scene);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "grelworks-make-dng: %s\n", e.what());
        return 1;
    }
    return 0;
}

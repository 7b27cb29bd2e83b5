// Makes a HEIC file of a photo the way a phone does, for the HEIC benchmark: the photo
// resampled to the size asked for and stored as a grid of 512-pixel HEVC tiles.
//
// Usage: grelworks-make-heic PHOTO OUTPUT.heic WIDTH HEIGHT [QUARTER-TURNS]
// QUARTER-TURNS (0...3) stores the picture turned back by that many anti-clockwise
// quarter turns with an 'irot' that turns it upright again, as a phone stores a
// portrait shot.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <vips/vips8>

#include "render/Vips.h"
#include "tests/files/HeicWriter.h"

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: grelworks-make-heic PHOTO OUTPUT.heic WIDTH HEIGHT [QUARTER-TURNS]\n");
        return 2;
    }
    const int width = std::atoi(argv[3]), height = std::atoi(argv[4]);
    const int turns = argc == 6 ? std::atoi(argv[5]) : 0;
    if (width < 1 || height < 1 || turns < 0 || turns > 3) {
        std::fprintf(stderr, "WIDTH and HEIGHT must be at least 1, QUARTER-TURNS 0 to 3\n");
        return 2;
    }
    grel::ensureVipsStarted();
    try {
        vips::VImage photo = vips::VImage::new_from_file(argv[1]).colourspace(VIPS_INTERPRETATION_sRGB);
        if (photo.has_alpha())
            photo = photo.flatten();
        photo = photo.resize(double(width) / photo.width(),
                             vips::VImage::option()->set("vscale", double(height) / photo.height()));
        photo = photo.crop(0, 0, width, height).cast(VIPS_FORMAT_UCHAR);
        // Stored turned back, so that the reader's turn makes it upright.
        static const VipsAngle back[] = {VIPS_ANGLE_D0, VIPS_ANGLE_D90, VIPS_ANGLE_D180, VIPS_ANGLE_D270};
        photo = photo.rot(back[turns]).copy_memory();
        std::size_t size = 0;
        void* pixels = photo.write_to_memory(&size);
        grel::testing::HeicGrid grid;
        grid.quarterTurns = turns;
        grel::testing::writeGridHeic(static_cast<const std::uint8_t*>(pixels), photo.width(), photo.height(), argv[2],
                                     grid);
        g_free(pixels);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "grelworks-make-heic: %s\n", e.what());
        return 1;
    }
    return 0;
}

/*
 * Builds the pictures and settings that render tests work on, and turns images into plain byte
 * vectors. Pictures are filled component by component into one interleaved buffer, which libvips
 * then owns. A directly rendered area and the same area cut out of a whole render are both tightly
 * packed RGBA rows, so the two vectors can be compared as they are.
 */
#include "RenderTestSupport.h"

#include <cmath>

#include "record/Presets.h"
#include "render/Vips.h"

namespace grel::test {

vips::VImage memoryImage(int width, int height, int bands, const std::function<int(int, int, int)>& value)
{
    ensureVipsStarted();
    const std::size_t size = static_cast<std::size_t>(width) * height * bands;
    // Allocated by GLib because the image takes the buffer over and releases it with g_free.
    auto* bytes = static_cast<std::uint8_t*>(g_malloc(size));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int b = 0; b < bands; ++b)
                bytes[(static_cast<std::size_t>(y) * width + x) * bands + b] =
                    static_cast<std::uint8_t>(value(x, y, b));
    return vips::VImage::new_from_memory_steal(bytes, size, width, height, bands, VIPS_FORMAT_UCHAR);
}

vips::VImage texturedPhoto(int width, int height, int bands)
{
    return memoryImage(width, height, bands, [&](int x, int y, int b) {
        if (b == 3)
            return 255;
        const double u = double(x) / width;
        const double v = double(y) / height;
        double c = 0.5 + 0.35 * std::sin(6.0 * u + 2.0 * b) * std::cos(4.0 * v - b);
        if ((x / 17 + y / 13) % 5 == 0)
            c = 1 - c;  // hard edges
        c += 0.08 * std::sin(x * 1.7 + y * 0.9 + b);  // fine texture
        return static_cast<int>(std::lround(std::clamp(c, 0.0, 1.0) * 255));
    });
}

std::vector<std::uint8_t> renderAll(const Image& image)
{
    auto bitmap = Renderer::renderBitmap(image);
    return bitmap ? std::vector<std::uint8_t>(bitmap->pixels.begin(), bitmap->pixels.end()) : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> renderArea(const Image& image, const PixelRect& area, AlphaMode mode)
{
    // Filled with 0xAB so that a byte the render leaves unwritten does not pass for a zero.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(area.width) * area.height * 4, 0xAB);
    image.renderRGBA8(area, bytes.data(), std::ptrdiff_t(area.width) * 4, mode);
    return bytes;
}

std::vector<std::uint8_t> cutOut(const std::vector<std::uint8_t>& whole, int width, const PixelRect& area)
{
    std::vector<std::uint8_t> part;
    // The area must lie inside the whole render. With a width of 100, an area at (10, 2) five
    // pixels wide copies bytes 840 up to 860.
    for (int y = area.y; y < area.y + area.height; ++y)
        part.insert(part.end(), whole.begin() + (static_cast<std::ptrdiff_t>(y) * width + area.x) * 4,
                    whole.begin() + (static_cast<std::ptrdiff_t>(y) * width + area.x + area.width) * 4);
    return part;
}

Adjustments everyStep()
{
    Adjustments a;
    a.vignette = 0.4;
    a.hdrAmount = 0.5;
    a = mergedFilmLook(a, *findFilmSimulation("Kodak Tri-X 400"));
    // Set after the merge, so the value holds whatever the film look brings.
    a.fade = 0.1;
    return a;
}

}  // namespace grel::test

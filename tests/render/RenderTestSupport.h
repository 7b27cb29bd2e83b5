#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <vips/vips8>

#include "render/Image.h"
#include "render/Renderer.h"

namespace grel::test {

// An in-memory libvips image of `bands` 8-bit components; value(x, y, band) gives each.
vips::VImage memoryImage(int width, int height, int bands, const std::function<int(int, int, int)>& value);

// A photo-like test picture: smooth gradients, edges and fine texture in colour, so
// that every step has something to work on.
vips::VImage texturedPhoto(int width, int height, int bands = 3);

// All pixels of the image's extent, or an empty vector when it renders nothing.
std::vector<std::uint8_t> renderAll(const Image& image);

// The bytes of `area` rendered directly through Image::renderRGBA8.
std::vector<std::uint8_t> renderArea(const Image& image, const PixelRect& area,
                                     AlphaMode mode = AlphaMode::premultiplied);

// The bytes of `area` cut out of a whole render `width` pixels wide.
std::vector<std::uint8_t> cutOut(const std::vector<std::uint8_t>& whole, int width, const PixelRect& area);

// The record with every step of the pipeline active.
Adjustments everyStep();

}  // namespace grel::test

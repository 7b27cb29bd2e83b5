#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "render/Geometry.h"

namespace vips {
class VImage;
}

namespace grel {

namespace detail {
struct ImageNode;
}

// How alpha is stored in rendered 8-bit pixels.
enum class AlphaMode {
    premultiplied,  // bitmaps for display
    straight,       // file writers (PNG and TIFF store straight alpha)
};

// How a file writer wants its samples: `components` per pixel, 1 (grey), 2 (grey,
// alpha), 3 (RGB) or 4 (RGBA), each of `bits` 8 or 16 (16-bit samples in the machine's
// byte order), alpha straight. Grey is the red component: the engine's pictures are grey.
struct SampleLayout {
    int components = 4;
    int bits = 8;

    int pixelBytes() const { return components * bits / 8; }
    friend bool operator==(const SampleLayout&, const SampleLayout&) = default;
};

// An immutable, lazy picture: a recipe made of a source, the conversion and the crops,
// moves and scales that callers add on top, with an extent. Nothing is computed until
// pixels of a rectangle are asked for, and then only that rectangle (plus the margin
// that neighbourhood steps need). Cheap to copy; safe to share and render from any
// number of threads at once.
class Image {
public:
    // The empty image: no extent, renders nothing.
    Image() = default;

    // A source image. Its extent is (0, 0, width, height). Component values go into the
    // pipeline as stored, normalised to 0...1; grey sources count as red = green = blue;
    // a missing alpha band counts as opaque.
    static Image fromVips(const vips::VImage& source);

    bool isNull() const { return !node_; }
    explicit operator bool() const { return !isNull(); }

    // (0, 0, 0, 0) for the empty image.
    Rect extent() const;

    // The same picture limited to the intersection of its extent and `rect`.
    Image cropped(const Rect& rect) const;
    // The same picture moved by (dx, dy).
    Image translated(double dx, double dy) const;
    // The same picture scaled by `factor` about the origin (0, 0).
    Image scaled(double factor) const;

    // Computes the pixels of `area`, given in this image's own coordinates, as 8-bit
    // RGBA (red, green, blue, alpha per pixel, rows top first, `rowBytes` apart).
    // Pixels outside the extent are transparent black. Deterministic: the same recipe
    // and area give the same bytes on any thread, and rendering a part of an area
    // gives exactly the bytes of that part in the render of the whole area.
    // Runs on the calling thread only.
    void renderRGBA8(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes,
                     AlphaMode alpha) const;
    // The same as 8-bit RGB, 3 bytes per pixel, components straight and alpha left out:
    // for writers that keep no alpha.
    void renderRGB8(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes) const;
    // The same in any layout of samples; 8-bit RGBA and RGB as the two above. For
    // exports: throws (std::bad_alloc when memory runs out) where the others leave the
    // area transparent.
    void renderSamples(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes,
                       SampleLayout layout) const;

    // Whether this source image has failed to give some of its pixels since it was opened
    // (its file deleted, replaced or cut short meanwhile): those rendered as transparent
    // black. Stays true once it happened; false for images made from others.
    bool sourceReadFailed() const;

    // The recipe, for the engine's own use.
    const std::shared_ptr<const detail::ImageNode>& node() const { return node_; }
    explicit Image(std::shared_ptr<const detail::ImageNode> node) : node_(std::move(node)) {}

private:
    std::shared_ptr<const detail::ImageNode> node_;
};

}  // namespace grel

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include <vips/vips8>

#include "render/Nodes.h"

namespace grel::detail {

// A libvips image as a recipe's source: 1 to 4 bands (grey, grey + alpha, RGB, RGBA)
// of 8-bit, 16-bit or float components, read as stored.
struct SourceNode final : ImageNode {
    enum class Format { u8, u16, f32 };

    // The same picture reduced `shrink` times (2, 4 or 8) by its file's own decoder,
    // upright, in memory; nothing when the decoder cannot. A function of the file
    // alone, so that every recipe on this source (the magnified view's and the
    // export's) gets the same reduced copy.
    using ReducedDecoder = std::function<std::optional<vips::VImage>(int shrink)>;

    // Nothing when libvips cannot give such an image.
    static std::shared_ptr<const SourceNode> make(const vips::VImage& source, ReducedDecoder decodeReduced = {});

    vips::VImage image;
    int width = 0;
    int height = 0;
    int bands = 0;
    Format format = Format::u8;
    bool hasAlpha = false;
    bool isGrey = false;
    bool inMemory = false;
    ReducedDecoder decodeReduced;  // empty when the source is no file that offers one

    // Component scale to 0...1.
    float unit() const { return format == Format::u8 ? 1.0f / 255 : format == Format::u16 ? 1.0f / 65535 : 1.0f; }

    // Raw pixels of a rectangle inside the image: `base` points at its top-left
    // pixel, rows `stride` bytes apart. Memory images are read in place; others are
    // computed through a region of their own, kept alive by `region`.
    struct Rows {
        const std::uint8_t* base = nullptr;
        std::ptrdiff_t stride = 0;
        const std::uint8_t* row(int i) const { return base + stride * i; }
    };
    Rows fetch(const PixelRect& rect, std::optional<vips::VRegion>& region) const;

    // Premultiplied float RGBA.
    void renderFloat(const PixelRect& area, FloatTile& out) const override;

    // One row's components as straight floats 0...1: n pixels from `raw`, written as
    // RGBA.
    void rowToRGBA(const std::uint8_t* raw, int n, float* rgba) const;
};

}  // namespace grel::detail

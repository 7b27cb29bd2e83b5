#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <vips/vips8>

#include "render/Nodes.h"
#include "render/RowStream.h"

namespace grel::detail {

// A libvips image as a recipe's source: 1 to 4 bands (grey, grey + alpha, RGB, RGBA)
// of 8-bit, 16-bit or float components, read as stored.
struct SourceNode final : ImageNode {
    enum class Format { u8, u16, f32 };

    // Nothing when libvips cannot give such an image. A `streamed` source is read top to
    // bottom once, decoded ahead of its readers (see RowStream): for a file opened for
    // one pass. Its rows come from `streamReader` when given and the source's pixels
    // are used as they are stored.
    static std::shared_ptr<const SourceNode> make(const vips::VImage& source, bool streamed = false,
                                                  std::unique_ptr<RowReader> streamReader = nullptr);

    vips::VImage image;
    int width = 0;
    int height = 0;
    int bands = 0;
    Format format = Format::u8;
    bool hasAlpha = false;
    bool isGrey = false;
    bool inMemory = false;
    std::shared_ptr<RowStream> stream;  // for a streamed source
    // Set when libvips could not compute pixels that were asked for.
    mutable std::atomic<bool> readFailed{false};

    // Component scale to 0...1.
    float unit() const { return format == Format::u8 ? 1.0f / 255 : format == Format::u16 ? 1.0f / 65535 : 1.0f; }

    // Raw pixels of a rectangle inside the image: `base` points at its top-left
    // pixel, rows `stride` bytes apart, or (streamed) row i starts `column` bytes into
    // `table[i]`. Memory images are read in place; others are computed through a
    // region or decoded ahead, valid while `hold` lives.
    struct Rows {
        const std::uint8_t* base = nullptr;
        std::ptrdiff_t stride = 0;
        const std::uint8_t* const* table = nullptr;
        std::ptrdiff_t column = 0;
        const std::uint8_t* row(int i) const { return table ? table[i] + column : base + stride * i; }
    };
    // Keeps fetched rows valid. Each thread keeps its last region on a source between
    // fetches: a fresh region makes libvips set up the source's whole pipeline of
    // regions and buffers again, whose page faults cost more than the pixels.
    class RegionHold {
    public:
        RegionHold() = default;
        ~RegionHold();
        RegionHold(const RegionHold&) = delete;
        RegionHold& operator=(const RegionHold&) = delete;

    private:
        friend struct SourceNode;
        bool* lent_ = nullptr;  // the thread's kept region, handed back on destruction
        std::optional<vips::VRegion> own_;
        RowStream* stream_ = nullptr;  // rows acquired from it, from row streamRow_ on
        int streamRow_ = 0;
        std::vector<const std::uint8_t*> table_;
    };
    Rows fetch(const PixelRect& rect, RegionHold& hold) const;

    // Tells a thread's kept region which source it reads: alive as long as the node.
    std::shared_ptr<const int> identity = std::make_shared<const int>(0);

    // Premultiplied float RGBA.
    void renderFloat(const PixelRect& area, FloatTile& out) const override;

    // One row's components as straight floats 0...1: n pixels from `raw`, written as
    // RGBA.
    void rowToRGBA(const std::uint8_t* raw, int n, float* rgba) const;
};

}  // namespace grel::detail

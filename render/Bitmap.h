#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "render/PixelMemory.h"

namespace grel {

// 8-bit RGBA pixels, rows top first, row stride exactly width * 4, alpha premultiplied,
// sRGB. Width and height are at least 1.
struct RGBABitmap {
    PixelBytes pixels;
    int width = 0;
    int height = 0;
    // Red, green and blue are equal in every pixel (a converted picture), so the bytes
    // also read as the same pixels in blue-green-red order.
    bool grey = false;
};

// An immutable bitmap image shared by pointer, so that the model, its jobs and the UI
// hand the same pixels around without copies. Equality is identity, like the
// platform's object equality: two renders with equal bytes are still different images.
class BitmapImage {
public:
    explicit BitmapImage(std::shared_ptr<const RGBABitmap> bitmap) : bitmap_(std::move(bitmap)) {}

    int width() const { return bitmap_->width; }
    int height() const { return bitmap_->height; }
    const std::uint8_t* bytes() const { return bitmap_->pixels.data(); }
    int bytesPerRow() const { return bitmap_->width * 4; }
    const RGBABitmap& bitmap() const { return *bitmap_; }
    const std::shared_ptr<const RGBABitmap>& shared() const { return bitmap_; }

    friend bool operator==(const BitmapImage& a, const BitmapImage& b) { return a.bitmap_ == b.bitmap_; }

private:
    std::shared_ptr<const RGBABitmap> bitmap_;
};

}  // namespace grel

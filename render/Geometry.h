#pragma once

namespace grel {

// A rectangle in pixels. Every image coordinate in the engine has its origin at the
// top-left corner and y pointing down, as libvips has it.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const Rect&, const Rect&) = default;
};

// A rectangle of whole pixels.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

}  // namespace grel

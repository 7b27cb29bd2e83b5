#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace grel::detail {

// A baseline JPEG file's layout as libjpeg writes it with a restart marker after every
// row of MCUs: the interval each band of rows can be encoded in on its own, the bands
// then joined by their restart markers. The decoded pixels are those of the same
// picture encoded in one piece; the file gains a restart marker per row of MCUs.
struct JpegBandLayout {
    int width = 0;
    int height = 0;
    int components = 3;  // 3 (RGB, the chroma halved both ways) or 1 (grey)
    int quality = 95;

    int mcuRows() const { return components == 3 ? 16 : 8; }
    // MCUs in a row of MCUs: the restart interval.
    int restartInterval() const { return (width + mcuRows() - 1) / mcuRows(); }
    // Whether the interval fits the field that holds it.
    bool fitsRestartInterval() const { return restartInterval() <= 65535; }
};

// An export's failure for want of memory, as it is told after "couldn't be written: ".
inline constexpr std::string_view notEnoughMemory = "there was not enough memory";

// Where a JPEG file's header ends: just after its scan header, the start of the
// compressed data. 0 when `bytes` does not hold a whole header yet, or is not one.
std::size_t jpegHeaderEnd(std::string_view bytes);

// Encodes the picture in bands of `bandRows` rows (a multiple of the MCU height) on
// `threads` threads (the caller's and threads of its own), and writes the compressed data after the header, band after band, in
// order, with the end-of-picture marker last. `render(y, rows, pixels, rowBytes)` fills
// rows [y, y + rows) with the picture's samples; `write` takes the bytes in file order
// and returns false when they could not be written. Bands are rendered in order down the
// picture, no more than `threads` at a time. False when libjpeg failed or a write did;
// `failure` then says why, where libjpeg did.
bool encodeJpegBands(const JpegBandLayout& layout, int bandRows, int threads,
                     const std::function<void(int, int, std::uint8_t*, std::ptrdiff_t)>& render,
                     const std::function<bool(const std::uint8_t*, std::size_t)>& write, std::string& failure);

}  // namespace grel::detail

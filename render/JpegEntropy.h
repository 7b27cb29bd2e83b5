#pragma once

// A JPEG's entropy-coded data decoded on several threads at once, although the file has
// no restart markers to split it at: each thread starts in the middle of the data as if
// at the start of an MCU, and a Huffman code's prefix property makes the guess fall in
// step with the true decoding within a few codes. Where a thread's decoding carried on
// past its piece meets an MCU start that the next thread recorded too, both decode the
// same from there, and the next thread's MCUs from that point on are the true ones.

#include <cstdint>
#include <optional>
#include <span>

#include "render/JpegCoefficients.h"

namespace grel::detail {

// The coefficients of a JPEG held in `bytes` (the whole file), each block's folded onto
// the frequencies of its side in the picture reduced 8 / kept times (kept 1, 2, 4 or 8;
// JpegCoefficients.h), decoded in pieces on `threads`
// threads side by side (parallelFor): split at its restart markers where it has them,
// else as above. Nothing where the file is anything but a sequential Huffman-coded
// 8-bit picture of one or three components in one scan, or is damaged anywhere (data
// cut short, a bad code, a restart marker missing, bytes left over before a marker):
// the caller then decodes it with libjpeg, which reports the damage.
std::optional<JpegCoefficients> decodeJpegCoefficients(std::span<const std::uint8_t> bytes, int kept, int threads);

}  // namespace grel::detail

#pragma once

// A large JPEG's thumbnail made on every core: the picture reduced straight from each
// block's folded frequencies (JpegCoefficients.h), then resampled to the size asked for.
// libjpeg does both steps on one thread, and libvips's resampling after it on few.

#include <cstdint>
#include <optional>

#include "render/JpegCoefficients.h"
#include "render/PixelMemory.h"

namespace grel::detail {

// Which loops run: the hand-written vector loops where the processor has AVX2, which
// give the plain loops' bytes, or the plain loops alone (for the tests that check that).
enum class JpegPixelLoops { fastest, plain };

// 8-bit samples, interleaved (RGB, or grey alone), row after row with no padding.
struct InterleavedBytes {
    int width = 0;
    int height = 0;
    int bands = 0;
    PixelBytes bytes;
};

// The picture reduced 8 / kept times, at libjpeg's size for that scale
// (ceil(width * kept / 8) x ceil(height * kept / 8)), as libjpeg's scaled decode (fancy
// upsampling) gives it, to three levels (a tenth of one on average): each block reduced
// from its folded frequencies, the mean of squares of its whole inverse DCT; subsampled
// chroma reduced less where libjpeg does so (its
// picture then needs no upsampling), else upsampled as libjpeg does; JFIF YCbCr to RGB
// unless the picture is stored as RGB. Grey pictures give
// one band, the others three. Runs in `threads` parts side by side. Nothing where the
// components' sampling factors are not whole multiples of one another (libjpeg refuses
// those too).
std::optional<InterleavedBytes> reducedJpegPixels(const JpegCoefficients& coefficients, int threads,
                                                  JpegPixelLoops loops = JpegPixelLoops::fastest);

// What a picture is resampled to: width x height pixels, each spanning xFactor x yFactor
// of the picture's, centre on centre as libvips's reduce places them. toSize scales
// each side by the ratio of its sizes, as libvips's reduce to a size does; libvips's
// thumbnail scales both sides by one factor and rounds the sides from it, and a
// thumbnail made in its place must scale as it does (a side's last pixels move by up to
// half a pixel otherwise).
struct ResampledSize {
    int width = 0;
    int height = 0;
    double xFactor = 1;
    double yFactor = 1;

    static ResampledSize toSize(int inWidth, int inHeight, int outWidth, int outHeight);
};

// reducedJpegPixels's picture, its left `width` x `height` pixels, resampled as
// resampledPixelsInto does, into `out`, without the whole reduced picture in memory: each
// part of the output's rows reduces the rows of MCUs that its taps reach into a ring of
// rows as it goes (a few rows of MCUs twice, where two parts meet). The same bytes as
// the two steps one after the other. False where reducedJpegPixels gives nothing or the
// part asked for is larger than its picture.
bool reducedAndResampledJpegPixelsInto(const JpegCoefficients& coefficients, int width, int height,
                                       const ResampledSize& size, std::uint8_t* out, int threads,
                                       JpegPixelLoops loops = JpegPixelLoops::fastest);

// `pixels` (width x height, `bands` interleaved 8-bit samples) resampled to `size`, each
// side no larger than the picture's and no less than an eighth of it: separable
// Lanczos-3 widened by the reduction, as libvips's reduce does, down the columns first;
// edges extended by copying. A flat picture stays exactly flat. Runs in `threads` parts
// side by side.
InterleavedBytes resampledPixels(const std::uint8_t* pixels, int width, int height, int bands,
                                 const ResampledSize& size, int threads,
                                 JpegPixelLoops loops = JpegPixelLoops::fastest);

// The same into `out` (size.width x size.height pixels, rows packed: a libvips image's own
// memory, say), from rows `inStride` bytes apart (at least width * bands: a wider
// picture's left part, without moving its rows together first).
void resampledPixelsInto(const std::uint8_t* pixels, std::ptrdiff_t inStride, int width, int height, int bands,
                         const ResampledSize& size, std::uint8_t* out, int threads,
                         JpegPixelLoops loops = JpegPixelLoops::fastest);

}  // namespace grel::detail

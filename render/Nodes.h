#pragma once

// The inside of an Image recipe: a small tree of immutable nodes. A node computes the
// pixels of any rectangle on request; every node is a pure function of its
// construction arguments, so that a rectangle's pixels never depend on which other
// rectangles were asked for, in which order, or on which thread.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "render/Geometry.h"
#include "render/Image.h"

// The kernels that carry most of the work are built three times on x86-64, for AVX-512
// (x86-64-v4), for AVX2 and for the baseline, and the loader picks one for the machine.
// All give the same bytes: only wider vectors of the same IEEE operations, no fused
// multiply-add.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(GREL_NO_VECTOR_CLONES) && \
    !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define GREL_VECTOR_KERNEL __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define GREL_VECTOR_KERNEL
#endif

namespace grel::detail {

// A GREL_VECTOR_KERNEL function that may throw (it allocates, or reads the source), to
// be called through what this returns from the file that defines it. GCC takes the
// dispatcher it makes for such a function for one that never throws, so an exception
// leaving a direct call from that file ends the program, or skips its caller's
// clean-ups; a call through a pointer the compiler cannot see through is an ordinary
// call. Calls from other files are ordinary already.
template <typename Function>
Function throwingKernel(Function kernel)
{
    asm("" : "+m"(kernel));
    return kernel;
}

class RowStream;

// Whether the processor runs AVX2, for the loops written for it by hand (always false
// where they are not built).
bool hasAVX2();

// Runs body(0) ... body(count - 1), possibly on several threads, and returns when all
// have finished. The calling thread takes part.
using ParallelFor = std::function<void(int count, const std::function<void(int)>& body)>;

// Runs everything on the calling thread.
void serialFor(int count, const std::function<void(int)>& body);

// Floating-point pixels of a rectangle, premultiplied, interleaved: two channels (grey,
// alpha) or four (red, green, blue, alpha).
struct FloatTile {
    PixelRect rect;
    int channels = 4;
    std::vector<float> data;

    void reset(const PixelRect& r, int c)
    {
        rect = r;
        channels = c;
        data.assign(static_cast<std::size_t>(r.width) * r.height * c, 0.0f);
    }
    float* row(int y) { return data.data() + static_cast<std::size_t>(y - rect.y) * rect.width * channels; }
    const float* row(int y) const
    {
        return data.data() + static_cast<std::size_t>(y - rect.y) * rect.width * channels;
    }
};

struct ImageNode {
    Rect extent;

    virtual ~ImageNode() = default;

    // Channels of the tiles renderFloat makes: 2 (grey, alpha) or 4 (RGBA).
    virtual int channels() const { return 4; }

    // The pixels of `area` (this node's coordinates); transparent black outside the
    // extent. `out` is resized to `area`.
    virtual void renderFloat(const PixelRect& area, FloatTile& out) const = 0;

    // The pixels of `area` as 8-bit RGBA. The default goes through renderFloat.
    virtual void renderRGBA8(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes,
                             AlphaMode alpha) const;
    // The pixels of `area` as 8-bit RGB with straight components. The default packs
    // renderRGBA8's.
    virtual void renderRGB8(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes) const;
    // The pixels of `area` in `layout`. The default serves 8-bit RGBA and RGB by the
    // two above and the other layouts through renderFloat.
    virtual void renderSamples(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes,
                               SampleLayout layout) const;

    // Computes ahead whatever the node shares between all rectangles (done once per
    // node, on the first call or the first render, whichever comes first). `rendered`,
    // when known, is the rectangle the renders that follow ask for: what the node
    // computes ahead for the whole picture anyway, it may keep for that rectangle, or
    // compute only as far as that rectangle reads, leaving the rest to later calls and
    // renders.
    virtual void prepare(const ParallelFor& parallel, const std::optional<PixelRect>& rendered) const {}

    // Tells the stream of the picture's source, read in one pass, how the renders read
    // it from now on (see RowStream::beginStreaming). The default: no further than the
    // rectangles asked for.
    virtual void beginStreaming(RowStream& source) const;

    // Whether renders of neighbouring rectangles compute some of the same pixels again
    // (the margins of local blurs), so that cutting a picture into more rectangles costs
    // work. The default: they may.
    virtual bool rectanglesShareWork() const { return true; }
};

// The whole pixels whose centres lie inside `rect`.
PixelRect pixelsCovered(const Rect& rect);

PixelRect intersection(const PixelRect& a, const PixelRect& b);

inline bool isEmpty(const PixelRect& r) { return r.width <= 0 || r.height <= 0; }

// Clamp to 0...1; NaN becomes 0. Written as two selects so that loops vectorise.
inline float clamp01(float v)
{
    const float low = 0.0f < v ? v : 0.0f;
    return low < 1.0f ? low : 1.0f;
}

// clamp01 for a value that cannot be NaN (the grey after the point pass, which clamps
// it): the same result for every other value, from integer limits on its bits, which
// vector loops get as two integer instructions where clamp01's selects cost compares,
// masks and a blend. Every negative value, -0 included, has the sign bit set, so it is
// a negative integer, and positive values order as their bits do. A NaN would give 0
// or 1 by its sign.
inline float clampFinite01(float v)
{
    constexpr std::int32_t oneBits = 0x3f800000;  // 1.0f
    // As std::min of std::max: GCC's vector loops then take the two instructions, where
    // the two selects written out made the second a compare and a blend.
    const std::int32_t bits = std::min(std::max(std::bit_cast<std::int32_t>(v), 0), oneBits);
    return std::bit_cast<float>(bits);
}

inline std::uint8_t toByte(float v) { return static_cast<std::uint8_t>(clamp01(v) * 255.0f + 0.5f); }
// toByte of a value that cannot be NaN.
inline std::uint8_t finiteToByte(float v) { return static_cast<std::uint8_t>(clampFinite01(v) * 255.0f + 0.5f); }
inline std::uint16_t toWord(float v) { return static_cast<std::uint16_t>(clamp01(v) * 65535.0f + 0.5f); }

// Writes one pixel of straight grey `g` and alpha `a` (both 0...1) in `layout`.
inline void storeGreyPixel(std::uint8_t* at, float g, float a, SampleLayout layout)
{
    if (layout.bits == 16) {
        const std::uint16_t v = toWord(g), alpha = toWord(a);
        const std::uint16_t samples[4] = {v, layout.components == 2 ? alpha : v, v, alpha};
        std::memcpy(at, samples, std::size_t(layout.components) * 2);
    } else {
        const std::uint8_t v = toByte(g), alpha = toByte(a);
        const std::uint8_t samples[4] = {v, layout.components == 2 ? alpha : v, v, alpha};
        std::memcpy(at, samples, std::size_t(layout.components));
    }
}

// One premultiplied grey (or colour) component and alpha to 8 bits.
inline std::uint8_t componentByte(float premultiplied, float alpha, AlphaMode mode)
{
    if (mode == AlphaMode::premultiplied) {
        const float a = clamp01(alpha);
        float c = premultiplied > 0.0f ? premultiplied : 0.0f;
        if (!(c < a))
            c = a;
        return static_cast<std::uint8_t>(c * 255.0f + 0.5f);
    }
    return alpha > 0.0f ? toByte(premultiplied / alpha) : 0;
}

// Zeroes the bytes of `area` that lie outside `keep` (both in the same coordinates), of
// pixels `pixelBytes` bytes each.
void clearOutside(const PixelRect& area, const PixelRect& keep, std::uint8_t* pixels, std::ptrdiff_t rowBytes,
                  int pixelBytes = 4);

}  // namespace grel::detail

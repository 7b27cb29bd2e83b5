#include "render/JpegPixels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "render/Nodes.h"
#include "render/ThreadPool.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define GREL_HAVE_AVX2_PATH 1
#endif

namespace grel::detail {

namespace {

// Runs body(0) ... body(count - 1), on the pool where more than one thread is asked for.
void inParts(int threads, int count, const std::function<void(int)>& body)
{
    if (threads > 1 && count > 1)
        parallelFor(count, body);
    else
        for (int i = 0; i < count; ++i)
            body(i);
}

// Parts for `rows` rows of work on `threads` threads: a few a thread, so that one that
// starts late or runs slower is not waited for long.
int partsFor(int rows, int threads) { return std::clamp(threads * 4, 1, std::max(1, rows)); }

// Room for a picture whose every byte is written next.
InterleavedBytes unsetPicture(int width, int height, int bands)
{
    InterleavedBytes picture;
    picture.width = width;
    picture.height = height;
    picture.bands = bands;
    picture.bytes.resize(std::size_t(width) * std::size_t(height) * bands);
    return picture;
}

std::uint8_t clampedByte(int value) { return std::uint8_t(std::clamp(value, 0, 255)); }

// ---------------------------------------------------------------------------------------
// The inverse DCT of a block's folded frequencies.

// A block's samples reduced n times a side (n = 1, 2, 4 or 8) from its frequencies folded
// for that size: each output sample the mean of an n x n square of the block's 8 x 8
// inverse DCT, which is libjpeg's reduced transform. Per frequency that is an (8 / r)-point
// inverse DCT whose basis is damped by the square's response,
// sin(r u pi / 16) / (r sin(u pi / 16)), r = 8 / n; across the block first, each row v
// of frequencies F(u, v) to a row of `size` values, then down each column of those.
//
// Each line of `size` outputs takes its even and its odd frequencies apart: the basis of
// output size - 1 - x is that of x, negated for odd frequencies, so that half the
// products make all the outputs.
struct BlockTransform {
    int size = 8;  // the output block's side
    int kept = 8;  // the frequencies read in each direction (at most `size`)
    // across[(v * kept + u) * half + x] = q(u, v) basis(x, u), x < half = max(1, size / 2)
    std::array<float, 8 * 8 * 4> across{};
    // down[v * half + y] = basis(y, v)
    std::array<float, 8 * 4> down{};
};

// c(u) / 2 cos((2x + 1) u pi / 2n), damped by the mean over r = 8 / n samples.
double basis(int n, int position, int frequency)
{
    const double pi = 3.14159265358979323846;
    const int r = 8 / n;
    const double mean = frequency == 0 ? 1.0 : std::sin(r * frequency * pi / 16) / (r * std::sin(frequency * pi / 16));
    return mean * (frequency == 0 ? std::sqrt(0.5) : 1.0) / 2 * std::cos((2 * position + 1) * frequency * pi / (2 * n));
}

// A block's transform from its folded frequencies (JpegCoefficients.h): the DC still
// quantised by `dcQuantisation`, the others at their values.
BlockTransform blockTransform(int dcQuantisation, int size)
{
    BlockTransform t;
    t.size = size;
    t.kept = size;
    const int half = std::max(1, size / 2);
    for (int v = 0; v < t.kept; ++v)
        for (int u = 0; u < t.kept; ++u)
            for (int x = 0; x < half; ++x)
                t.across[std::size_t((v * t.kept + u) * half + x)] =
                    float((u == 0 && v == 0 ? dcQuantisation : 1) * basis(size, x, u));
    for (int v = 0; v < t.kept; ++v)
        for (int y = 0; y < half; ++y)
            t.down[std::size_t(v * half + y)] = float(basis(size, y, v));
    return t;
}

// A sample from its value less a half, as the vector loop makes it: cut to an integer
// as cvttps2dq does, which gives INT_MIN for what no int holds, then saturated. Halves
// round up, as libjpeg rounds (to even, a block of one sample in eight came out a level
// off from libjpeg's).
std::uint8_t sampleByte(float valueAndHalf)
{
    const int cut = valueAndHalf > -2147483648.0f && valueAndHalf < 2147483648.0f ? int(valueAndHalf) : INT_MIN;
    return clampedByte(cut);
}

// One line: N outputs from K frequencies f[0], f[1], ... with weights w[u * (N / 2) + x]
// for the first half of the outputs. V is a float or a vector of eight lanes, one block
// each, which take the same operations in the same order.
template <int N, int K, typename V>
__attribute__((always_inline)) inline void transformLine(const V* f, const float* w, V* out)
{
    if constexpr (N == 1) {
        out[0] = w[0] * f[0];
    } else {
        constexpr int half = N / 2;
        for (int x = 0; x < half; ++x) {
            V even = w[x] * f[0];
            for (int u = 2; u < K; u += 2)
                even = even + w[u * half + x] * f[u];
            if constexpr (K == 1) {
                out[x] = even;
                out[N - 1 - x] = even;
            } else {
                V odd = w[half + x] * f[1];
                for (int u = 3; u < K; u += 2)
                    odd = odd + w[u * half + x] * f[u];
                out[x] = even + odd;
                out[N - 1 - x] = even - odd;
            }
        }
    }
}

// Both passes over frequencies c[v * K + u], into columns[x][y].
template <int N, int K, typename V>
__attribute__((always_inline)) inline void transformBlock(const BlockTransform& t, const V* c, V (*columns)[N])
{
    constexpr int half = N == 1 ? 1 : N / 2;
    V across[K][N];
    for (int v = 0; v < K; ++v)
        transformLine<N, K>(c + v * K, &t.across[std::size_t(v * K * half)], across[v]);
    for (int x = 0; x < N; ++x) {
        V column[K];
        for (int v = 0; v < K; ++v)
            column[v] = across[v][x];
        transformLine<N, K>(column, t.down.data(), columns[x]);
    }
}

// Blocks [0, count) of a row of blocks, each K x K coefficients, into N rows of samples
// `stride` apart, one block at a time.
template <int N, int K>
void transformBlocks(const BlockTransform& t, const std::int16_t* coefficients, int count, std::uint8_t* out,
                     std::ptrdiff_t stride)
{
    for (int b = 0; b < count; ++b) {
        const std::int16_t* f = coefficients + std::ptrdiff_t(b) * K * K;
        float c[K * K];
        for (int k = 0; k < K * K; ++k)
            c[k] = f[k];
        float columns[N][N];
        transformBlock<N, K>(t, c, columns);
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x)
                out[y * stride + b * N + x] = sampleByte(columns[x][y] + 128.5f);
    }
}

#if GREL_HAVE_AVX2_PATH
using Lanes8 = float __attribute__((vector_size(32)));

// Sixteen coefficients of eight blocks (`blockStride` apart), a block a lane: eight rows
// of sixteen turned into sixteen vectors of eight by the usual three rounds of
// interleaves in each half (coefficients 0 to 7, 8 to 15).
__attribute__((target("avx2"), always_inline)) inline void lanesOf16(const std::int16_t* f,
                                                                     std::ptrdiff_t blockStride, Lanes8* c)
{
    __m256i r[8];
    for (int i = 0; i < 8; ++i)
        r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + blockStride * i));
    __m256i pairs[8], quads[8], all[8];
    for (int i = 0; i < 4; ++i) {
        pairs[2 * i] = _mm256_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
        pairs[2 * i + 1] = _mm256_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
    }
    for (int i = 0; i < 2; ++i) {
        quads[4 * i] = _mm256_unpacklo_epi32(pairs[4 * i], pairs[4 * i + 2]);
        quads[4 * i + 1] = _mm256_unpackhi_epi32(pairs[4 * i], pairs[4 * i + 2]);
        quads[4 * i + 2] = _mm256_unpacklo_epi32(pairs[4 * i + 1], pairs[4 * i + 3]);
        quads[4 * i + 3] = _mm256_unpackhi_epi32(pairs[4 * i + 1], pairs[4 * i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        all[2 * i] = _mm256_unpacklo_epi64(quads[i], quads[i + 4]);
        all[2 * i + 1] = _mm256_unpackhi_epi64(quads[i], quads[i + 4]);
    }
    for (int k = 0; k < 8; ++k) {
        c[k] = Lanes8(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(all[k]))));
        c[k + 8] = Lanes8(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(all[k], 1))));
    }
}

// Row y of eight blocks' N x N samples (columns[x][y] + a half, cut), their N * 8 bytes.
template <int N>
__attribute__((target("avx2"), always_inline)) inline void storeSamples(const Lanes8 (*columns)[N], int y,
                                                                        std::uint8_t* out)
{
    const Lanes8 centre = Lanes8(_mm256_set1_ps(128.5f));
    __m256i x[N];
    for (int i = 0; i < N; ++i)
        x[i] = _mm256_cvttps_epi32(__m256(columns[i][y] + centre));
    if constexpr (N == 1) {
        // Bytes 0-3 and 16-19: blocks 0-3, 4-7.
        const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(x[0], x[0]), x[0]);
        const std::uint32_t low = std::uint32_t(_mm256_extract_epi32(bytes, 0));
        const std::uint32_t high = std::uint32_t(_mm256_extract_epi32(bytes, 4));
        const std::uint64_t both = low | std::uint64_t(high) << 32;
        std::memcpy(out, &both, 8);
    } else if constexpr (N == 2) {
        // Each half: x0 of four blocks, x1 of four; to block by block.
        const __m256i order = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 1, 5, 2, 6,
                                               3, 7, -1, -1, -1, -1, -1, -1, -1, -1);
        const __m256i packed = _mm256_packs_epi32(x[0], x[1]);
        const __m256i bytes = _mm256_shuffle_epi8(_mm256_packus_epi16(packed, packed), order);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8), _mm256_extracti128_si256(bytes, 1));
    } else {
        // Each half: x0 of four blocks, x1 of four, x2, x3 (and again for x4 - x7); to
        // block by block, lane b's x-th sample at byte N b + x.
        const __m256i order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5,
                                               9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
        const __m256i first =
            _mm256_shuffle_epi8(_mm256_packus_epi16(_mm256_packs_epi32(x[0], x[1]), _mm256_packs_epi32(x[2], x[3])),
                                order);
        if constexpr (N == 4) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), first);
        } else {
            const __m256i second = _mm256_shuffle_epi8(
                _mm256_packus_epi16(_mm256_packs_epi32(x[4], x[5]), _mm256_packs_epi32(x[6], x[7])), order);
            // Blocks 0, 1 | 4, 5 and 2, 3 | 6, 7, eight bytes each.
            const __m256i low = _mm256_unpacklo_epi32(first, second);
            const __m256i high = _mm256_unpackhi_epi32(first, second);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(low, high, 0x20));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(low, high, 0x31));
        }
    }
}

// transformBlocks eight blocks at a time, a block a lane. Returns how many blocks it did:
// all but the last count % 8, which are left to transformBlocks.
template <int N, int K>
__attribute__((target("avx2"))) int transformBlocksByVectors(const BlockTransform& t,
                                                            const std::int16_t* coefficients, int count,
                                                            std::uint8_t* out, std::ptrdiff_t stride)
{
    const int done = count / 8 * 8;
    for (int b = 0; b < done; b += 8) {
        const std::int16_t* f = coefficients + std::ptrdiff_t(b) * K * K;
        Lanes8 c[K * K];
        if constexpr (K == 1) {
            c[0] = Lanes8(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(f)))));
        } else if constexpr (K == 2) {
            alignas(16) std::int16_t lanes[4][8];
            for (int i = 0; i < 8; ++i)
                for (int k = 0; k < 4; ++k)
                    lanes[k][i] = f[4 * i + k];
            for (int k = 0; k < 4; ++k)
                c[k] = Lanes8(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(lanes[k])))));
        } else {
            for (int part = 0; part < K * K / 16; ++part)
                lanesOf16(f + 16 * part, K * K, c + 16 * part);
        }
        Lanes8 columns[N][N];
        transformBlock<N, K>(t, c, columns);
        for (int y = 0; y < N; ++y)
            storeSamples<N>(columns, y, out + y * stride + b * N);
    }
    return done;
}
#endif

template <int N, int K>
void transformRowOf(const BlockTransform& t, const std::int16_t* coefficients, int count, std::uint8_t* out,
                    std::ptrdiff_t stride, bool vectors)
{
    int done = 0;
#if GREL_HAVE_AVX2_PATH
    if (vectors)
        done = transformBlocksByVectors<N, K>(t, coefficients, count, out, stride);
#else
    (void)vectors;
#endif
    transformBlocks<N, K>(t, coefficients + std::ptrdiff_t(done) * K * K, count - done, out + done * N, stride);
}

// `count` blocks of a row of blocks into `t.size` rows of samples `stride` apart.
void transformRow(const BlockTransform& t, const std::int16_t* coefficients, int count, std::uint8_t* out,
                  std::ptrdiff_t stride, bool vectors)
{
    using Row = void (*)(const BlockTransform&, const std::int16_t*, int, std::uint8_t*, std::ptrdiff_t, bool);
    // [log2 size][log2 kept], kept <= size.
    static constexpr Row rows[4][4] = {
        {transformRowOf<1, 1>, nullptr, nullptr, nullptr},
        {transformRowOf<2, 1>, transformRowOf<2, 2>, nullptr, nullptr},
        {transformRowOf<4, 1>, transformRowOf<4, 2>, transformRowOf<4, 4>, nullptr},
        {transformRowOf<8, 1>, transformRowOf<8, 2>, transformRowOf<8, 4>, transformRowOf<8, 8>},
    };
    rows[std::countr_zero(unsigned(t.size))][std::countr_zero(unsigned(t.kept))](t, coefficients, count, out, stride,
                                                                                 vectors);
}

// ---------------------------------------------------------------------------------------
// Colour.

// JFIF's YCbCr to RGB in 16-bit fixed point, rounded to the nearest level.
constexpr int colourShift = 16;
constexpr int fixedColour(double value) { return int(value * (1 << colourShift) + 0.5); }

void rgbFromYCbCr(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, int start, int count,
                  std::uint8_t* rgb)
{
    constexpr int half = 1 << (colourShift - 1);
    for (int i = start; i < count; ++i) {
        const int luma = y[i];
        const int blue = cb[i] - 128;
        const int red = cr[i] - 128;
        rgb[3 * i] = clampedByte(luma + ((fixedColour(1.402) * red + half) >> colourShift));
        rgb[3 * i + 1] =
            clampedByte(luma + ((-fixedColour(0.34414) * blue - fixedColour(0.71414) * red + half) >> colourShift));
        rgb[3 * i + 2] = clampedByte(luma + ((fixedColour(1.772) * blue + half) >> colourShift));
    }
}

#if GREL_HAVE_AVX2_PATH
// pmaddwd's weights for each int32's low and high 16 bits.
__attribute__((target("avx2"), always_inline)) inline __m256i pairedWeights(int low, int high)
{
    return _mm256_set1_epi32(int(std::uint32_t(std::uint16_t(low)) | std::uint32_t(std::uint16_t(high)) << 16));
}

__attribute__((target("avx2"), always_inline)) inline __m256i eightBytesAt(const std::uint8_t* at)
{
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)));
}

// (pairs weighed by pmaddwd + a half) >> colourShift.
__attribute__((target("avx2"), always_inline)) inline __m256i colourTerm(__m256i pairs, __m256i weights)
{
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(pairs, weights), _mm256_set1_epi32(1 << (colourShift - 1))),
                             colourShift);
}

// rgbFromYCbCr eight pixels at a time, to the same bytes: each product by a factor
// beyond 16 bits split into a whole multiple of 65536, which the shift takes out as it
// is, and a remainder within 16 bits, which pmaddwd multiplies (its upper half against
// a zero weight, or against the second chroma). Each group's two stores of 16 bytes
// carry twelve: returns the pixels done, from the first, short of the row's end by
// enough for the last store to stay within it.
__attribute__((target("avx2"))) int rgbFromYCbCrByVectors(const std::uint8_t* y, const std::uint8_t* cb,
                                                         const std::uint8_t* cr, int count, std::uint8_t* rgb)
{
    constexpr int one = 1 << colourShift;
    static_assert(fixedColour(1.402) - one < 32768 && fixedColour(1.772) - 2 * one > -32768 &&
                  one - fixedColour(0.71414) < 32768);
    const __m256i redWeight = pairedWeights(fixedColour(1.402) - one, 0);
    const __m256i blueWeight = pairedWeights(fixedColour(1.772) - 2 * one, 0);
    const __m256i greenWeights = pairedWeights(-fixedColour(0.34414), one - fixedColour(0.71414));
    const __m256i centre = _mm256_set1_epi32(128);
    // Each half's four pixels' red, green and blue to twelve bytes of RGB.
    const __m256i order = _mm256_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1, 0, 4, 8, 1, 5, 9, 2,
                                           6, 10, 3, 7, 11, -1, -1, -1, -1);
    int i = 0;
    for (; i + 10 <= count; i += 8) {
        const __m256i luma = eightBytesAt(y + i);
        const __m256i blue = _mm256_sub_epi32(eightBytesAt(cb + i), centre);
        const __m256i red = _mm256_sub_epi32(eightBytesAt(cr + i), centre);
        const __m256i r = _mm256_add_epi32(_mm256_add_epi32(luma, red), colourTerm(red, redWeight));
        const __m256i b =
            _mm256_add_epi32(_mm256_add_epi32(luma, _mm256_add_epi32(blue, blue)), colourTerm(blue, blueWeight));
        const __m256i chroma = _mm256_blend_epi16(blue, _mm256_slli_epi32(red, 16), 0xAA);
        const __m256i g = _mm256_add_epi32(_mm256_sub_epi32(luma, red), colourTerm(chroma, greenWeights));
        const __m256i bytes =
            _mm256_shuffle_epi8(_mm256_packus_epi16(_mm256_packs_epi32(r, g), _mm256_packs_epi32(b, b)), order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb + 3 * i), _mm256_castsi256_si128(bytes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb + 3 * i + 12), _mm256_extracti128_si256(bytes, 1));
    }
    return i;
}
#endif

GREL_VECTOR_KERNEL void interleaved(const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b, int count,
                                    std::uint8_t* rgb) noexcept
{
    for (int i = 0; i < count; ++i) {
        rgb[3 * i] = r[i];
        rgb[3 * i + 1] = g[i];
        rgb[3 * i + 2] = b[i];
    }
}

// ---------------------------------------------------------------------------------------
// A component's samples, and their upsampling.

struct ComponentPlan {
    BlockTransform transform;
    int blocksWide = 0;       // blocks across the plane
    int samplesWide = 0;      // samples across the plane, padding blocks included
    int width = 0;            // samples that carry picture, across and down
    int height = 0;
    int across = 1;           // output pixels a sample, across and down
    int down = 1;
    bool triangle = false;    // upsampled by a triangle filter, else by copying
    int rowsPerMcuRow = 0;    // sample rows in a row of MCUs
};

// libjpeg's triangle across: sample i of a row (column[0] and column[width + 1] copies of
// the ends, each column a weighed sum of rows) to outputs 2i and 2i + 1, three parts of
// it and one of its left or its right neighbour, rounded with `bias` or `oddBias`.
GREL_VECTOR_KERNEL void triangleAcross(const std::uint16_t* column, int width, int bias, int oddBias, int shift,
                                       std::uint8_t* out) noexcept
{
    for (int i = 0; i < width; ++i) {
        const int centre = 3 * column[i + 1];
        out[2 * i] = std::uint8_t((centre + column[i] + bias) >> shift);
        out[2 * i + 1] = std::uint8_t((centre + column[i + 2] + oddBias) >> shift);
    }
}

// 3 near + far (far given) or near alone, into sums[1 ... width], the ends copied out.
GREL_VECTOR_KERNEL void columnSums(const std::uint8_t* near, const std::uint8_t* far, int width,
                                   std::uint16_t* sums) noexcept
{
    if (far)
        for (int i = 0; i < width; ++i)
            sums[i + 1] = std::uint16_t(3 * near[i] + far[i]);
    else
        for (int i = 0; i < width; ++i)
            sums[i + 1] = near[i];
    sums[0] = sums[1];
    sums[width + 1] = sums[width];
}

// libjpeg's triangle down alone: three parts of the near row and one of the far.
GREL_VECTOR_KERNEL void triangleDown(const std::uint8_t* near, const std::uint8_t* far, int width, int bias,
                                     std::uint8_t* out) noexcept
{
    for (int i = 0; i < width; ++i)
        out[i] = std::uint8_t((3 * near[i] + far[i] + bias) >> 2);
}

// Upsampled row `outRow` of a plane (rows `stride` apart), c.across times c.width
// samples (at least the output's width); `sums` holds c.width + 2.
void upsampledRow(const ComponentPlan& c, const std::uint8_t* plane, std::ptrdiff_t stride, int outRow,
                  std::uint16_t* sums, std::uint8_t* out)
{
    const int row = outRow / c.down;
    const std::uint8_t* near = plane + std::ptrdiff_t(std::min(row, c.height - 1)) * stride;
    if (!c.triangle) {
        for (int x = 0; x < c.width * c.across; ++x)
            out[x] = near[x / c.across];
        return;
    }
    const std::uint8_t* far = nullptr;
    if (c.down == 2)
        far = plane + std::ptrdiff_t(std::clamp(outRow % 2 == 0 ? row - 1 : row + 1, 0, c.height - 1)) * stride;
    if (c.across == 1) {
        triangleDown(near, far, c.width, outRow % 2 == 0 ? 1 : 2, out);
        return;
    }
    columnSums(near, far, c.width, sums);
    if (far)
        triangleAcross(sums, c.width, 8, 7, 4, out);
    else
        triangleAcross(sums, c.width, 1, 2, 2, out);
}

int ceilDiv(long long a, long long b) { return int((a + b - 1) / b); }


// What reduces a picture's rows of MCUs, read by every thread: each component's plan,
// and the whole planes of those that are upsampled (their rows are read for the output
// rows on either side of each).
struct Reduction {
    const JpegCoefficients* in = nullptr;
    std::vector<ComponentPlan> plans;
    std::vector<PixelBytes> planes;
    int mcuRows = 0;
    int rowsPerMcuRow = 0;  // output rows
    int width = 0;          // the output's, libjpeg's size for the scale
    int height = 0;
    int bands = 0;
    bool vectors = false;
};

// Nothing where the components' sampling factors are not whole multiples of one another
// or the coefficients do not fill their planes.
std::optional<Reduction> plannedReduction(const JpegCoefficients& in, int threads, bool vectors)
{
    const int kept = in.kept;
    const int bands = int(in.components.size());
    if ((bands != 1 && bands != 3) || (kept != 1 && kept != 2 && kept != 4 && kept != 8) || in.width <= 0 ||
        in.height <= 0)
        return std::nullopt;
    Reduction r;
    r.in = &in;
    r.bands = bands;
    r.vectors = vectors;
    const int maxH = in.maxHorizontalSampling();
    const int maxV = in.maxVerticalSampling();
    const int mcusWide = ceilDiv(in.width, 8 * maxH);
    r.mcuRows = ceilDiv(in.height, 8 * maxV);
    r.width = ceilDiv(static_cast<long long>(in.width) * kept, 8);
    r.height = ceilDiv(static_cast<long long>(in.height) * kept, 8);
    r.rowsPerMcuRow = maxV * kept;

    r.plans.resize(std::size_t(bands));
    bool anyUpsampled = false;
    for (int i = 0; i < bands; ++i) {
        const JpegComponent& from = in.components[std::size_t(i)];
        ComponentPlan& c = r.plans[std::size_t(i)];
        const int h = from.horizontalSampling, v = from.verticalSampling;
        if (h < 1 || v < 1 || maxH % h != 0 || maxV % v != 0 || from.blocksWide < mcusWide * h ||
            from.blocksHigh < r.mcuRows * v ||
            from.kept != reducedBlockSide(kept, maxH, maxV, h, v) ||
            from.coefficients.size() < std::size_t(from.blocksWide) * std::size_t(from.blocksHigh) *
                                           std::size_t(from.kept) * std::size_t(from.kept))
            return std::nullopt;
        // As libjpeg does: chroma through a larger transform where the subsampling
        // covers it, its frequencies folded for that size.
        const int size = from.kept;
        c.transform = blockTransform(from.quantisation[0], size);
        c.blocksWide = from.blocksWide;
        c.samplesWide = from.blocksWide * size;
        c.width = ceilDiv(static_cast<long long>(in.width) * h * size, 8LL * maxH);
        c.height = ceilDiv(static_cast<long long>(in.height) * v * size, 8LL * maxV);
        c.across = maxH * kept / (h * size);
        c.down = maxV * kept / (v * size);
        c.rowsPerMcuRow = v * size;
        anyUpsampled = anyUpsampled || c.across > 1 || c.down > 1;
        // libjpeg's triangle takes 2 x 1, 2 x 2 and 1 x 2 (this last also for narrow
        // planes), and only where it reduces less than 8 times.
        c.triangle = kept > 1 && ((c.across == 2 && (c.down == 1 || c.down == 2) && c.width > 2) ||
                                  (c.across == 1 && c.down == 2));
    }

    r.planes.resize(std::size_t(bands));
    if (!anyUpsampled)
        return r;
    for (int i = 0; i < bands; ++i) {
        const ComponentPlan& c = r.plans[std::size_t(i)];
        if (c.across > 1 || c.down > 1)
            r.planes[std::size_t(i)].resize(std::size_t(c.samplesWide) * std::size_t(r.mcuRows) * c.rowsPerMcuRow);
    }
    const int parts = partsFor(r.mcuRows, threads);
    inParts(threads, parts, [&](int part) {
        for (int row = r.mcuRows * part / parts; row < r.mcuRows * (part + 1) / parts; ++row)
            for (int i = 0; i < bands; ++i) {
                const ComponentPlan& c = r.plans[std::size_t(i)];
                if (c.across == 1 && c.down == 1)
                    continue;
                const JpegComponent& from = in.components[std::size_t(i)];
                for (int k = 0; k < from.verticalSampling; ++k) {
                    const int by = row * from.verticalSampling + k;
                    transformRow(c.transform, from.coefficients.data() + std::size_t(by) * c.blocksWide * from.kept * from.kept,
                                 c.blocksWide,
                                 r.planes[std::size_t(i)].data() + std::size_t(by) * c.transform.size * c.samplesWide,
                                 c.samplesWide, vectors);
                }
            }
    });
    return r;
}

// A thread's rows for reducing rows of MCUs one at a time.
class McuRowReducer {
public:
    explicit McuRowReducer(const Reduction& reduction) : r_(reduction), rows_(std::size_t(reduction.bands))
    {
        std::size_t widest = 0;
        for (int i = 0; i < r_.bands; ++i) {
            const ComponentPlan& c = r_.plans[std::size_t(i)];
            rows_[std::size_t(i)].resize(std::size_t(std::max(c.samplesWide * c.across, r_.width)) *
                                         r_.rowsPerMcuRow);
            widest = std::max(widest, std::size_t(c.samplesWide));
        }
        sums_.resize(widest + 2);
    }

    // The output rows of row of MCUs `mcuRow`, each (r_.width pixels) to rowAt(its index).
    template <typename RowAt>
    void reduce(int mcuRow, RowAt rowAt)
    {
        const JpegCoefficients& in = *r_.in;
        const int firstRow = mcuRow * r_.rowsPerMcuRow;
        const int rowCount = std::min(r_.rowsPerMcuRow, r_.height - firstRow);
        std::array<std::ptrdiff_t, 3> strides{};
        for (int i = 0; i < r_.bands; ++i) {
            const ComponentPlan& c = r_.plans[std::size_t(i)];
            const JpegComponent& from = in.components[std::size_t(i)];
            std::uint8_t* to = rows_[std::size_t(i)].data();
            if (c.across == 1 && c.down == 1) {
                strides[std::size_t(i)] = c.samplesWide;
                for (int k = 0; k < from.verticalSampling; ++k) {
                    const int by = mcuRow * from.verticalSampling + k;
                    transformRow(c.transform, from.coefficients.data() + std::size_t(by) * c.blocksWide * from.kept * from.kept,
                                 c.blocksWide, to + std::ptrdiff_t(k) * c.transform.size * c.samplesWide,
                                 c.samplesWide, r_.vectors);
                }
            } else {
                const std::ptrdiff_t stride = std::max(c.samplesWide * c.across, r_.width);
                strides[std::size_t(i)] = stride;
                for (int k = 0; k < rowCount; ++k)
                    upsampledRow(c, r_.planes[std::size_t(i)].data(), c.samplesWide, firstRow + k, sums_.data(),
                                 to + k * stride);
            }
        }
        for (int k = 0; k < rowCount; ++k) {
            std::uint8_t* target = rowAt(firstRow + k);
            const std::uint8_t* c0 = rows_[0].data() + k * strides[0];
            if (r_.bands == 1) {
                std::copy(c0, c0 + r_.width, target);
                continue;
            }
            const std::uint8_t* c1 = rows_[1].data() + k * strides[1];
            const std::uint8_t* c2 = rows_[2].data() + k * strides[2];
            if (in.storedAsRgb) {
                interleaved(c0, c1, c2, r_.width, target);
                continue;
            }
            int done = 0;
#if GREL_HAVE_AVX2_PATH
            if (r_.vectors)
                done = rgbFromYCbCrByVectors(c0, c1, c2, r_.width, target);
#endif
            rgbFromYCbCr(c0, c1, c2, done, r_.width, target);
        }
    }

private:
    const Reduction& r_;
    // A row of MCUs' samples of each component at the output's resolution.
    std::vector<std::vector<std::uint8_t>> rows_;
    std::vector<std::uint16_t> sums_;
};

}  // namespace

std::optional<InterleavedBytes> reducedJpegPixels(const JpegCoefficients& coefficients, int threads,
                                                  JpegPixelLoops loops)
{
    const std::optional<Reduction> reduction =
        plannedReduction(coefficients, threads, loops == JpegPixelLoops::fastest && hasAVX2());
    if (!reduction)
        return std::nullopt;
    const Reduction& r = *reduction;
    InterleavedBytes out = unsetPicture(r.width, r.height, r.bands);
    const std::size_t rowBytes = std::size_t(r.width) * r.bands;
    const int parts = partsFor(r.mcuRows, threads);
    inParts(threads, parts, [&](int part) {
        McuRowReducer reducer(r);
        for (int mcuRow = r.mcuRows * part / parts; mcuRow < r.mcuRows * (part + 1) / parts; ++mcuRow)
            reducer.reduce(mcuRow, [&](int row) { return out.bytes.data() + std::size_t(row) * rowBytes; });
    });
    return out;
}

// ---------------------------------------------------------------------------------------
// Resampling.

namespace {

// Weights in 14-bit fixed point: one fits an int16 (for pmaddwd), and the sums of 8-bit
// samples stay well within 32 bits.
constexpr int weightShift = 14;
constexpr int weightOne = 1 << weightShift;

// For each output position the first input position it reads (off the edges near them:
// the edges are extended by copying) and its taps' weights, summing to exactly
// weightOne; `count` a multiple of `multiple`, the taps past the kernel's weighing 0.
struct Taps {
    int count = 0;
    std::vector<int> first;
    std::vector<std::int16_t> weight;  // [out * count + t]
};

// Lanczos 3 at x0, x0 + step, ...: sin(pi x) sin(pi x / 3) / x^2 with each sine carried
// from the two before it (sin(a + d) = 2 cos(d) sin(a) - sin(a - d)), where a sine a tap
// cost a twentieth of a large thumbnail's resampling, on one thread ahead of the others.
void lanczos3Run(double x0, double step, int count, double* out)
{
    const double pi = 3.14159265358979323846;
    double sines[2][2] = {{std::sin(pi * x0), std::sin(pi * x0 / 3)},
                          {std::sin(pi * (x0 + step)), std::sin(pi * (x0 + step) / 3)}};
    const double turn[2] = {2 * std::cos(pi * step), 2 * std::cos(pi * step / 3)};
    for (int t = 0; t < count; ++t) {
        const double x = x0 + t * step;
        const double* sine = sines[t % 2];
        out[t] = std::abs(x) < 1e-9 ? 1.0 : std::abs(x) >= 3.0 ? 0.0 : 3.0 * sine[0] * sine[1] / (pi * pi * x * x);
        // The pair after next in place of this one.
        double* next = sines[t % 2];
        const double* following = sines[(t + 1) % 2];
        next[0] = turn[0] * following[0] - next[0];
        next[1] = turn[1] * following[1] - next[1];
    }
}

// The taps of outSize pixels, each `factor` of the inSize pixels of the input. Where the
// output's sides were rounded, libvips's reduce moves its origin by half the difference,
// to gain or lose as much at either end.
Taps tapsFor(int inSize, double factor, int outSize, int multiple)
{
    const double origin = -0.5 - (outSize * factor - inSize) / 2;
    const double support = 3.0 * std::max(1.0, factor);
    // The taps strictly within the support: no more than this many positions lie there.
    const int reach = int(std::ceil(2 * support));
    Taps taps;
    taps.count = (reach + multiple - 1) / multiple * multiple;
    taps.first.resize(std::size_t(outSize));
    taps.weight.assign(std::size_t(outSize) * taps.count, 0);
    std::vector<double> w(static_cast<std::size_t>(reach));
    for (int o = 0; o < outSize; ++o) {
        const double centre = (o + 0.5) * factor + origin;
        const int first = int(std::floor(centre - support)) + 1;
        const double scale = std::max(1.0, factor);
        lanczos3Run((first - centre) / scale, 1.0 / scale, reach, w.data());
        double sum = 0;
        for (int t = 0; t < reach; ++t)
            sum += w[std::size_t(t)];
        std::int16_t* weight = &taps.weight[std::size_t(o) * taps.count];
        int total = 0, largest = 0;
        for (int t = 0; t < reach; ++t) {
            weight[t] = std::int16_t(std::lround(w[std::size_t(t)] / sum * weightOne));
            total += weight[t];
            if (weight[t] > weight[largest])
                largest = t;
        }
        weight[largest] = std::int16_t(weight[largest] + weightOne - total);
        taps.first[std::size_t(o)] = first;
    }
    return taps;
}

// The taps that read past the edges, moved onto them: what the plain loops read.
std::vector<int> clampedIndices(const Taps& taps, int inSize)
{
    std::vector<int> index(taps.weight.size());
    for (std::size_t o = 0; o < taps.first.size(); ++o)
        for (int t = 0; t < taps.count; ++t)
            index[o * taps.count + t] = std::clamp(taps.first[o] + t, 0, inSize - 1);
    return index;
}

std::uint8_t weighedByte(int sum) { return clampedByte((sum + weightOne / 2) >> weightShift); }

// Samples [start, length) of an output row from `count` input rows and their weights.
void weighedRows(const std::uint8_t* const* rows, const std::int16_t* weights, int count, int start, int length,
                 std::uint8_t* out)
{
    for (int i = start; i < length; ++i) {
        int sum = 0;
        for (int t = 0; t < count; ++t)
            sum += weights[t] * rows[t][i];
        out[i] = weighedByte(sum);
    }
}

// Output pixels [start, end) of a row from `row`, whose pixel i is at row + i * bands
// for i from the first tap's on (the caller extends the row past its edges).
void weighedAcross(const Taps& taps, const std::uint8_t* row, int bands, int start, int end, std::uint8_t* out)
{
    for (int o = start; o < end; ++o) {
        const std::int16_t* weight = &taps.weight[std::size_t(o) * taps.count];
        const std::uint8_t* from = row + std::ptrdiff_t(taps.first[std::size_t(o)]) * bands;
        for (int b = 0; b < bands; ++b) {
            int sum = 0;
            for (int t = 0; t < taps.count; ++t)
                sum += weight[t] * from[t * bands + b];
            out[o * bands + b] = weighedByte(sum);
        }
    }
}

#if GREL_HAVE_AVX2_PATH
// weighedRows 32 samples at a time, the taps in pairs (`count` even): each pair's
// samples interleaved into 16-bit pairs for pmaddwd. The same integer sums. Returns how
// many samples it did, from the first.
__attribute__((target("avx2"))) int weighedRowsByVectors(const std::uint8_t* const* rows, const std::int16_t* weights,
                                                        int count, int length, std::uint8_t* out)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i half = _mm256_set1_epi32(weightOne / 2);
    const int done = length / 32 * 32;
    for (int i = 0; i < done; i += 32) {
        __m256i sums[4] = {half, half, half, half};
        for (int t = 0; t < count; t += 2) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[t] + i));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[t + 1] + i));
            const __m256i w = _mm256_set1_epi32(int(std::uint16_t(weights[t])) | int(std::uint32_t(std::uint16_t(weights[t + 1])) << 16));
            const __m256i low = _mm256_unpacklo_epi8(a, b);
            const __m256i high = _mm256_unpackhi_epi8(a, b);
            // Samples 0-3 and 16-19, 4-7 and 20-23, 8-11 and 24-27, 12-15 and 28-31.
            sums[0] = _mm256_add_epi32(sums[0], _mm256_madd_epi16(_mm256_unpacklo_epi8(low, zero), w));
            sums[1] = _mm256_add_epi32(sums[1], _mm256_madd_epi16(_mm256_unpackhi_epi8(low, zero), w));
            sums[2] = _mm256_add_epi32(sums[2], _mm256_madd_epi16(_mm256_unpacklo_epi8(high, zero), w));
            sums[3] = _mm256_add_epi32(sums[3], _mm256_madd_epi16(_mm256_unpackhi_epi8(high, zero), w));
        }
        for (__m256i& sum : sums)
            sum = _mm256_srai_epi32(sum, weightShift);
        // The packs work within halves, which puts the samples back in order.
        const __m256i bytes =
            _mm256_packus_epi16(_mm256_packs_epi32(sums[0], sums[1]), _mm256_packs_epi32(sums[2], sums[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
    }
    return done;
}

// weighedAcross of RGB pixels, four taps at a time (`count` a multiple of 4): sixteen
// bytes from a group's first pixel in both halves, two pixels' samples of each band
// side by side in each half for pmaddwd with `spread` weights, laid out by
// spreadWeights. The same integer sums. Leaves the row's last pixel, whose four-byte
// store would run into the next row, to the plain loop: returns the pixels it did.
__attribute__((target("avx2"))) int weighedRGBAcrossByVectors(const Taps& taps, const std::int16_t* spread,
                                                             const std::uint8_t* row, int outWidth,
                                                             std::uint8_t* out)
{
    const __m256i pairs = _mm256_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1, 6, -1, 9, -1, 7,
                                           -1, 10, -1, 8, -1, 11, -1, -1, -1, -1, -1);
    const __m128i half = _mm_set1_epi32(weightOne / 2);
    const int groups = taps.count / 4;
    const int done = outWidth - 1;
    for (int o = 0; o < done; ++o) {
        const std::uint8_t* from = row + std::ptrdiff_t(taps.first[std::size_t(o)]) * 3;
        const std::int16_t* w = spread + std::size_t(o) * groups * 16;
        __m256i sum = _mm256_setzero_si256();
        for (int g = 0; g < groups; ++g) {
            const __m256i pixels =
                _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 12 * g)));
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_shuffle_epi8(pixels, pairs),
                                                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16 * g))));
        }
        __m128i rgb = _mm_add_epi32(_mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1)), half);
        rgb = _mm_srai_epi32(rgb, weightShift);
        rgb = _mm_packus_epi16(_mm_packs_epi32(rgb, rgb), rgb);
        const int bytes = _mm_cvtsi128_si32(rgb);
        std::memcpy(out + 3 * o, &bytes, 4);
    }
    return std::max(done, 0);
}
#endif

// weighedAcross of grey pixels, sixteen taps at a time (`count` a multiple of 16):
// sixteen bytes widened to 16 bits, pmaddwd by the taps' weights, the eight sums added.
// The same integer sums. Returns the pixels it did, from the first: all.
__attribute__((target("avx2"))) int weighedGreyAcrossByVectors(const Taps& taps, const std::uint8_t* row,
                                                              int outWidth, std::uint8_t* out)
{
    const int groups = taps.count / 16;
    for (int o = 0; o < outWidth; ++o) {
        const std::uint8_t* from = row + taps.first[std::size_t(o)];
        const std::int16_t* w = &taps.weight[std::size_t(o) * taps.count];
        __m256i sum = _mm256_setzero_si256();
        for (int g = 0; g < groups; ++g) {
            const __m256i pixels =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16 * g)));
            sum = _mm256_add_epi32(
                sum, _mm256_madd_epi16(pixels, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16 * g))));
        }
        __m128i total = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
        total = _mm_add_epi32(total, _mm_shuffle_epi32(total, 0x4E));
        total = _mm_add_epi32(total, _mm_shuffle_epi32(total, 0xB1));
        out[o] = weighedByte(_mm_cvtsi128_si32(total));
    }
    return outWidth;
}

// The weights of weighedRGBAcrossByVectors: for each output pixel and group of four taps
// w0 ... w3, [w0 w1 w0 w1 w0 w1 0 0 | w2 w3 w2 w3 w2 w3 0 0].
std::vector<std::int16_t> spreadWeights(const Taps& taps)
{
    std::vector<std::int16_t> spread(taps.weight.size() * 4);
    for (std::size_t g = 0; g < taps.weight.size() / 4; ++g)
        for (int h = 0; h < 2; ++h)
            for (int band = 0; band < 3; ++band)
                for (int k = 0; k < 2; ++k)
                    spread[g * 16 + std::size_t(h * 8 + band * 2 + k)] = taps.weight[g * 4 + std::size_t(h * 2 + k)];
    return spread;
}

// The resampling of a picture, read by every thread.
struct Resampling {
    Resampling(int width, int height, int bands, const ResampledSize& size, bool vectors)
        : width(width), bands(bands), outWidth(size.width), outHeight(size.height),
          down(tapsFor(height, size.yFactor, size.height, 2)),
          across(tapsFor(width, size.xFactor, size.width, bands == 1 ? 16 : 4)),
          rowIndex(clampedIndices(down, height)),
          vectors(vectors),
          rgbVectors(vectors && bands == 3), spread(rgbVectors ? spreadWeights(across) : std::vector<std::int16_t>())
    {
    }

    int width, bands, outWidth, outHeight;
    Taps down, across;
    std::vector<int> rowIndex;  // the rows each output row reads, clamped to the picture
    bool vectors, rgbVectors;
    std::vector<std::int16_t> spread;
};

// A thread's row for resampling one output row at a time: the columns' row, extended
// past its edges by copies of them as far as the taps reach, and by a group's sixteen
// bytes more.
class RowResampler {
public:
    explicit RowResampler(const Resampling& resampling)
        : r_(resampling), margin_(resampling.across.count + 8),
          extended_(std::size_t(resampling.width + 2 * margin_) * resampling.bands),
          rows_(std::size_t(resampling.down.count))
    {
    }

    // Output row y from the input rows, row i at rowAt(i).
    template <typename RowAt>
    void resample(int y, RowAt rowAt, std::uint8_t* target)
    {
        const int bands = r_.bands;
        const int count = r_.down.count;
        const int inRow = r_.width * bands;
        std::uint8_t* column = extended_.data() + std::size_t(margin_) * bands;
        for (int t = 0; t < count; ++t)
            rows_[std::size_t(t)] = rowAt(r_.rowIndex[std::size_t(y) * count + t]);
        const std::int16_t* weights = &r_.down.weight[std::size_t(y) * count];
        int done = 0;
#if GREL_HAVE_AVX2_PATH
        if (r_.vectors)
            done = weighedRowsByVectors(rows_.data(), weights, count, inRow, column);
#endif
        weighedRows(rows_.data(), weights, count, done, inRow, column);
        for (int i = 1; i <= margin_; ++i)
            for (int b = 0; b < bands; ++b) {
                column[-i * bands + b] = column[b];
                column[inRow + (i - 1) * bands + b] = column[inRow - bands + b];
            }
        done = 0;
#if GREL_HAVE_AVX2_PATH
        if (r_.rgbVectors)
            done = weighedRGBAcrossByVectors(r_.across, r_.spread.data(), column, r_.outWidth, target);
        else if (r_.vectors && bands == 1)
            done = weighedGreyAcrossByVectors(r_.across, column, r_.outWidth, target);
#endif
        weighedAcross(r_.across, column, bands, done, r_.outWidth, target);
    }

private:
    const Resampling& r_;
    int margin_;
    std::vector<std::uint8_t> extended_;
    std::vector<const std::uint8_t*> rows_;
};

}  // namespace

ResampledSize ResampledSize::toSize(int inWidth, int inHeight, int outWidth, int outHeight)
{
    return {outWidth, outHeight, double(inWidth) / outWidth, double(inHeight) / outHeight};
}

InterleavedBytes resampledPixels(const std::uint8_t* pixels, int width, int height, int bands,
                                 const ResampledSize& size, int threads, JpegPixelLoops loops)
{
    InterleavedBytes out = unsetPicture(size.width, size.height, bands);
    resampledPixelsInto(pixels, std::ptrdiff_t(width) * bands, width, height, bands, size, out.bytes.data(), threads,
                        loops);
    return out;
}

void resampledPixelsInto(const std::uint8_t* pixels, std::ptrdiff_t inStride, int width, int height, int bands,
                         const ResampledSize& size, std::uint8_t* out, int threads, JpegPixelLoops loops)
{
    const Resampling r(width, height, bands, size, loops == JpegPixelLoops::fastest && hasAVX2());
    const int parts = partsFor(size.height, threads);
    inParts(threads, parts, [&](int part) {
        RowResampler resampler(r);
        for (int y = size.height * part / parts; y < size.height * (part + 1) / parts; ++y)
            resampler.resample(y, [&](int row) { return pixels + row * inStride; },
                               out + std::size_t(y) * size.width * bands);
    });
}

bool reducedAndResampledJpegPixelsInto(const JpegCoefficients& coefficients, int width, int height,
                                       const ResampledSize& size, std::uint8_t* out, int threads, JpegPixelLoops loops)
{
    const bool vectors = loops == JpegPixelLoops::fastest && hasAVX2();
    const std::optional<Reduction> reduction = plannedReduction(coefficients, threads, vectors);
    if (!reduction || width < 1 || height < 1 || width > reduction->width || height > reduction->height ||
        size.width < 1 || size.height < 1 || !(size.xFactor > 0) || !(size.yFactor > 0))
        return false;
    const int outWidth = size.width, outHeight = size.height;
    const Reduction& reduced = *reduction;
    const Resampling r(width, height, reduced.bands, size, vectors);
    // Each part reduces from the row of MCUs where its first row's taps start, so the
    // rows of MCUs where two parts meet are reduced twice: few parts, as long rows.
    const int parts = std::clamp(threads * 2, 1, outHeight);
    const std::size_t rowBytes = std::size_t(reduced.width) * reduced.bands;
    // The rows an output row reads and the rest of the row of MCUs that holds its last.
    const int ringRows = r.down.count + reduced.rowsPerMcuRow;
    inParts(threads, parts, [&](int part) {
        McuRowReducer reducer(reduced);
        RowResampler resampler(r);
        std::vector<std::uint8_t> ring(std::size_t(ringRows) * rowBytes);
        const auto rowAt = [&](int row) { return ring.data() + std::size_t(row % ringRows) * rowBytes; };
        const int firstY = outHeight * part / parts;
        int nextMcuRow = r.rowIndex[std::size_t(firstY) * r.down.count] / reduced.rowsPerMcuRow;
        int reducedEnd = nextMcuRow * reduced.rowsPerMcuRow;
        for (int y = firstY; y < outHeight * (part + 1) / parts; ++y) {
            const int lastRow = r.rowIndex[std::size_t(y) * r.down.count + r.down.count - 1];
            while (reducedEnd <= lastRow) {
                reducer.reduce(nextMcuRow++, rowAt);
                reducedEnd = std::min(nextMcuRow * reduced.rowsPerMcuRow, reduced.height);
            }
            resampler.resample(y, rowAt, out + std::size_t(y) * outWidth * reduced.bands);
        }
    });
    return true;
}

}  // namespace grel::detail

#include "render/GreyBytes.h"

#include "render/Nodes.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define GREL_HAVE_AVX2_PATH 1
#endif

namespace grel::detail {

namespace {

#if GREL_HAVE_AVX2_PATH
// toByte of eight greys, as opaque RGBA pixels.
__attribute__((target("avx2"), always_inline)) inline __m256i opaqueGreyPixels(__m256 grey)
{
    const __m256 clamped = _mm256_min_ps(_mm256_max_ps(grey, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
    const __m256i bytes =
        _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(clamped, _mm256_set1_ps(255.0f)), _mm256_set1_ps(0.5f)));
    // Each byte's value from the low byte of its pixel's integer, 255 into the alpha.
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1, 0, 0, 0, -1, 4, 4,
                                            4, -1, 8, 8, 8, -1, 12, 12, 12, -1);
    return _mm256_or_si256(_mm256_shuffle_epi8(bytes, spread), _mm256_set1_epi32(int(0xFF000000u)));
}

// The shuffle that takes component c of four RGB pixels in each half of a vector to the
// low bytes of the pixels' integers: the low half's pixels from its first byte on, the
// high half's from its fifth.
__attribute__((target("avx2"), always_inline)) inline __m256i componentBytes(char c)
{
    return _mm256_setr_epi8(c, -1, -1, -1, c + 3, -1, -1, -1, c + 6, -1, -1, -1, c + 9, -1, -1, -1, c + 4, -1, -1,
                            -1, c + 7, -1, -1, -1, c + 10, -1, -1, -1, c + 13, -1, -1, -1);
}

// Calls eight(x) for the blocks of eight pixels of a row of n (at least 8): from x = 0 on,
// in steps of 8, then, where n is no multiple of 8, a last block that ends at pixel n. It
// overlaps the one before and writes some pixels a second time, with the same values,
// instead of leaving them to a scalar loop. The steady loop tests only its end: with the
// last block's test in every step as well, the mixer's RGBA loop took 32 instructions for
// eight pixels instead of 26.
template <typename Eight>
__attribute__((target("avx2"), always_inline)) inline void forEachEight(int n, Eight&& eight)
{
    int x = 0;
    for (; x + 8 <= n; x += 8)
        eight(x);
    if (x < n)
        eight(n - 8);
}

// The mixer's grey of eight RGB pixels from raw[0] on, reading just their 24 bytes.
struct RGBMixer8 {
    __attribute__((target("avx2"), always_inline)) explicit RGBMixer8(const ByteMixer& mixer)
        : red(_mm256_set1_ps(mixer.red())), green(_mm256_set1_ps(mixer.green())), blue(_mm256_set1_ps(mixer.blue())),
          unit(_mm256_set1_ps(ByteMixer::unit)), bias(_mm256_set1_ps(mixer.bias()))
    {
    }
    // Without the bias's addition where it is 0 (Biased false): adding +0 or -0 changes
    // no value but -0 (to +0 for a bias of +0), which the clamps' max with +0 makes +0
    // either way.
    template <bool Biased = true>
    __attribute__((target("avx2"), always_inline)) __m256 operator()(const std::uint8_t* raw) const
    {
        // The first four pixels' twelve bytes to the low half, the next four's to the high
        // (bytes 8 to 23, the pixels' from its fifth on): two loads, where a permute of
        // one load across the halves took a sixth longer (on an EPYC without AVX-512).
        const __m256i bytes =
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(raw))),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + 8)), 1);
        const __m256 r = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(bytes, componentBytes(0)));
        const __m256 g = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(bytes, componentBytes(1)));
        const __m256 b = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(bytes, componentBytes(2)));
        const __m256 weighted =
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(red, r), _mm256_mul_ps(green, g)), _mm256_mul_ps(blue, b));
        const __m256 scaled = _mm256_mul_ps(weighted, unit);
        return Biased ? _mm256_add_ps(scaled, bias) : scaled;
    }
    __m256 red, green, blue, unit, bias;
};

// The same of eight grey pixels.
__attribute__((target("avx2"), always_inline)) inline __m256 greyMixed8(const std::uint8_t* raw, __m256 sum,
                                                                         __m256 unit, __m256 bias)
{
    const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(raw));
    const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(eight));
    return _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(sum, v), unit), bias);
}

__attribute__((target("avx2"))) int mixedRGBAByAVX2(const std::uint8_t* raw, int bands, int n, std::uint8_t* rgba,
                                                    const ByteMixer& mixer)
{
    const __m256 unit = _mm256_set1_ps(ByteMixer::unit);
    const __m256 bias = _mm256_set1_ps(mixer.bias());
    if (n < 8)
        return 0;
    if (bands == 1) {
        const __m256 sum = _mm256_set1_ps(mixer.sum());
        forEachEight(n, [&](int x) __attribute__((target("avx2"), always_inline)) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(rgba + 4 * x),
                                opaqueGreyPixels(greyMixed8(raw + x, sum, unit, bias)));
        });
        return n;
    }
    const RGBMixer8 mixed(mixer);
    if (mixer.bias() == 0) {
        forEachEight(n, [&](int x) __attribute__((target("avx2"), always_inline)) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(rgba + 4 * x),
                                opaqueGreyPixels(mixed.operator()<false>(raw + 3 * x)));
        });
        return n;
    }
    forEachEight(n, [&](int x) __attribute__((target("avx2"), always_inline)) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(rgba + 4 * x), opaqueGreyPixels(mixed(raw + 3 * x)));
    });
    return n;
}

// The codes of eight greys: the nearest of entries + 1 levels over 0...1 to each, the
// clamps as max and min (NaN gives 0), read in the table or, without one, the level's
// index.
template <bool Tabled>
__attribute__((target("avx2"), always_inline)) inline void greyCodes8(__m256 grey, __m256 entries,
                                                                       const std::uint16_t* table, std::uint16_t* codes)
{
    __m256 t = _mm256_add_ps(_mm256_mul_ps(grey, entries), _mm256_set1_ps(0.5f));
    t = _mm256_min_ps(_mm256_max_ps(t, _mm256_setzero_ps()), entries);
    const __m256i index = _mm256_cvttps_epi32(t);
    if constexpr (Tabled) {
        // Eight scalar reads: a gather took longer (the region at 1:1, on an EPYC
        // without AVX-512). The indices come out two to a 64-bit word: one read of each
        // from memory, or an extract of each, as well as the table's reads, took the
        // codes of a 1600 x 1000 photo a quarter longer, the processor reading two
        // things a cycle. The words by one store of the vector and four reads, which
        // took those codes 5 % less time than four extracts from the vector's halves.
        alignas(32) std::uint64_t pairs[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(pairs), index);
        for (int i = 0; i < 4; ++i) {
            codes[2 * i] = table[std::uint32_t(pairs[i])];
            codes[2 * i + 1] = table[pairs[i] >> 32];
        }
    } else {
        // Both halves' four words, packed, then the two halves side by side.
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(index, index), 0xD8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(codes), _mm256_castsi256_si128(words));
    }
}

// mixedCodesByAVX2's loops, with the table's test made once for the row instead of for
// every eight pixels.
template <bool Tabled>
__attribute__((target("avx2"), always_inline)) inline void mixedCodesOfRow(const std::uint8_t* raw, int bands, int n,
                                                                            std::uint16_t* codes,
                                                                            const ByteMixer& mixer,
                                                                            const std::uint16_t* table, int entries)
{
    const __m256 levels = _mm256_set1_ps(float(entries));
    if (bands == 1) {
        const __m256 sum = _mm256_set1_ps(mixer.sum());
        const __m256 unit = _mm256_set1_ps(ByteMixer::unit);
        const __m256 bias = _mm256_set1_ps(mixer.bias());
        forEachEight(n, [&](int x) __attribute__((target("avx2"), always_inline)) {
            greyCodes8<Tabled>(greyMixed8(raw + x, sum, unit, bias), levels, table, codes + x);
        });
        return;
    }
    const RGBMixer8 mixed(mixer);
    forEachEight(n, [&](int x) __attribute__((target("avx2"), always_inline)) {
        greyCodes8<Tabled>(mixed(raw + 3 * x), levels, table, codes + x);
    });
}

__attribute__((target("avx2"))) int mixedCodesByAVX2(const std::uint8_t* raw, int bands, int n, std::uint16_t* codes,
                                                     const ByteMixer& mixer, const std::uint16_t* table, int entries)
{
    if (n < 8)
        return 0;
    if (table)
        mixedCodesOfRow<true>(raw, bands, n, codes, mixer, table, entries);
    else
        mixedCodesOfRow<false>(raw, bands, n, codes, mixer, table, entries);
    return n;
}

__attribute__((target("avx2"))) int greyRGBAByAVX2(const float* grey, int n, std::uint8_t* rgba)
{
    if (n < 8)
        return 0;
    forEachEight(n, [&](int x) __attribute__((target("avx2"), always_inline)) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(rgba + 4 * x), opaqueGreyPixels(_mm256_loadu_ps(grey + x)));
    });
    return n;
}
#endif

}  // namespace

int mixedRGBAByVectors(const std::uint8_t* raw, int bands, int n, std::uint8_t* rgba, const ByteMixer& mixer)
{
#if GREL_HAVE_AVX2_PATH
    if (hasAVX2())
        return mixedRGBAByAVX2(raw, bands, n, rgba, mixer);
#endif
    return 0;
}

int mixedCodesByVectors(const std::uint8_t* raw, int bands, int n, std::uint16_t* codes, const ByteMixer& mixer,
                        const std::uint16_t* table, int entries)
{
#if GREL_HAVE_AVX2_PATH
    if (hasAVX2())
        return mixedCodesByAVX2(raw, bands, n, codes, mixer, table, entries);
#endif
    return 0;
}

int greyRGBAByVectors(const float* grey, int n, std::uint8_t* rgba)
{
#if GREL_HAVE_AVX2_PATH
    if (hasAVX2())
        return greyRGBAByAVX2(grey, n, rgba);
#endif
    return 0;
}

}  // namespace grel::detail

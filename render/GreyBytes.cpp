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
// low bytes of the pixels' integers.
__attribute__((target("avx2"), always_inline)) inline __m256i componentBytes(char c)
{
    return _mm256_setr_epi8(c, -1, -1, -1, c + 3, -1, -1, -1, c + 6, -1, -1, -1, c + 9, -1, -1, -1, c, -1, -1, -1,
                            c + 3, -1, -1, -1, c + 6, -1, -1, -1, c + 9, -1, -1, -1);
}

__attribute__((target("avx2"))) int mixedRGBAByAVX2(const std::uint8_t* raw, int bands, int n, std::uint8_t* rgba,
                                                    const ByteMixer& mixer)
{
    const __m256 unit = _mm256_set1_ps(ByteMixer::unit);
    const __m256 bias = _mm256_set1_ps(mixer.bias());
    int x = 0;
    if (bands == 1) {
        const __m256 sum = _mm256_set1_ps(mixer.sum());
        for (; x + 8 <= n; x += 8) {
            const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(raw + x));
            const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(eight));
            const __m256 grey = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(sum, v), unit), bias);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(rgba + 4 * x), opaqueGreyPixels(grey));
        }
        return x;
    }
    const __m256 red = _mm256_set1_ps(mixer.red());
    const __m256 green = _mm256_set1_ps(mixer.green());
    const __m256 blue = _mm256_set1_ps(mixer.blue());
    // 32 bytes read for the 24 of eight pixels, the first four pixels' twelve bytes to the
    // low half and the next four's to the high half.
    const __m256i halves = _mm256_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0);
    const __m256i reds = componentBytes(0), greens = componentBytes(1), blues = componentBytes(2);
    for (; 3 * x + 32 <= 3 * n; x += 8) {
        const __m256i bytes = _mm256_permutevar8x32_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(raw + 3 * x)), halves);
        const __m256 r = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(bytes, reds));
        const __m256 g = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(bytes, greens));
        const __m256 b = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(bytes, blues));
        const __m256 weighted =
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(red, r), _mm256_mul_ps(green, g)), _mm256_mul_ps(blue, b));
        const __m256 grey = _mm256_add_ps(_mm256_mul_ps(weighted, unit), bias);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(rgba + 4 * x), opaqueGreyPixels(grey));
    }
    return x;
}

__attribute__((target("avx2"))) int greyRGBAByAVX2(const float* grey, int n, std::uint8_t* rgba)
{
    int x = 0;
    for (; x + 8 <= n; x += 8)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(rgba + 4 * x), opaqueGreyPixels(_mm256_loadu_ps(grey + x)));
    return x;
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

int greyRGBAByVectors(const float* grey, int n, std::uint8_t* rgba)
{
#if GREL_HAVE_AVX2_PATH
    if (hasAVX2())
        return greyRGBAByAVX2(grey, n, rgba);
#endif
    return 0;
}

}  // namespace grel::detail

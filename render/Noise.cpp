#include "render/Noise.h"

#include "render/Nodes.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define GREL_HAVE_AVX2_PATH 1
#endif

namespace grel::detail {

namespace {

void interpolateOneByOne(const float* lattice, const int* index, const float* weight, int from, int n, float* out)
{
    for (int x = from; x < n; ++x) {
        const float a = lattice[index[x]];
        const float b = lattice[index[x] + 1];
        out[x] = a + weight[x] * (b - a);
    }
}

void interpolateBetweenOneByOne(const float* values, const int* first, const int* second, const float* weight,
                                int from, int n, float* out)
{
    for (int x = from; x < n; ++x) {
        const float a = values[first[x]];
        const float b = values[second[x]];
        out[x] = a + weight[x] * (b - a);
    }
}

#if GREL_HAVE_AVX2_PATH
// Eight pixels at a time: the eight lattice values from the group's first index on, and
// the eight after them, permuted to each pixel's own. Groups whose indices spread
// further (cells under a pixel) are left to the plain loop.
__attribute__((target("avx2"))) void interpolateByPermutes(const float* lattice, const int* index,
                                                           const float* weight, int n, float* out)
{
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const int first = index[x];
        if (index[x + 7] - first > 7) {
            interpolateOneByOne(lattice, index, weight, x, x + 8, out);
            continue;
        }
        const __m256i relative =
            _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(index + x)), _mm256_set1_epi32(first));
        const __m256 a = _mm256_permutevar8x32_ps(_mm256_loadu_ps(lattice + first), relative);
        const __m256 b = _mm256_permutevar8x32_ps(_mm256_loadu_ps(lattice + first + 1), relative);
        const __m256 w = _mm256_loadu_ps(weight + x);
        _mm256_storeu_ps(out + x, _mm256_add_ps(a, _mm256_mul_ps(w, _mm256_sub_ps(b, a))));
    }
    interpolateOneByOne(lattice, index, weight, x, n, out);
}

__attribute__((target("avx2"))) void interpolateBetweenByPermutes(const float* values, int count, const int* first,
                                                                  const int* second, const float* weight, int n,
                                                                  float* out)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i seven = _mm256_set1_epi32(7);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const int base = first[x];
        const __m256i from = _mm256_set1_epi32(base);
        const __m256i a = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + x)), from);
        const __m256i b = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(second + x)), from);
        // Every index among the eight values from `base` on, and those eight readable.
        const __m256i outside = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpgt_epi32(a, seven), _mm256_cmpgt_epi32(b, seven)),
            _mm256_or_si256(_mm256_cmpgt_epi32(zero, a), _mm256_cmpgt_epi32(zero, b)));
        if (base + 8 > count || !_mm256_testz_si256(outside, outside)) {
            interpolateBetweenOneByOne(values, first, second, weight, x, x + 8, out);
            continue;
        }
        const __m256 eight = _mm256_loadu_ps(values + base);
        const __m256 va = _mm256_permutevar8x32_ps(eight, a);
        const __m256 vb = _mm256_permutevar8x32_ps(eight, b);
        const __m256 w = _mm256_loadu_ps(weight + x);
        _mm256_storeu_ps(out + x, _mm256_add_ps(va, _mm256_mul_ps(w, _mm256_sub_ps(vb, va))));
    }
    interpolateBetweenOneByOne(values, first, second, weight, x, n, out);
}
#endif

}  // namespace

// Asked on first use, with the detection run first: a namespace-scope initialiser could
// run before the runtime's own constructor has read the processor's features.
bool hasAVX2()
{
#if GREL_HAVE_AVX2_PATH
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

void interpolateAlongX(const float* lattice, const int* index, const float* weight, int n, float* out)
{
#if GREL_HAVE_AVX2_PATH
    if (hasAVX2()) {
        interpolateByPermutes(lattice, index, weight, n, out);
        return;
    }
#endif
    interpolateOneByOne(lattice, index, weight, 0, n, out);
}

void interpolateBetween(const float* values, int count, const int* first, const int* second, const float* weight,
                        int n, float* out)
{
#if GREL_HAVE_AVX2_PATH
    if (hasAVX2()) {
        interpolateBetweenByPermutes(values, count, first, second, weight, n, out);
        return;
    }
#endif
    interpolateBetweenOneByOne(values, first, second, weight, 0, n, out);
}

}  // namespace grel::detail

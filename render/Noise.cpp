#include "render/Noise.h"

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

// Asked on first use, with the detection run first: a namespace-scope initialiser could
// run before the runtime's own constructor has read the processor's features.
bool hasAVX2()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}
#endif

}  // namespace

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

}  // namespace grel::detail

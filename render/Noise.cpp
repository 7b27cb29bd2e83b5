/*
 * Interpolates rows of floats linearly, each output being a + weight * (b - a) for two values
 * picked by index. The public functions choose between a plain loop and an AVX2 one at run time;
 * both evaluate the same expression with a separate multiply and add, so the choice must not
 * change the result. The index tables are analysed ahead, by GroupedIndices::make and doubledTaps,
 * and what they find is passed in with the same tables for each row. Columns that don't fit a fast
 * path, and the remainder after the last full block, go through the plain loops.
 */
#include "render/Noise.h"

#include "render/Nodes.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// Only the functions marked with the avx2 target may use these instructions; the rest of the file
// must still run on processors without them, hence the hasAVX2 test before each call.
#define GREL_HAVE_AVX2_PATH 1
#endif

namespace grel::detail {

namespace {

// Reads the value after each index too, so the lattice must extend one past the largest index.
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
__attribute__((target("avx2"))) void interpolateGroupsByPermutes(const float* lattice, const int* index,
                                                                 const GroupedIndices& groups, const float* weight,
                                                                 int n, float* out)
{
    const int* groupFirst = groups.first.data();
    const int* relative = groups.relative.data();
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        // A negative start is the mark GroupedIndices::make leaves on a group too spread out for
        // one permute.
        const int first = groupFirst[x / 8];
        if (first < 0) {
            interpolateOneByOne(lattice, index, weight, x, x + 8, out);
            continue;
        }
        const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(relative + x));
        // The two loads cover lattice[first] to lattice[first + 8] whatever the group's own
        // indices are, so the lattice must be readable that far. The same relative indices serve
        // both, as the second load starts one value later.
        const __m256 a = _mm256_permutevar8x32_ps(_mm256_loadu_ps(lattice + first), r);
        const __m256 b = _mm256_permutevar8x32_ps(_mm256_loadu_ps(lattice + first + 1), r);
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
        // Unlike the lattice version, this one has no table made ahead and no assumption about
        // order: it measures all sixteen indices from the first column's and checks them here.
        const __m256i from = _mm256_set1_epi32(base);
        const __m256i a = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + x)), from);
        const __m256i b = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(second + x)), from);
        // Every index among the eight values from `base` on, and those eight readable.
        const __m256i outside = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpgt_epi32(a, seven), _mm256_cmpgt_epi32(b, seven)),
            _mm256_or_si256(_mm256_cmpgt_epi32(zero, a), _mm256_cmpgt_epi32(zero, b)));
        // The permute looks only at the low three bits of an index, so one outside 0 to 7 would
        // silently pick a wrong value. The count test guards the load: with 20 values, base 12
        // reads up to 19 and passes, while base 13 would need value 20 and takes the plain loop.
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

// `pairs` pairs of columns of doubled taps from values[0] on: the even column of pair i
// between values i and i + 1, the odd one between i + 1 and i + 2. Returns the pairs made,
// in blocks of eight.
__attribute__((target("avx2"))) int interpolateDoubledByAVX2(const float* values, int pairs, float* out)
{
    const __m256 near = _mm256_set1_ps(0.75f);
    const __m256 far = _mm256_set1_ps(0.25f);
    int i = 0;
    for (; i + 8 <= pairs; i += 8) {
        const __m256 a = _mm256_loadu_ps(values + i);
        const __m256 b = _mm256_loadu_ps(values + i + 1);
        // The last block reads up to values[pairs + 1], the same value the last pair needs in the
        // plain loop, so no extra padding is required.
        const __m256 c = _mm256_loadu_ps(values + i + 2);
        const __m256 even = _mm256_add_ps(a, _mm256_mul_ps(near, _mm256_sub_ps(b, a)));
        const __m256 odd = _mm256_add_ps(b, _mm256_mul_ps(far, _mm256_sub_ps(c, b)));
        // Pairs 0, 1, 4, 5 and 2, 3, 6, 7, each even column before its odd one, then the
        // halves in order.
        const __m256 low = _mm256_unpacklo_ps(even, odd);
        // Unpacking works within each 128-bit half, which is why the pairs come out split between
        // `low` and `high` and need the permutes: 0x20 joins the two lower halves (pairs 0 to 3),
        // 0x31 the two upper ones (pairs 4 to 7).
        const __m256 high = _mm256_unpackhi_ps(even, odd);
        _mm256_storeu_ps(out + 2 * i, _mm256_permute2f128_ps(low, high, 0x20));
        _mm256_storeu_ps(out + 2 * i + 8, _mm256_permute2f128_ps(low, high, 0x31));
    }
    return i;
}
#endif

void interpolateDoubled(const float* values, int pairs, float* out)
{
    int i = 0;
#if GREL_HAVE_AVX2_PATH
    if (hasAVX2())
        i = interpolateDoubledByAVX2(values, pairs, out);
#endif
    // Goes on from the pairs already made, or does them all without AVX2. Values 0, 4, 8 give 0 +
    // 0.75 * 4 = 3 and 4 + 0.25 * 4 = 5.
    for (; i < pairs; ++i) {
        out[2 * i] = values[i] + 0.75f * (values[i + 1] - values[i]);
        out[2 * i + 1] = values[i + 1] + 0.25f * (values[i + 2] - values[i + 1]);
    }
}

}  // namespace

// Asked on first use, with the detection run first: a namespace-scope initialiser could
// run before the runtime's own constructor has read the processor's features.
bool hasAVX2()
{
#if GREL_HAVE_AVX2_PATH
    // A local static is initialised once even when several threads arrive together; later calls
    // just read it.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

void GroupedIndices::make(const int* index, int n)
{
    first.resize(static_cast<std::size_t>(n / 8));
    relative.resize(static_cast<std::size_t>(n));
    for (int g = 0; g < n / 8; ++g) {
        const int base = index[8 * g];
        // Compares only the last index with the first, so the indices must not decrease within a
        // group. 5 5 6 6 7 7 8 8 spreads by 3 and gives start 5 with relative 0 0 1 1 2 2 3 3; a
        // group from 5 to 13 spreads by 8 and gets -1. Columns after the last full group get no
        // entry computed here, and the permute loop doesn't read any.
        first[static_cast<std::size_t>(g)] = index[8 * g + 7] - base > 7 ? -1 : base;
        for (int x = 8 * g; x < 8 * g + 8; ++x)
            relative[static_cast<std::size_t>(x)] = index[x] - base;
    }
}

void interpolateAlongX(const float* lattice, const int* index, const GroupedIndices& groups, const float* weight,
                       int n, float* out)
{
#if GREL_HAVE_AVX2_PATH
    if (hasAVX2()) {
        interpolateGroupsByPermutes(lattice, index, groups, weight, n, out);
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

// Finds the first run of columns that enlarge by exactly two, skipping columns at the start that
// don't fit, such as those clamped at an edge. The weights are compared exactly because
// interpolateDoubled puts the constants 0.75 and 0.25 in their place.
DoubledTaps doubledTaps(const int* first, const int* second, const float* weight, int n)
{
    // Whether columns x and x + 1 pair, reading values k ... k + 2.
    const auto pairs = [&](int x, int k) {
        return first[x] == k && second[x] == k + 1 && weight[x] == 0.75f && first[x + 1] == k + 1 &&
               second[x + 1] == k + 2 && weight[x + 1] == 0.25f;
    };
    int from = 0;
    while (from + 1 < n && !pairs(from, first[from]))
        ++from;
    int to = from;
    // Each further pair must start one value later than the one before: if the run starts at
    // column 2 with value 0, columns 4 and 5 must read values 1 to 3. The first pair that breaks
    // this ends the run.
    while (to + 1 < n && pairs(to, first[from] + (to - from) / 2))
        to += 2;
    return to > from ? DoubledTaps{from, to} : DoubledTaps{};
}

void interpolateBetween(const float* values, int count, const int* first, const int* second, const float* weight,
                        int n, float* out, DoubledTaps doubled)
{
    // An empty run means no doubling was found, and the whole row takes the general way.
    if (doubled.to <= doubled.from) {
        interpolateBetween(values, count, first, second, weight, n, out);
        return;
    }
    interpolateBetween(values, count, first, second, weight, doubled.from, out);
    // Neither indices nor `count` are consulted here, so `doubled` must come from doubledTaps on
    // these same tables. The furthest value read is then second[doubled.to - 1], which the general
    // loop would read as well.
    interpolateDoubled(values + first[doubled.from], (doubled.to - doubled.from) / 2, out + doubled.from);
    const int to = doubled.to;
    // The tables and the output move on by `to`, but `values` and `count` don't, since the indices
    // still count from the start of `values`.
    interpolateBetween(values, count, first + to, second + to, weight + to, n - to, out + to);
}

}  // namespace grel::detail

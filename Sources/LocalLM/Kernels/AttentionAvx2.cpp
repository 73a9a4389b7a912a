/*
 * Computes attention for AVX2 in three steps: dot products of queries with key rows, a softmax
 * over them, and weighted sums of value rows. The scores and softmax keep the sixteen-lane order
 * of the AVX-512 kernels in pairs of eight-lane vectors, because float addition gives different
 * bits in another order. Head dimensions that don't divide by sixteen, and any softcap above zero,
 * go to the scalar kernels. The softmax leaves unnormalised exponentials in the score rows and
 * hands back each row's maximum and sum.
 */
#include "LocalLM/Kernels/AttentionKernels.hpp"
#include "LocalLM/Kernels/VectorExpAvx2.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <limits>

namespace murvel::kernels::avx2 {
namespace {

struct Vector {
    using Type = __m256;
    static constexpr int width = 8;
    static Type zero() { return _mm256_setzero_ps(); }
    static Type load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, Type v) { _mm256_storeu_ps(p, v); }
    static Type broadcast(float x) { return _mm256_set1_ps(x); }
    static Type fma(Type a, Type b, Type c) { return _mm256_fmadd_ps(a, b, c); }
    // Folds lanes 4 apart, then 2, then 1: ((0+4)+(2+6)) + ((1+5)+(3+7)). Another order could
    // round differently.
    static float sum(Type v) {
        __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        s = _mm_add_ps(s, _mm_movehl_ps(s, s));
        s = _mm_add_ss(s, _mm_movehdup_ps(s));
        return _mm_cvtss_f32(s);
    }
};

#include "LocalLM/Kernels/AttentionSimdBody.hpp"

// A score as the AVX-512 kernel makes it: sixteen lanes (two vectors here), each a chain of multiply-adds
// along the row, folded in halves as it folds them, so that both sets give the same bits.
template <int M>
void scoresBlockOfSixteen(const float* q, const float* const* keys, int n, int d, float* scores,
                          const float* const* next) {
    // The loop below asks only for row i + rowsAhead, so the first 32 rows need asking for here.
    // With n = 100, i = 0 asks for row 32 and i = 67 for row 99.
    if (next)
        for (int i = 0; i < std::min(rowsAhead, n); ++i) prefetchRow(keys[i], d);
    for (int i = 0; i < n; ++i) {
        if (next) {
            if (i + rowsAhead < n) prefetchRow(keys[i + rowsAhead], d);
            prefetchRow(next[i], d);
        }
        const float* k = keys[i];
        __m256 acc[M][2];
        for (int r = 0; r < M; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
        // Reads sixteen floats a step with no tail, so d must be a multiple of sixteen; the caller
        // checks this.
        for (int j = 0; j < d; j += 16) {
            const __m256 k0 = _mm256_loadu_ps(k + j), k1 = _mm256_loadu_ps(k + j + 8);
            for (int r = 0; r < M; ++r) {
                const float* qr = q + std::size_t(r) * d + j;
                acc[r][0] = _mm256_fmadd_ps(_mm256_loadu_ps(qr), k0, acc[r][0]);
                acc[r][1] = _mm256_fmadd_ps(_mm256_loadu_ps(qr + 8), k1, acc[r][1]);
            }
        }
        // Adding the two vectors pairs lane 0 with lane 8, the first fold of a sixteen-lane sum.
        // Scores are overwritten, not added to.
        for (int r = 0; r < M; ++r) scores[std::size_t(r) * n + i] = Vector::sum(_mm256_add_ps(acc[r][0], acc[r][1]));
    }
}

}  // namespace

// Head dimensions that are not a multiple of sixteen go to the scalar kernels, as on AVX-512.
void attentionScores(const float* q, int queries, const float* const* keys, int n, int d, float* scores,
                     const float* const* next) {
    if (d % 16 != 0) return scalar::attentionScores(q, queries, keys, n, d, scores, next);
    forQueryBlocks(queries, [&]<int M>(int r) {
        // Only the first block prefetches: with 12 queries, the block of 8 asks for the rows and
        // the block of 4 gets nullptr.
        scoresBlockOfSixteen<M>(q + std::size_t(r) * d, keys, n, d, scores + std::size_t(r) * n,
                                r == 0 ? next : nullptr);
    });
}

// Each output element is a chain of multiply-adds over the positions in order on any vector width.
void attentionValues(const float* weights, int queries, const float* const* values, int n, int d, float* out,
                     const float* const* next, int nextRows) {
    // The shared body would accept any multiple of eight; without this test d = 24 would run
    // vectorised here but scalar on AVX-512.
    if (d % 16 != 0) return scalar::attentionValues(weights, queries, values, n, d, out, next, nextRows);
    simdAttentionValues<Vector>(weights, queries, values, n, d, out, next, nextRows);
}

// Sixteen lanes as the AVX-512 softmax has them, in two vectors, and its sum folded as it folds it.
void attentionSoftmax(float* scores, int queries, int n, float scale, float softcap, float* max, float* sum) {
    if (softcap > 0) return scalar::attentionSoftmax(scores, queries, n, scale, softcap, max, sum);
    const __m256 factor = _mm256_set1_ps(scale);
    for (int r = 0; r < queries; ++r) {
        float* row = scores + std::size_t(r) * n;
        __m256 best = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
        for (int i = 0; i < n; i += 8) {
            const __m256i lanes = firstLanes(n - i);
            const __m256 x = _mm256_mul_ps(_mm256_maskload_ps(row + i, lanes), factor);
            _mm256_maskstore_ps(row + i, lanes, x);
            // Lanes past the row's end load as zero, so the blend keeps the old value there;
            // otherwise a row of negative scores would get a maximum of 0.
            best = _mm256_blendv_ps(best, _mm256_max_ps(best, x), _mm256_castsi256_ps(lanes));
        }
        __m128 m = _mm_max_ps(_mm256_castps256_ps128(best), _mm256_extractf128_ps(best, 1));
        m = _mm_max_ps(m, _mm_movehl_ps(m, m));
        const float top = _mm_cvtss_f32(_mm_max_ss(m, _mm_movehdup_ps(m)));
        // With the maximum subtracted, no exponent is above zero and the largest term is 1, so
        // large scores can't overflow.
        const __m256 shift = _mm256_set1_ps(top);
        __m256 total[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
        for (int i = 0; i < n; i += 8) {
            const __m256i lanes = firstLanes(n - i);
            const __m256 e = vectorExp(_mm256_sub_ps(_mm256_maskload_ps(row + i, lanes), shift));
            _mm256_maskstore_ps(row + i, lanes, e);
            // Vectors alternate between the totals: i = 0 and 16 go to total[0], i = 8 and 24 to
            // total[1], the low and high halves of a sixteen-lane sum.
            __m256& t = total[(i / 8) % 2];
            // Lanes past the end hold exp(0 - top), not zero, and must stay out of the sum.
            t = _mm256_blendv_ps(t, _mm256_add_ps(t, e), _mm256_castsi256_ps(lanes));
        }
        const __m256 eight = _mm256_add_ps(total[1], total[0]);
        const __m128 four = _mm_add_ps(_mm256_extractf128_ps(eight, 1), _mm256_castps256_ps128(eight));
        const __m128 two = _mm_add_ps(four, _mm_shuffle_ps(four, four, _MM_SHUFFLE(1, 0, 3, 2)));
        max[r] = top;
        sum[r] = _mm_cvtss_f32(two) + _mm_cvtss_f32(_mm_movehdup_ps(two));
    }
}

}  // namespace murvel::kernels::avx2

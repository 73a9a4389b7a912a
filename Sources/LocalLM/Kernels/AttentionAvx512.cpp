#include "LocalLM/Kernels/AttentionKernels.hpp"
#include "LocalLM/Kernels/VectorExpAvx512.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <limits>

namespace murvel::kernels::avx512 {
namespace {

struct Vector {
    using Type = __m512;
    static constexpr int width = 16;
    static Type zero() { return _mm512_setzero_ps(); }
    static Type load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, Type v) { _mm512_storeu_ps(p, v); }
    static Type broadcast(float x) { return _mm512_set1_ps(x); }
    static Type fma(Type a, Type b, Type c) { return _mm512_fmadd_ps(a, b, c); }
    static float sum(Type v) { return _mm512_reduce_add_ps(v); }
};

#include "LocalLM/Kernels/AttentionSimdBody.hpp"

// The sums of sixteen vectors, lane i holding the sum of a[i]: halves, quarters, pairs and lanes are folded
// two vectors at a time, so each fold serves several sums (one reduction per vector costs three times as
// much).
inline __m512 sumsOfSixteen(__m512* a) {
    for (int i = 0; i < 8; ++i)
        a[i] = _mm512_add_ps(_mm512_shuffle_f32x4(a[2 * i], a[2 * i + 1], 0x44),
                             _mm512_shuffle_f32x4(a[2 * i], a[2 * i + 1], 0xee));
    for (int i = 0; i < 4; ++i)
        a[i] = _mm512_add_ps(_mm512_shuffle_f32x4(a[2 * i], a[2 * i + 1], 0x88),
                             _mm512_shuffle_f32x4(a[2 * i], a[2 * i + 1], 0xdd));
    for (int i = 0; i < 2; ++i)
        a[i] = _mm512_add_ps(_mm512_shuffle_ps(a[2 * i], a[2 * i + 1], 0x44),
                             _mm512_shuffle_ps(a[2 * i], a[2 * i + 1], 0xee));
    __m512 s = _mm512_add_ps(_mm512_shuffle_ps(a[0], a[1], 0x88), _mm512_shuffle_ps(a[0], a[1], 0xdd));
    // Lane 4q + m now holds the sum of a[q + 4m].
    const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    return _mm512_permutexvar_ps(order, s);
}

}  // namespace

// Sixteen keys at a time for one query row: their dot products stay in sixteen registers and are summed
// together at the end.
void attentionScores(const float* q, int queries, const float* const* keys, int n, int d, float* scores,
                     const float* const* next) {
    if (d % 16 != 0) return scalar::attentionScores(q, queries, keys, n, d, scores, next);
    if (next)
        for (int i = 0; i < std::min(rowsAhead, n); ++i) prefetchRow(keys[i], d);
    // Groups outer, queries inner: a group's sixteen rows come from memory once and serve every query of
    // the head group from the first-level cache.
    for (int i = 0; i < n; i += 16) {
        const int count = std::min(16, n - i);
        if (next) {
            for (int t = i + rowsAhead; t < std::min(n, i + rowsAhead + 16); ++t) prefetchRow(keys[t], d);
            for (int t = i; t < i + count; ++t) prefetchRow(next[t], d);
        }
        const float* rows[16];
        // A short last group repeats its first key; those lanes are not stored.
        for (int t = 0; t < 16; ++t) rows[t] = keys[i + (t < count ? t : 0)];
        for (int r = 0; r < queries; ++r) {
            const float* qr = q + std::size_t(r) * d;
            __m512 acc[16];
            for (int t = 0; t < 16; ++t) acc[t] = _mm512_setzero_ps();
            for (int j = 0; j < d; j += 16) {
                const __m512 qv = _mm512_loadu_ps(qr + j);
                for (int t = 0; t < 16; ++t) acc[t] = _mm512_fmadd_ps(qv, _mm512_loadu_ps(rows[t] + j), acc[t]);
            }
            _mm512_mask_storeu_ps(scores + std::size_t(r) * n + i, __mmask16((1u << count) - 1u), sumsOfSixteen(acc));
        }
    }
}

void attentionSoftmax(float* scores, int queries, int n, float scale, float softcap, float* max, float* sum) {
    if (softcap > 0) return scalar::attentionSoftmax(scores, queries, n, scale, softcap, max, sum);
    const __m512 factor = _mm512_set1_ps(scale);
    for (int r = 0; r < queries; ++r) {
        float* row = scores + std::size_t(r) * n;
        __m512 best = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
        for (int i = 0; i < n; i += 16) {
            const __mmask16 lanes = n - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - i)) - 1u);
            const __m512 x = _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, row + i), factor);
            _mm512_mask_storeu_ps(row + i, lanes, x);
            best = _mm512_mask_max_ps(best, lanes, best, x);
        }
        const float top = _mm512_reduce_max_ps(best);
        const __m512 shift = _mm512_set1_ps(top);
        __m512 total = _mm512_setzero_ps();
        for (int i = 0; i < n; i += 16) {
            const __mmask16 lanes = n - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - i)) - 1u);
            const __m512 e = vectorExp(_mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, row + i), shift));
            _mm512_mask_storeu_ps(row + i, lanes, e);
            total = _mm512_mask_add_ps(total, lanes, total, e);
        }
        max[r] = top;
        sum[r] = _mm512_reduce_add_ps(total);
    }
}

void attentionValues(const float* weights, int queries, const float* const* values, int n, int d, float* out,
                     const float* const* next, int nextRows) {
    simdAttentionValues<Vector>(weights, queries, values, n, d, out, next, nextRows);
}

}  // namespace murvel::kernels::avx512

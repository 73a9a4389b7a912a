#include "LocalLM/Kernels/AttentionKernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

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
    static float sum(Type v) {
        __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        s = _mm_add_ps(s, _mm_movehl_ps(s, s));
        s = _mm_add_ss(s, _mm_movehdup_ps(s));
        return _mm_cvtss_f32(s);
    }
};

#include "LocalLM/Kernels/AttentionSimdBody.hpp"

}  // namespace

void attentionScores(const float* q, int queries, const float* const* keys, int n, int d, float* scores,
                     const float* const* next) {
    simdAttentionScores<Vector>(q, queries, keys, n, d, scores, next);
}

void attentionValues(const float* weights, int queries, const float* const* values, int n, int d, float* out,
                     const float* const* next, int nextRows) {
    simdAttentionValues<Vector>(weights, queries, values, n, d, out, next, nextRows);
}

}  // namespace murvel::kernels::avx2

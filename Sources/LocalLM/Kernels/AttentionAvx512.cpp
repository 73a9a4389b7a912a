#include "LocalLM/Kernels/AttentionKernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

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

}  // namespace

void attentionScores(const float* q, int queries, const float* const* keys, int n, int d, float* scores) {
    simdAttentionScores<Vector>(q, queries, keys, n, d, scores);
}

void attentionValues(const float* weights, int queries, const float* const* values, int n, int d, float* out) {
    simdAttentionValues<Vector>(weights, queries, values, n, d, out);
}

}  // namespace murvel::kernels::avx512

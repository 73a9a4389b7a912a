// Compiled with its own instruction-set flags; reached only through the kernel table, after the CPU
// has been checked, so nothing here may be called from code built for the baseline.
#include "LocalLM/Kernels/QuantizedKernels.hpp"

#include <immintrin.h>

#include <algorithm>

namespace murvel::kernels {
namespace {

struct Primitive {
    static __m256i dot(__m256i acc, __m256i w, __m256i x) {
        // Codes are 0..15, so pairwise sums of u8*s8 products stay far below the int16 limit.
        return _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(w, x), _mm256_set1_epi16(1)));
    }
};
constexpr int tokenTile = 4;

#include "LocalLM/Kernels/SimdKernelBody.hpp"

float dot(const float* a, const float* b, int n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    }
    for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    float sum = horizontalSum(_mm256_add_ps(s0, s1));
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

void axpy(float alpha, const float* x, float* y, int n) {
    __m256 a = _mm256_set1_ps(alpha);
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(a, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i) y[i] += alpha * x[i];
}

void scores(const float* q, const float* rows, int d, const int* slots, int count, float* out) {
    for (int i = 0; i < count; ++i) out[i] = dot(q, rows + std::size_t(slots[i]) * std::size_t(d), d);
}

void weightedSum(const float* rows, int d, const int* slots, const float* weights, int count, float* out) {
    if (d % 8 != 0 || d > 512) {
        for (int i = 0; i < count; ++i) axpy(weights[i], rows + std::size_t(slots[i]) * std::size_t(d), out, d);
        return;
    }
    // The output stays in registers in slices of 64 while every row is added to it.
    for (int c0 = 0; c0 < d; c0 += 64) {
        const int width = std::min(64, d - c0), vectors = width / 8;
        __m256 acc[8];
        for (int v = 0; v < vectors; ++v) acc[v] = _mm256_loadu_ps(out + c0 + 8 * v);
        for (int i = 0; i < count; ++i) {
            const float* row = rows + std::size_t(slots[i]) * std::size_t(d) + c0;
            const __m256 w = _mm256_set1_ps(weights[i]);
            for (int v = 0; v < vectors; ++v) acc[v] = _mm256_fmadd_ps(w, _mm256_loadu_ps(row + 8 * v), acc[v]);
        }
        for (int v = 0; v < vectors; ++v) _mm256_storeu_ps(out + c0 + 8 * v, acc[v]);
    }
}

}  // namespace

const KernelSet& avx2KernelSet() {
    static const KernelSet set{
        .name = "avx2", .dotInt8 = dotInt8, .dot = dot, .axpy = axpy, .scores = scores, .weightedSum = weightedSum};
    return set;
}

}  // namespace murvel::kernels

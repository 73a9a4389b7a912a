// Compiled with AVX2 flags; reached only after the CPU has been checked. The AVX-512 forms' arithmetic on
// eight lanes: the same bits.
#include "LocalLM/Kernels/GatedActivation.hpp"
#include "LocalLM/Kernels/VectorExpAvx2.hpp"

#include <immintrin.h>

namespace murvel::kernels::avx2 {
namespace {

template <class Exponent>
void sigmoidGate(const float* gate, const float* up, int n, float* out, Exponent exponent) {
    const __m256 one = _mm256_set1_ps(1.0f);
    for (int i = 0; i < n; i += 8) {
        const __m256i lanes = firstLanes(n - i);
        const __m256 g = _mm256_maskload_ps(gate + i, lanes);
        const __m256 u = _mm256_maskload_ps(up + i, lanes);
        const __m256 e = vectorExp(exponent(g));
        _mm256_maskstore_ps(out + i, lanes, _mm256_mul_ps(_mm256_div_ps(g, _mm256_add_ps(one, e)), u));
    }
}

}  // namespace

void siluMultiply(const float* gate, const float* up, int n, float* out) {
    sigmoidGate(gate, up, n, out, [](__m256 g) { return _mm256_sub_ps(_mm256_setzero_ps(), g); });
}

void geluApproxMultiply(const float* gate, const float* up, int n, float* out) {
    sigmoidGate(gate, up, n, out, [](__m256 g) {
        const __m256 cubic = _mm256_mul_ps(_mm256_mul_ps(g, g), _mm256_set1_ps(0.044715f));
        return _mm256_mul_ps(_mm256_fmadd_ps(cubic, g, g), _mm256_set1_ps(-2.0f * 0.7978845608f));
    });
}

}  // namespace murvel::kernels::avx2

// Compiled with AVX-512 flags; reached only after the CPU has been checked.
#include "LocalLM/Kernels/GatedActivation.hpp"
#include "LocalLM/Kernels/VectorExpAvx512.hpp"

#include <immintrin.h>

namespace murvel::kernels::avx512 {
namespace {

// out = gate / (1 + e^(-k(gate))) · up over n elements, the last vector partial.
template <class Exponent>
void sigmoidGate(const float* gate, const float* up, int n, float* out, Exponent exponent) {
    const __m512 one = _mm512_set1_ps(1.0f);
    for (int i = 0; i < n; i += 16) {
        const __mmask16 lanes = n - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - i)) - 1u);
        const __m512 g = _mm512_maskz_loadu_ps(lanes, gate + i);
        const __m512 u = _mm512_maskz_loadu_ps(lanes, up + i);
        const __m512 e = vectorExp(exponent(g));
        _mm512_mask_storeu_ps(out + i, lanes, _mm512_mul_ps(_mm512_div_ps(g, _mm512_add_ps(one, e)), u));
    }
}

}  // namespace

void siluMultiply(const float* gate, const float* up, int n, float* out) {
    sigmoidGate(gate, up, n, out, [](__m512 g) { return _mm512_sub_ps(_mm512_setzero_ps(), g); });
}

void geluApproxMultiply(const float* gate, const float* up, int n, float* out) {
    // -2y with y = √(2/π) (x + 0.044715 x³).
    sigmoidGate(gate, up, n, out, [](__m512 g) {
        const __m512 cubic = _mm512_mul_ps(_mm512_mul_ps(g, g), _mm512_set1_ps(0.044715f));
        return _mm512_mul_ps(_mm512_fmadd_ps(cubic, g, g), _mm512_set1_ps(-2.0f * 0.7978845608f));
    });
}

}  // namespace murvel::kernels::avx512

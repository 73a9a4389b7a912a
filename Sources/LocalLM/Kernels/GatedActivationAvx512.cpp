// Compiled with AVX-512 flags; reached only after the CPU has been checked.
#include "LocalLM/Kernels/GatedActivation.hpp"
#include "LocalLM/Kernels/VectorExpAvx512.hpp"

#include <immintrin.h>

namespace murvel::kernels::avx512 {

void siluMultiply(const float* gate, const float* up, int n, float* out) {
    const __m512 one = _mm512_set1_ps(1.0f);
    for (int i = 0; i < n; i += 16) {
        const __mmask16 lanes = n - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - i)) - 1u);
        const __m512 g = _mm512_maskz_loadu_ps(lanes, gate + i);
        const __m512 u = _mm512_maskz_loadu_ps(lanes, up + i);
        const __m512 e = vectorExp(_mm512_sub_ps(_mm512_setzero_ps(), g));
        _mm512_mask_storeu_ps(out + i, lanes, _mm512_mul_ps(_mm512_div_ps(g, _mm512_add_ps(one, e)), u));
    }
}

}  // namespace murvel::kernels::avx512

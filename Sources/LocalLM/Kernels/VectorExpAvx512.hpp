#pragma once

// The vector exp shared by the AVX-512 kernels; included only by files built with AVX-512 flags.
#include <immintrin.h>

namespace murvel::kernels::avx512 {

// e^x = 2^n · e^r with n = round(x / ln 2) and |r| ≤ ln 2 / 2, r taken off in two parts of ln 2 so that
// it stays exact; a degree-7 Taylor polynomial is then within an ulp, and scalef makes 2^n without
// overflowing the exponent field. The clamp keeps r small for huge |x| (the results are then ∞ or 0
// anyway); max and min return their second operand on NaN, so a NaN passes through.
inline __m512 vectorExp(__m512 x) {
    x = _mm512_min_ps(_mm512_set1_ps(88.8f), _mm512_max_ps(_mm512_set1_ps(-104.0f), x));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    constexpr float taylor[] = {1.0f / 5040, 1.0f / 720, 1.0f / 120, 1.0f / 24, 1.0f / 6, 0.5f, 1.0f, 1.0f};
    __m512 p = _mm512_set1_ps(taylor[0]);
    for (int k = 1; k < 8; ++k) p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(taylor[k]));
    return _mm512_scalef_ps(p, n);
}

}  // namespace murvel::kernels::avx512

#pragma once

// The AVX-512 vector exp (VectorExpAvx512.hpp) on eight lanes, to the bit: the same reduction and
// polynomial, and 2^n applied in two exact halves, so that the one rounding is that of scalef (also
// into the subnormal range). Included only by files built with AVX2 and FMA flags.
#include <immintrin.h>

namespace murvel::kernels::avx2 {

inline __m256 vectorExp(__m256 x) {
    x = _mm256_min_ps(_mm256_set1_ps(88.8f), _mm256_max_ps(_mm256_set1_ps(-104.0f), x));
    const __m256 n =
        _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    constexpr float taylor[] = {1.0f / 5040, 1.0f / 720, 1.0f / 120, 1.0f / 24, 1.0f / 6, 0.5f, 1.0f, 1.0f};
    __m256 p = _mm256_set1_ps(taylor[0]);
    for (int k = 1; k < 8; ++k) p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(taylor[k]));
    // n is within [-150, 128]: each half within [-75, 64] is a normal power of two, and p · 2^a exact.
    const __m256i whole = _mm256_cvtps_epi32(n);
    const __m256i a = _mm256_srai_epi32(whole, 1), b = _mm256_sub_epi32(whole, a);
    auto power = [](__m256i e) { return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(e, _mm256_set1_epi32(127)), 23)); };
    return _mm256_mul_ps(_mm256_mul_ps(p, power(a)), power(b));
}

// Lanes [0, count) of eight, as a mask for maskload and maskstore.
inline __m256i firstLanes(int count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

}  // namespace murvel::kernels::avx2

// Compiled with its own instruction-set flags; reached only through the kernel table, after the CPU
// has been checked, so nothing here may be called from code built for the baseline.
#include "LocalLM/Kernels/QuantizedKernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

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

// As the AVX-512 one: four sets of eight lanes, then the rest one by one.
std::size_t argMax(const float* x, std::size_t n) {
    constexpr int sets = 4;
    if (n < 8 * sets || n > std::size_t(INT32_MAX)) return scalarKernels().argMax(x, n);
    const __m256i step = _mm256_set1_epi32(8 * sets);
    __m256 best[sets], nan = _mm256_setzero_ps();
    __m256i index[sets], bestIndex[sets];
    for (int k = 0; k < sets; ++k) {
        best[k] = _mm256_loadu_ps(x + 8 * k);
        index[k] = bestIndex[k] = _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(8 * k));
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(best[k], best[k], _CMP_UNORD_Q));
    }
    std::size_t i = 8 * sets;
    for (; i + 8 * sets <= n; i += 8 * sets)
        for (int k = 0; k < sets; ++k) {
            const __m256 v = _mm256_loadu_ps(x + i + 8 * k);
            index[k] = _mm256_add_epi32(index[k], step);
            const __m256 larger = _mm256_cmp_ps(v, best[k], _CMP_GT_OQ);
            best[k] = _mm256_blendv_ps(best[k], v, larger);
            bestIndex[k] = _mm256_castps_si256(
                _mm256_blendv_ps(_mm256_castsi256_ps(bestIndex[k]), _mm256_castsi256_ps(index[k]), larger));
            nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        }
    if (_mm256_movemask_ps(nan)) return scalarKernels().argMax(x, n);
    float top = 0;
    std::size_t found = SIZE_MAX;
    for (int k = 0; k < sets; ++k) {
        alignas(32) float lanes[8];
        alignas(32) std::int32_t indexes[8];
        _mm256_store_ps(lanes, best[k]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(indexes), bestIndex[k]);
        for (int l = 0; l < 8; ++l)
            if (found == SIZE_MAX || lanes[l] > top || (lanes[l] == top && std::size_t(indexes[l]) < found)) {
                top = lanes[l];
                found = std::size_t(indexes[l]);
            }
    }
    // The rest come after every lane's elements.
    for (; i < n; ++i) {
        if (std::isnan(x[i])) return scalarKernels().argMax(x, n);
        if (x[i] > top) {
            top = x[i];
            found = i;
        }
    }
    return found;
}

}  // namespace

const KernelSet& avx2KernelSet() {
    static const KernelSet set{.name = "avx2", .dotInt8 = dotInt8, .argMax = argMax};
    return set;
}

}  // namespace murvel::kernels

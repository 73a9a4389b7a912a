// Compiled with its own instruction-set flags; reached only through the kernel table, after the CPU
// has been checked, so nothing here may be called from code built for the baseline.
#include "LocalLM/Kernels/QuantizedKernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Without VNNI a pair of products is summed in 16 bits: codes are 0..15 and activations within ±128, so
// even eight pairs (the most one lane ever adds up, in `total` or in one sum) stay below the int16 limit
// and the sums are exact.
struct Products {
    static __m256i zero() { return _mm256_setzero_si256(); }
    static __m256i add(__m256i sum, __m256i codes, __m256i x) {
        return _mm256_add_epi16(sum, _mm256_maddubs_epi16(codes, x));
    }
    static __m256i widen(__m256i a) { return _mm256_madd_epi16(a, _mm256_set1_epi16(1)); }
    static __m256i total(__m256i a, __m256i b) { return widen(_mm256_add_epi16(a, b)); }
};

#include "LocalLM/Kernels/BlockedAvx2Body.hpp"

// The even elements of a and b (eight each, in order), then their odd ones.
inline void evensAndOdds(__m256 a, __m256 b, __m256& evens, __m256& odds) {
    const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256 pa = _mm256_permutevar8x32_ps(a, split), pb = _mm256_permutevar8x32_ps(b, split);
    evens = _mm256_permute2f128_ps(pa, pb, 0x20);
    odds = _mm256_permute2f128_ps(pa, pb, 0x31);
}

// Sixteen int32 (two vectors, in order) as sixteen bytes; they are within the int8 range.
inline void storeBytes(std::int8_t* to, __m256i a, __m256i b) {
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xd8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                     _mm_packs_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
}

inline float largest(__m256 v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    return _mm_cvtss_f32(_mm_max_ss(m, _mm_movehdup_ps(m)));
}

// The scalar quantiser's arithmetic, 64 elements at a time: the same units, codes and residuals to the bit.
// The group sums are added as the AVX-512 quantiser adds them (sixteen lanes, folded in halves), so both
// sets give the same sums.
void quantize(const float* x, int tokens, int cols, int groupSize, std::int8_t* values, std::int8_t* residuals,
              float* scales, float* sums, float* laneScales) {
    if (cols % 64 != 0 || groupSize % 64 != 0) {
        scalarKernels().quantize(x, tokens, cols, groupSize, values, residuals, scales, sums, laneScales);
        return;
    }
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const int groups = cols / groupSize, blocks = cols / activationBlock;
    for (int t = 0; t < tokens; ++t) {
        const float* row = x + std::size_t(t) * cols;
        std::int8_t* v = values + std::size_t(t) * cols;
        std::int8_t* r = residuals + std::size_t(t) * cols;
        float* sc = scales + std::size_t(t) * blocks;
        for (int c = 0; c < cols; c += 64) {
            __m256 z[8];
            for (int i = 0; i < 8; ++i) z[i] = _mm256_loadu_ps(row + c + 8 * i);
            float inverse[2];
            for (int half = 0; half < 2; ++half) {
                const __m256 m = _mm256_max_ps(_mm256_max_ps(_mm256_and_ps(z[4 * half], magnitude),
                                                             _mm256_and_ps(z[4 * half + 1], magnitude)),
                                               _mm256_max_ps(_mm256_and_ps(z[4 * half + 2], magnitude),
                                                             _mm256_and_ps(z[4 * half + 3], magnitude)));
                const float step = largest(m) / 127.0f;
                inverse[half] = step > 0 ? 1.0f / step : 0.0f;
                sc[c / activationBlock + half] = step / float(1 << residualShift);
            }
            // Stored order: the even elements of both halves, then the odd ones.
            __m256 parts[8];
            for (int i = 0; i < 4; ++i) evensAndOdds(z[2 * i], z[2 * i + 1], parts[i], parts[4 + i]);
            for (int i = 0; i < 8; i += 2) {
                const __m256 unit = _mm256_set1_ps(inverse[(i / 2) % 2]);
                __m256i high[2], rest[2];
                for (int j = 0; j < 2; ++j) {
                    const __m256 scaled = _mm256_mul_ps(parts[i + j], unit);
                    const __m256 rounded = _mm256_round_ps(scaled, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
                    high[j] = _mm256_cvtps_epi32(rounded);
                    rest[j] = _mm256_cvtps_epi32(
                        _mm256_mul_ps(_mm256_sub_ps(scaled, rounded), _mm256_set1_ps(float(1 << residualShift))));
                }
                storeBytes(v + c + 8 * i, high[0], high[1]);
                storeBytes(r + c + 8 * i, rest[0], rest[1]);
            }
        }
        for (int g = 0; g < groups; ++g) {
            __m256 lowLanes = _mm256_setzero_ps(), highLanes = _mm256_setzero_ps();
            for (int j = 0; j < groupSize; j += 16) {
                lowLanes = _mm256_add_ps(lowLanes, _mm256_loadu_ps(row + g * groupSize + j));
                highLanes = _mm256_add_ps(highLanes, _mm256_loadu_ps(row + g * groupSize + j + 8));
            }
            const __m256 eight = _mm256_add_ps(highLanes, lowLanes);
            const __m128 four = _mm_add_ps(_mm256_extractf128_ps(eight, 1), _mm256_castps256_ps128(eight));
            const __m128 two = _mm_add_ps(four, _mm_shuffle_ps(four, four, _MM_SHUFFLE(1, 0, 3, 2)));
            sums[std::size_t(t) * groups + std::size_t(g)] = _mm_cvtss_f32(two) + _mm_cvtss_f32(_mm_movehdup_ps(two));
        }
        if (laneScales) fillLaneScales(sc, t, cols, laneScales);
    }
}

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
    static const KernelSet set{
        .name = "avx2", .quantize = quantize, .dotInt8 = dotInt8, .dotBlocked = dotBlocked, .argMax = argMax};
    return set;
}

}  // namespace murvel::kernels

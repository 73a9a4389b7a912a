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

}  // namespace

const KernelSet& avx2KernelSet() {
    static const KernelSet set{.name = "avx2", .dotInt8 = dotInt8};
    return set;
}

}  // namespace murvel::kernels

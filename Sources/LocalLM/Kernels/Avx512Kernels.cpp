// Compiled with its own instruction-set flags; reached only through the kernel table, after the CPU
// has been checked, so nothing here may be called from code built for the baseline.
#include "LocalLM/Kernels/QuantizedKernels.hpp"

#include <immintrin.h>

namespace murvel::kernels {
namespace {

struct Primitive {
    static __m256i dot(__m256i acc, __m256i w, __m256i x) { return _mm256_dpbusd_epi32(acc, w, x); }
};
// Thirty-two vector registers leave room for eight tokens per unpacked group.
constexpr int tokenTile = 8;

#include "LocalLM/Kernels/SimdKernelBody.hpp"

}  // namespace

const KernelSet& avx512KernelSet() {
    static const KernelSet set{.name = "avx512vnni", .dotInt8 = dotInt8};
    return set;
}

}  // namespace murvel::kernels

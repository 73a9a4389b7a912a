// Compiled with AVX2 and AVX-VNNI flags (processors without AVX-512 that have VPDPBUSD on 256-bit vectors);
// reached only through the kernel table, after the CPU has been checked.
#include "LocalLM/Kernels/QuantizedKernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace murvel::kernels {
namespace {

struct Primitive {
    static __m256i dot(__m256i acc, __m256i w, __m256i x) { return _mm256_dpbusd_avx_epi32(acc, w, x); }
};
constexpr int tokenTile = 4;

#include "LocalLM/Kernels/SimdKernelBody.hpp"

struct Products {
    static __m256i zero() { return _mm256_setzero_si256(); }
    static __m256i add(__m256i sum, __m256i codes, __m256i x) { return _mm256_dpbusd_avx_epi32(sum, codes, x); }
    static __m256i widen(__m256i a) { return a; }
    static __m256i total(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
};

#include "LocalLM/Kernels/BlockedAvx2Body.hpp"

}  // namespace

const KernelSet& avxVnniKernelSet() {
    static const KernelSet set{.name = "avxvnni", .dotInt8 = dotInt8, .dotBlocked = dotBlocked};
    return set;
}

}  // namespace murvel::kernels

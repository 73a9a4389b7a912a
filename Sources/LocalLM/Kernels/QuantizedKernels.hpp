#pragma once

// Kernels for affine group-quantised matrices (w = scale * q + bias per group of `groupSize`
// along a row). Every kernel has a portable scalar form; the AVX2 and AVX-512 forms live in files
// of their own, compiled with their own flags, and are chosen once by CPU features.

#include <cstddef>
#include <cstdint>

namespace murvel::kernels {

struct QuantizedWeights {
    const std::uint8_t* packed = nullptr; // rows * rowBytes, possibly unaligned
    std::size_t rowBytes = 0;
    const float* scales = nullptr; // rows * (cols / groupSize)
    const float* biases = nullptr;
    int rows = 0;
    int cols = 0;
    int groupSize = 64;
    int bits = 4;
};

// Activations quantised to 8 bits in blocks of 32: x ≈ scale * value (small blocks keep one outlier
// from flattening its neighbours). `sums` holds the float sum of each weight group's original
// values, which the affine bias term needs. Within each block of 64 (32 for
// 32-element groups) the values are stored even elements first, then odd, matching how two 4-bit
// codes share a byte.
struct Int8Activations {
    const std::int8_t* values = nullptr; // tokens * cols
    const float* scales = nullptr;       // tokens * cols / 32
    const float* sums = nullptr;         // tokens * cols / groupSize
    int tokens = 0;
    int cols = 0;
    int groupSize = 64;
    // Optional: per block of 64, the scales of its two halves each repeated four times, ready for
    // the eight lanes of a vector kernel (tokens * cols / 8).
    const float* laneScales = nullptr;
};

// out[t * outStride + r] = Σ_j x[t][j] * w[r][j] for rows [rowBegin, rowEnd).
using DotInt8 = void (*)(const QuantizedWeights& w, const Int8Activations& x, int rowBegin, int rowEnd, float* out,
                         std::size_t outStride);
using DotFloat = void (*)(const QuantizedWeights& w, const float* x, int tokens, int rowBegin, int rowEnd, float* out,
                          std::size_t outStride);
using Dot = float (*)(const float* a, const float* b, int n);
// y += alpha * x
using Axpy = void (*)(float alpha, const float* x, float* y, int n);
// laneScales may be null; when given, cols must be a multiple of 64.
using QuantizeActivations = void (*)(const float* x, int tokens, int cols, int groupSize, std::int8_t* values,
                                     float* scales, float* sums, float* laneScales);

constexpr int activationBlock = 32;

struct KernelSet {
    const char* name;
    QuantizeActivations quantize;
    DotInt8 dotInt8;   // any bits and group size
    DotFloat dotFloat; // reference path
    Dot dot;           // attention scores
    Axpy axpy;         // attention-weighted values
};

// Position of element j of a group inside the stored activation block (see Int8Activations).
static inline int storedIndex(int j, int groupSize) {
    int block = groupSize % 64 == 0 ? 64 : 32;
    int base = j / block * block, k = j % block;
    return base + (k % 2 == 0 ? k / 2 : block / 2 + k / 2);
}

static inline std::uint32_t code(const std::uint8_t* row, int j, int bits) {
    std::size_t bit = std::size_t(j) * std::size_t(bits);
    std::uint32_t window = row[bit / 8];
    if ((bit % 8) + std::size_t(bits) > 8) window |= std::uint32_t(row[bit / 8 + 1]) << 8;
    return (window >> (bit % 8)) & ((1u << bits) - 1u);
}

const KernelSet& scalarKernels();
// Null when the build or the CPU lacks the instruction set.
const KernelSet* avx2Kernels();
const KernelSet* avx512Kernels();
// The fastest set this CPU runs, picked once.
const KernelSet& bestKernels();
// Whether the SIMD int8 kernels take a matrix of this shape (else the scalar one runs).
static inline bool simdTakes(const QuantizedWeights& w) { return w.bits == 4 && w.groupSize % 64 == 0; }

} // namespace murvel::kernels

#pragma once

// Kernels for affine group-quantised matrices (w = scale * q + bias per group of `groupSize`
// along a row). Every kernel has a portable scalar form; the AVX2 and AVX-512 forms live in files
// of their own, compiled with their own flags, and are chosen once by CPU features.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace murvel::kernels {

struct QuantizedWeights {
    const std::uint8_t* packed = nullptr;  // rows * rowBytes, possibly unaligned
    std::size_t rowBytes = 0;
    const float* scales = nullptr;  // rows * (cols / groupSize)
    const float* biases = nullptr;
    int rows = 0;
    int cols = 0;
    int groupSize = 64;
    int bits = 4;
};

// Activations as two 8-bit planes per block of 32: x ≈ scale * (128 * value + residual), where
// `residual` (within ±64) quantises what the first plane's rounding left. One plane alone loses
// about 1/254 of a block's range per element, which a deep network amplifies into visibly different
// logits; the second plane brings that to 1/32512 at the price of a second integer product over the
// same unpacked weights. `sums` holds the float sum of each weight group's original values, which
// the affine bias term needs. Within each block of 64 (32 for 32-element groups) both planes store
// even elements first, then odd, matching how two 4-bit codes share a byte.
struct Int8Activations {
    const std::int8_t* values = nullptr;     // tokens * cols
    const std::int8_t* residuals = nullptr;  // tokens * cols
    const float* scales = nullptr;           // tokens * cols / 32
    const float* sums = nullptr;             // tokens * cols / groupSize
    int tokens = 0;
    int cols = 0;
    int groupSize = 64;
    // Optional: per block of 64, the scales of its two halves each repeated four times, ready for
    // the eight lanes of a vector kernel (tokens * cols / 8).
    const float* laneScales = nullptr;
};

// 4-bit weights repacked at load so that 16 output rows stream as one block: per group, the 16 rows'
// scales, then their biases (both in the file's 16-bit format, widened in the kernel), then for each
// 64 columns eight vectors of 64 bytes. Byte 4 * r + i of vector p holds row r's packed byte 4 * p + i,
// whose two codes pair with the stored activations 4 * p + i and 32 + 4 * p + i (see Int8Activations),
// so one 32-bit activation broadcast serves all 16 rows.
constexpr int blockRows = 16;
struct BlockedWeights {
    const std::uint8_t* data = nullptr;  // 64-byte aligned
    int rows = 0;                        // a multiple of blockRows
    int cols = 0;                        // a multiple of groupSize
    int groupSize = 64;                  // a multiple of 64
    bool bfloat16Scales = false;         // else IEEE half

    std::size_t groupBytes() const { return 2 * blockRows * 2 + std::size_t(groupSize) / 2 * blockRows; }
    std::size_t blockBytes() const { return std::size_t(cols / groupSize) * groupBytes(); }
    std::size_t bytes() const { return std::size_t(rows / blockRows) * blockBytes(); }
};
// Whether a matrix of this shape can be blocked.
static inline bool blockable(const QuantizedWeights& w) {
    return w.bits == 4 && w.groupSize % 64 == 0 && w.rows % blockRows == 0 && w.rows > 0;
}
// Writes row blocks [blockBegin, blockEnd) of `out` from the file's packed codes and 16-bit scales and
// biases (little-endian, possibly unaligned, rows * groups each).
void repackBlocks(const QuantizedWeights& w, const std::uint8_t* scales16, const std::uint8_t* biases16,
                  const BlockedWeights& out, int blockBegin, int blockEnd);
// Row `row` of a blocked matrix as floats (embedding lookups).
void dequantizeBlockedRow(const BlockedWeights& w, int row, float* out);

// The weight of the first plane against the second.
constexpr int residualShift = 7;

// out[t * outStride + r] = Σ_j x[t][j] * w[r][j] for rows [rowBegin, rowEnd).
using DotInt8 = void (*)(const QuantizedWeights& w, const Int8Activations& x, int rowBegin, int rowEnd, float* out,
                         std::size_t outStride);
using DotFloat = void (*)(const QuantizedWeights& w, const float* x, int tokens, int rowBegin, int rowEnd, float* out,
                          std::size_t outStride);
// Like DotInt8 over whole row blocks [blockBegin, blockEnd).
using DotBlocked = void (*)(const BlockedWeights& w, const Int8Activations& x, int blockBegin, int blockEnd, float* out,
                            std::size_t outStride);
// Attention of `queries` query rows (one group of heads, [queries][d]) against the `n` cached rows
// keys[i] (d floats each): scores[r * n + i] = q[r] · keys[i]. `next`, when given, names the n rows read
// after these (the values) for a cache that is cold in the caches: a kernel may ask for them, and for
// its keys, ahead of use, so that their reads overlap its arithmetic. Null: the rows are at hand.
using AttentionScores = void (*)(const float* q, int queries, const float* const* keys, int n, int d, float* scores,
                                 const float* const* next);
// out[r][j] += Σ_i weights[r * n + i] * values[i][j], added in the order of the rows. `next`, when
// given, names `nextRows` rows of d floats that are read after this call and not yet in the caches (the
// keys of the block that comes next on this thread): a kernel may ask for them bit by bit while it works,
// so that their reads overlap its arithmetic instead of the next call's. It changes no result.
using AttentionValues = void (*)(const float* weights, int queries, const float* const* values, int n, int d,
                                 float* out, const float* const* next, int nextRows);
// Per row r of scores [queries][n]: x = score · scale (then softcap · tanh(x / softcap) when softcap > 0),
// max[r] = the largest x, each score becomes exp(x - max[r]), sum[r] = their sum.
using AttentionSoftmax = void (*)(float* scores, int queries, int n, float scale, float softcap, float* max,
                                  float* sum);
// The index of the first largest of x[0, n) (n > 0), as a loop that moves on only to a strictly larger
// element finds it: a NaN is never larger, and a NaN first element stays.
using ArgMax = std::size_t (*)(const float* x, std::size_t n);
// laneScales may be null; when given, cols must be a multiple of 64.
using QuantizeActivations = void (*)(const float* x, int tokens, int cols, int groupSize, std::int8_t* values,
                                     std::int8_t* residuals, float* scales, float* sums, float* laneScales);

constexpr int activationBlock = 32;

struct KernelSet {
    // An instruction-set file names only what it has; the dispatcher fills the rest from a narrower set.
    const char* name = nullptr;
    QuantizeActivations quantize = nullptr;
    DotInt8 dotInt8 = nullptr;        // any bits and group size
    DotBlocked dotBlocked = nullptr;  // only where the set has one; null: weights stay unblocked
    DotFloat dotFloat = nullptr;      // reference path
    AttentionScores attentionScores = nullptr;
    AttentionValues attentionValues = nullptr;
    AttentionSoftmax attentionSoftmax = nullptr;
    ArgMax argMax = nullptr;
};

// Decode reads each weight once, straight from memory: the blocked kernels ask for each group's lines this
// far ahead, as the hardware's prefetcher alone left 8 threads short of the streaming rate. So does a pass
// over a few tokens (guessed tokens checked at once), whose tokens all fit one tile.
constexpr std::size_t blockedReadAhead = 4096;
// The first stretch of blocks [blockBegin, blockEnd), asked for at once (small products and the pieces
// threads take from others' runs are a few blocks).
static inline void askForFront(const BlockedWeights& w, int blockBegin, int blockEnd) {
    const std::uint8_t* from = w.data + std::size_t(blockBegin) * w.blockBytes();
    const std::size_t bytes = std::size_t(blockEnd - blockBegin) * w.blockBytes();
    for (std::size_t line = 0; line < blockedReadAhead && line < bytes; line += 64) __builtin_prefetch(from + line, 0, 3);
}
// Tokens go in runs whose activations stay in the core's own cache while every block passes over them (the
// blocks' codes are what is read again, from the shared cache): a multiple of the kernel's tile.
static inline int tokenRun(int cols, int tile) {
    constexpr std::size_t runBytes = std::size_t(384) << 10;
    return std::max(tile, int(runBytes / (2 * std::size_t(cols))) / tile * tile);
}
// The optional lane scales of one token's quantised row (see Int8Activations), from its block scales.
static inline void fillLaneScales(const float* blockScales, int token, int cols, float* laneScales) {
    const int blocks = cols / activationBlock;
    for (int blk = 0; blk + 1 < blocks; blk += 2)
        for (int lane = 0; lane < 8; ++lane)
            laneScales[(std::size_t(token) * cols / 64 + std::size_t(blk / 2)) * 8 + std::size_t(lane)] =
                blockScales[blk + lane / 4];
}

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
// AVX2 with VPDPBUSD on 256-bit vectors (AVX-VNNI), as processors without AVX-512 have it.
const KernelSet* avxVnniKernels();
const KernelSet* avx512Kernels();
// The fastest set this CPU runs, picked once.
const KernelSet& bestKernels();
// Whether the SIMD int8 kernels take a matrix of this shape (else the scalar one runs).
static inline bool simdTakes(const QuantizedWeights& w) {
    return w.bits == 4 && w.groupSize % 64 == 0;
}

}  // namespace murvel::kernels

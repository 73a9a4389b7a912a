#pragma once

#include "LocalLM/Kernels/GatedActivation.hpp"
#include "LocalLM/Kernels/QuantizedKernels.hpp"
#include "LocalLM/LanguageModel.hpp"
#include "LocalLM/Memory.hpp"
#include "LocalLM/ModelConfig.hpp"
#include "LocalLM/Safetensors.hpp"
#include "LocalLM/ThreadPool.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace murvel {

// A quantised [rows, cols] matrix (linear layer or embedding). Where the CPU has a blocked kernel, the
// codes and 16-bit scales are repacked at load into row blocks the fast path streams, and the file's
// pages are handed back; the per-row layout of the file (codes mapped, scales widened to float32) is
// then built only when the reference path first asks for it. Elsewhere that per-row layout is built at
// load and is what every path reads.
class QuantizedLinear {
public:
    QuantizedLinear() = default;
    // Reads <path>.weight/.scales/.biases (and <path>.bias when `withBias`); checks the shapes
    // against rows x cols, inferring bits and group size from them when the config disagrees.
    static QuantizedLinear load(const WeightStore& weights, const std::string& path, const ModelConfig& config,
                                int rows, int cols, bool withBias);

    int rows() const { return view_.rows; }
    int cols() const { return view_.cols; }
    int groupSize() const { return view_.groupSize; }
    // The per-row layout (reference path, unblocked kernels); built on first use for a blocked matrix.
    kernels::QuantizedWeights view() const;
    // Null data when the matrix is not blocked.
    const kernels::BlockedWeights& blocked() const { return blocked_; }
    const std::vector<float>& bias() const { return bias_; }
    void dequantizeRow(int row, float* out) const;
    // Bytes one product reads: codes, scales, biases and the bias vector.
    std::uint64_t bytesRead() const;
    // Bytes held outside the engine's allocator (the bias vector; scales live in a Buffer).
    std::uint64_t heapBytes() const { return bias_.capacity() * sizeof(float); }

private:
    struct FloatScales;
    kernels::QuantizedWeights view_;  // scales and biases come from floatScales_
    std::shared_ptr<FloatScales> floatScales_;
    kernels::BlockedWeights blocked_;
    std::shared_ptr<const void> blockedStorage_;  // the arena or a cache file's mapping
    std::vector<float> bias_;
};

// Reusable buffers for one product's quantised activations.
struct ActivationBuffers {
    CountedVector<std::int8_t> values;
    CountedVector<std::int8_t> residuals;
    CountedVector<float> scales;
    CountedVector<float> sums;
    CountedVector<float> laneScales;
    // Per group of the quantised row, the pieces of it still being computed (a product's output
    // quantised by whichever thread completes each group).
    CountedVector<int> groupsPending;
};

// Bytes held by float vectors (norm weights, workspaces), for the engine's memory figures.
template <class... Vectors>
std::uint64_t floatBytes(const Vectors&... vectors) {
    return ((std::uint64_t(vectors.capacity()) * sizeof(float)) + ... + 0);
}

// outs[m][t * rows_m + r] = x[t] · W_m[r] (+ bias) for every matrix m that reads the same input x
// ([tokens, cols]); the activations are quantised once and all rows run as one parallel job.
// `next`: the matrices of the next product, whose weights threads that finish early load ahead;
// `nextAfter`: those of the product after it, loaded the same way once `next` is. `readFirst`: other memory
// the next jobs read, loaded before `next` (as ThreadPool::parallelFor's readNext).
void matmul(std::span<const QuantizedLinear* const> matrices, const float* x, int tokens, std::span<float* const> outs,
            ComputePrecision precision, ActivationBuffers& buffers, std::span<const QuantizedLinear* const> next = {},
            std::span<const QuantizedLinear* const> nextAfter = {}, std::span<const MemoryRange> readFirst = {});

inline void matmul(const QuantizedLinear& matrix, const float* x, int tokens, float* out, ComputePrecision precision,
                   ActivationBuffers& buffers, std::span<const QuantizedLinear* const> next = {},
                   std::span<const QuantizedLinear* const> nextAfter = {}) {
    const QuantizedLinear* m[] = {&matrix};
    float* o[] = {out};
    matmul(m, x, tokens, o, precision, buffers, next, nextAfter);
}

// A gated feed-forward block: out = down · activation(gate · x, up · x).
struct FeedForward {
    const QuantizedLinear* gate = nullptr;
    const QuantizedLinear* up = nullptr;
    const QuantizedLinear* down = nullptr;
    kernels::GatedActivation activation = nullptr;
};

// `gateOut` and `upOut` ([tokens, gate rows]) are its workspace (gateOut ends as the activation),
// `hidden` the buffers of the down product's quantised input; `next` as for matmul. The same bits as
// the two matmul calls with the activation between them.
void gatedFeedForward(const FeedForward& block, const float* x, int tokens, float* gateOut, float* upOut, float* out,
                      ComputePrecision precision, ActivationBuffers& buffers, ActivationBuffers& hidden,
                      std::span<const QuantizedLinear* const> next = {});

// A 1-D float tensor (norm weights, biases), checked for its length.
std::vector<float> loadVector(const WeightStore& weights, const std::string& name, int length);

}  // namespace murvel

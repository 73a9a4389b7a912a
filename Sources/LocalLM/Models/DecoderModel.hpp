#pragma once

#include "LocalLM/LanguageModel.hpp"
#include "LocalLM/Models/LayerStep.hpp"
#include "LocalLM/Models/QuantizedLinear.hpp"

#include <string>
#include <vector>

namespace murvel {

// The dimensions and switches that tell the Llama-like decoders apart (qwen2, qwen3, llama, smollm3).
struct DecoderShape {
    int hidden = 0;
    int layers = 0;
    int intermediate = 0;
    int heads = 0;
    int kvHeads = 0;
    int headDim = 0;
    int vocabulary = 0;
    float normEps = 1e-6f;
    double ropeTheta = 1e6;
    bool qkvBias = false;
    bool qkNorm = false;
    bool tiedEmbedding = true;
    // Layers that skip rotary embedding (empty: all rotate).
    std::vector<bool> noRope;
    std::string prefix = "model.";
};

// Embedding, pre-norm attention and SwiGLU blocks with residuals, final norm, output head.
class DecoderModel final : public LanguageModel {
public:
    DecoderModel(ModelConfig config, DecoderShape shape, WeightStore weights, ComputePrecision precision);

    const ModelConfig& config() const override { return config_; }
    int vocabularySize() const override { return shape_.vocabulary; }
    int layerCount() const override { return shape_.layers; }
    KVCacheList newCache() const override;
    void forward(std::span<const std::int32_t> tokens, KVCacheList& cache, std::span<float> logits) override;
    using LanguageModel::forward;
    void forwardAll(std::span<const std::int32_t> tokens, KVCacheList& cache, std::span<float> logits) override;
    bool forwardsAllInOnePass() const override { return true; }
    void setPrecision(ComputePrecision precision) override { precision_ = precision; }
    ComputePrecision precision() const override { return precision_; }
    std::uint64_t weightBytesPerToken() const override;
    std::uint64_t weightBytes() const override { return weights_.totalBytes(); }

private:
    struct Layer : layers::LayerProducts {
        std::vector<float> inputNorm, postAttentionNorm, qNorm, kNorm;
    };
    void reserve(int tokens);
    // The layers over the tokens, then the head over the last position or, with `allPositions`, every one.
    void run(std::span<const std::int32_t> tokens, KVCacheList& cache, std::span<float> logits, bool allPositions);
    // Counts the vectors this model holds (norms, biases, workspaces) in the engine's memory.
    void countHeapMemory();

    ModelConfig config_;
    DecoderShape shape_;
    WeightStore weights_;
    ComputePrecision precision_;
    QuantizedLinear embedding_, head_;
    std::vector<Layer> layers_;
    std::vector<float> finalNorm_;
    std::vector<float> frequencies_;
    layers::LayerWorkspace work_;
    ExternalMemoryLease heapLease_;
};

// The shape of a qwen2 config (and the keys shared by its relatives).
DecoderShape qwen2Shape(const ModelConfig& config);

}  // namespace murvel

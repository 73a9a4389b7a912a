#pragma once

#include "LocalLM/LanguageModel.hpp"
#include "LocalLM/Models/LayerStep.hpp"
#include "LocalLM/Models/QuantizedLinear.hpp"

#include <optional>
#include <string>
#include <vector>

namespace murvel {

// One decoder layer of the gemma families: its attention kind and dimensions, its rotary
// embedding and where its keys and values live.
struct GemmaLayerShape {
    bool sliding = false;
    int headDim = 0;
    int kvHeads = 0;
    int intermediate = 0;
    // Inverse frequency of each rotate-half pair (k, k + size()); 0 leaves a pair unrotated.
    std::vector<float> ropeFrequencies;
    float ropePositionScale = 1.0f;
    float attentionScale = 1.0f;
    // The layer whose cache holds this layer's keys and values (itself unless it shares).
    int kvSource = 0;
};

// The text model of gemma3 and gemma4 as one parametrised decoder.
struct GemmaShape {
    int hidden = 0;
    int heads = 0;
    int vocabulary = 0;
    float normEps = 1e-6f;
    // 1 for the gemma3 "(1 + w)" norms, 0 for standard ones.
    float normOffset = 0.0f;
    float embeddingScale = 1.0f;
    int slidingWindow = 0;
    bool valueNorm = false;    // weightless RMS norm on the values
    bool layerScalar = false;  // learned per-layer output scale
    float finalLogitSoftcap = 0.0f;
    // Per-layer embeddings: width per layer (0: none) and rows of their table.
    int perLayerWidth = 0;
    int perLayerVocabulary = 0;
    bool tiedEmbedding = true;
    std::vector<GemmaLayerShape> layers;
    // Tensor-name prefix of the text model ("model.", "language_model.model.", …).
    std::string prefix = "model.";
    // Name of an untied output head when the files hold one.
    std::string headName = "lm_head";
};

// Layers own caches in order; a sharing layer reads its source's cache, so the cache list holds one
// entry per layer that owns keys and values. Sliding layers get a rotating cache of the window and
// mask by the window themselves, so a caller may give them a larger cache.
class GemmaDecoder final : public LanguageModel {
public:
    GemmaDecoder(ModelConfig config, GemmaShape shape, WeightStore weights, ComputePrecision precision);

    const ModelConfig& config() const override { return config_; }
    int vocabularySize() const override { return shape_.vocabulary; }
    // Layers that keep keys and values, one cache entry each; sharing layers have none.
    int layerCount() const override { return cacheLayerCount(); }
    KVCacheList newCache() const override;
    void forward(std::span<const std::int32_t> tokens, KVCacheList& cache, std::span<float> logits) override;
    using LanguageModel::forward;
    void setPrecision(ComputePrecision precision) override { precision_ = precision; }
    ComputePrecision precision() const override { return precision_; }
    std::uint64_t weightBytesPerToken() const override;
    std::uint64_t weightBytes() const override { return textBytes_; }

    const GemmaShape& shape() const { return shape_; }
    // Entries newCache() makes: the layers that own keys and values.
    int cacheLayerCount() const { return int(cacheSlot_.size()) - sharedLayers_; }

private:
    struct Layer : layers::LayerProducts {
        std::vector<float> inputNorm, postAttentionNorm, preFeedForwardNorm, postFeedForwardNorm, qNorm, kNorm;
        std::vector<float> perLayerInputNorm;
        QuantizedLinear perLayerGate, perLayerProjection;
        float scalar = 1.0f;
    };
    void reserve(int tokens);
    // Counts the vectors this model holds (norms, workspaces) in the engine's memory.
    void countHeapMemory();
    void computePerLayerInputs(std::span<const std::int32_t> tokens);
    // The products a layer starts with (what the one before it names to load ahead), in `into`.
    std::span<const QuantizedLinear* const> firstProducts(std::size_t layer, const QuantizedLinear* (&into)[3]) const;

    ModelConfig config_;
    GemmaShape shape_;
    WeightStore weights_;
    ComputePrecision precision_;
    QuantizedLinear embedding_, head_, perLayerEmbedding_, perLayerModelProjection_;
    std::vector<float> finalNorm_, perLayerProjectionNorm_;
    std::vector<Layer> layers_;
    // Index into the cache list of each layer's key/value source.
    std::vector<int> cacheSlot_;
    int sharedLayers_ = 0;
    std::uint64_t textBytes_ = 0;
    layers::LayerWorkspace work_;
    // The per-layer inputs of every layer ([tokens][layers][width]) and the gate of one.
    std::vector<float> perLayer_, perLayerGate_;
    ExternalMemoryLease heapLease_;
};

namespace gemma {

// The text part of a config: `text_config` of a multimodal wrapper (with the wrapper's vocabulary
// size when the text part has none), else the config itself.
ModelConfig textConfig(const ModelConfig& config);
// Finds the text model's tensor prefix among the layouts converters write; throws ModelFormatError
// when the files hold no text model.
std::string textPrefix(const WeightStore& weights);
// Inverse frequencies over `rotated` of `headDim` dimensions (exponent over `exponentWidth`),
// widened with zeros to headDim/2 pairs; `periodFactor` divides them.
std::vector<float> ropeFrequencies(int headDim, int rotated, int exponentWidth, double base, double periodFactor = 1.0);
// The untied output head's name beside a text prefix.
std::string headNameFor(const std::string& prefix);
// Which layers use sliding attention: `layer_types`, else every layer but each pattern-th.
std::vector<bool> slidingLayers(const ModelConfig& text, int layers, int defaultPattern);
// A softcapping value that may be absent or null (none: 0).
float optionalCap(const ModelConfig& text, const std::string& key);

}  // namespace gemma

}  // namespace murvel

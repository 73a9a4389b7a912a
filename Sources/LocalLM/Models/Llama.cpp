/*
 * Turns a llama-style configuration into a decoder shape plus one optional attention window per
 * layer, then builds a language model from the two. The registered factories pass the config
 * through llamaLayout or smolLM3Layout, both resting on llamaLikeShape, and hand the result to
 * makeDecoder. Settings that these steps refuse raise an exception before the DecoderModel is
 * constructed. If at least one layer has a window, the decoder is wrapped so that newCache
 * supplies the matching caches; otherwise it is returned as it is.
 */
#include "LocalLM/Models/Llama.hpp"

#include "LocalLM/Error.hpp"

#include <string>

namespace murvel {
namespace {

// The shared decoder windows its attention by the cache's size, so sliding layers only need
// rotating caches of the window.
class SlidingWindowDecoder final : public LanguageModel {
public:
    SlidingWindowDecoder(std::shared_ptr<DecoderModel> decoder, std::vector<std::optional<int>> windows)
        : decoder_(std::move(decoder)), windows_(std::move(windows)) {}

    const ModelConfig& config() const override { return decoder_->config(); }
    int vocabularySize() const override { return decoder_->vocabularySize(); }
    int layerCount() const override { return decoder_->layerCount(); }
    // Entry i of the list belongs to layer i, so the order of windows_ must be kept. Windows of
    // {none, 4096} give a growing cache, then a rotating one of 4096. Forward passes need a list
    // built here, because the decoder takes each layer's window from its cache.
    KVCacheList newCache() const override {
        KVCacheList cache;
        for (const auto& window : windows_) {
            if (window)
                cache.push_back(std::make_shared<RotatingKVCache>(*window, 0));
            else
                cache.push_back(std::make_shared<GrowingKVCache>());
        }
        return cache;
    }
    void forward(std::span<const std::int32_t> tokens, KVCacheList& cache, std::span<float> logits) override {
        decoder_->forward(tokens, cache, logits);
    }
    using LanguageModel::forward;
    void setPrecision(ComputePrecision precision) override { decoder_->setPrecision(precision); }
    ComputePrecision precision() const override { return decoder_->precision(); }
    std::uint64_t weightBytesPerToken() const override { return decoder_->weightBytesPerToken(); }
    std::uint64_t weightBytes() const override { return decoder_->weightBytes(); }

private:
    std::shared_ptr<DecoderModel> decoder_;
    std::vector<std::optional<int>> windows_;
};

std::shared_ptr<LanguageModel> makeDecoder(const ModelConfig& config, LlamaLayout layout, WeightStore weights,
                                           const LoadOptions& options) {
    auto decoder = std::make_shared<DecoderModel>(config, layout.shape, std::move(weights), options.precision);
    // One windowed layer is enough to need the wrapper. Moving layout.windows while looping over
    // it is sound only because the function returns at once.
    for (const auto& window : layout.windows)
        if (window) return std::make_shared<SlidingWindowDecoder>(std::move(decoder), std::move(layout.windows));
    return decoder;
}

}  // namespace

// On return the six dimensions are positive, heads is a multiple of kvHeads and headDim is even,
// so callers can size and divide by them without checking again.
DecoderShape llamaLikeShape(const ModelConfig& config, double defaultRopeTheta) {
    DecoderShape s;
    s.hidden = config.integer("hidden_size");
    s.layers = config.integer("num_hidden_layers");
    s.intermediate = config.integer("intermediate_size");
    s.heads = config.integer("num_attention_heads");
    // Without the key, each attention head has its own key/value head.
    s.kvHeads = config.integer("num_key_value_heads", s.heads);
    s.vocabulary = config.integer("vocab_size");
    s.normEps = float(config.number("rms_norm_eps", 1e-6));
    s.ropeTheta = config.number("rope_theta", defaultRopeTheta);
    s.tiedEmbedding = config.boolean("tie_word_embeddings", true);
    // Must come before the remainders below, which would otherwise divide by zero.
    if (s.hidden <= 0 || s.layers <= 0 || s.intermediate <= 0 || s.heads <= 0 || s.kvHeads <= 0 || s.vocabulary <= 0)
        throw ModelFormatError("config.json has a non-positive dimension");
    if (s.heads % s.kvHeads != 0)
        throw ModelFormatError("config.json: the attention heads must divide into the key/value heads");
    // An explicit head_dim wins and need not equal hidden / heads. Only the derived value needs an
    // exact division: 576 hidden over 9 heads gives 64.
    if (config.has("head_dim")) {
        s.headDim = config.integer("head_dim");
    } else {
        if (s.hidden % s.heads != 0) throw ModelFormatError("config.json: hidden_size must divide into the heads");
        s.headDim = s.hidden / s.heads;
    }
    // RoPE rotates components in pairs, so an odd size would leave one without a partner.
    if (s.headDim <= 0 || s.headDim % 2 != 0) throw ModelFormatError("config.json: the head dimension must be even");
    if (config.has("rope_scaling") && config.raw["rope_scaling"].is_object()) {
        const auto& scaling = config.raw["rope_scaling"];
        // The key "type" takes precedence over "rope_type", and an object with neither counts as
        // "default". An accepted "mrope" changes nothing in the shape.
        std::string type = scaling.value("type", scaling.value("rope_type", std::string("default")));
        if (type != "default" && type != "mrope")
            throw UnsupportedArchitectureError(config.modelType, " with rope scaling " + ErrorText::shown(type));
    }
    if (config.boolean("rope_traditional", false))
        throw UnsupportedArchitectureError(config.modelType, " with traditional RoPE");
    return s;
}

LlamaLayout llamaLayout(const ModelConfig& config) {
    LlamaLayout layout;
    layout.shape = llamaLikeShape(config, 10000.0);
    if (config.boolean("attention_bias", false) || config.boolean("mlp_bias", false))
        throw UnsupportedArchitectureError(config.modelType, " with attention or MLP biases");
    const int layers = layout.shape.layers;
    // Full attention is the starting point for every layer, and it stays so when layer_types is
    // absent, even if the config gives a sliding_window.
    layout.windows.assign(std::size_t(layers), std::nullopt);
    if (config.has("layer_types")) {
        const auto& types = config.raw["layer_types"];
        // The length check is what keeps the indexing below in bounds.
        if (!types.is_array() || int(types.size()) != layers)
            throw ModelFormatError("config.json: layer_types must name one type per layer");
        for (int i = 0; i < layers; ++i) {
            const auto& type = types[std::size_t(i)];
            if (!type.is_string()) throw ModelFormatError("config.json: layer_types holds a non-text entry");
            if (type.get<std::string>() != "sliding_attention") continue;
            // Read only once a sliding layer turns up, so a config without one is never checked
            // for a valid window.
            int window = config.integer("sliding_window");
            if (window <= 0) throw ModelFormatError("config.json: sliding_window must be positive");
            layout.windows[std::size_t(i)] = window;
        }
    }
    return layout;
}

LlamaLayout smolLM3Layout(const ModelConfig& config) {
    LlamaLayout layout = llamaLayout(config);
    const int layers = layout.shape.layers;
    layout.shape.noRope.assign(std::size_t(layers), false);
    if (config.has("no_rope_layers")) {
        const auto& flags = config.raw["no_rope_layers"];
        if (!flags.is_array() || int(flags.size()) != layers)
            throw ModelFormatError("config.json: no_rope_layers must hold one entry per layer");
        for (int i = 0; i < layers; ++i) {
            // Zero turns RoPE off for the layer; any other integer leaves it on.
            auto flag = intValue(flags[std::size_t(i)]);
            if (!flag)
                throw ModelFormatError("config.json: no_rope_layers[" + std::to_string(i) +
                                       "] is not an integer in range");
            // 1 means the layer uses RoPE.
            layout.shape.noRope[std::size_t(i)] = *flag == 0;
        }
    } else {
        int interval = config.integer("no_rope_layer_interval", 4);
        // Zero would be a division by zero in the remainder below.
        if (interval <= 0) throw ModelFormatError("config.json: no_rope_layer_interval must be positive");
        // Counts layers from one: an interval of 4 marks indices 3, 7, 11 and so on, and an
        // interval of 1 marks them all.
        for (int i = 0; i < layers; ++i) layout.shape.noRope[std::size_t(i)] = (i + 1) % interval == 0;
    }
    return layout;
}

void registerLlamaArchitectures(ArchitectureRegistry& registry) {
    auto llama = [](const ModelConfig& config, WeightStore weights, const LoadOptions& options) {
        return makeDecoder(config, llamaLayout(config), std::move(weights), options);
    };
    registry.add("llama", llama);
    registry.add("mistral", llama);
    // Differs from the factory above only in the layout, which also fills noRope.
    registry.add("smollm3", [](const ModelConfig& config, WeightStore weights, const LoadOptions& options) {
        return makeDecoder(config, smolLM3Layout(config), std::move(weights), options);
    });
}

}  // namespace murvel

/*
 * Describes Gemma 3 to the shared GemmaDecoder: the config becomes a GemmaShape with one entry per
 * layer, and the maker joins that shape with the weights. Sliding and global layers differ only in
 * their rotary base and position scale. Dimensions come from the text config, while errors name
 * the model type of the outer one.
 */
#include "LocalLM/Models/Gemma3.hpp"

#include "LocalLM/DType.hpp"
#include "LocalLM/Error.hpp"
#include "LocalLM/Models/Layers.hpp"

#include <cmath>

namespace murvel {
GemmaShape gemma3Shape(const ModelConfig& config, const std::string& prefix) {
    const ModelConfig text = gemma::textConfig(config);
    GemmaShape s;
    s.hidden = text.integer("hidden_size");
    const int layers = text.integer("num_hidden_layers");
    const int intermediate = text.integer("intermediate_size");
    s.heads = text.integer("num_attention_heads", 8);
    const int kvHeads = text.integer("num_key_value_heads", 4);
    const int headDim = text.integer("head_dim", 256);
    // The multimodal wrapper's default vocabulary carries the image tokens.
    s.vocabulary = text.integer("vocab_size", config.raw.contains("text_config") ? 262208 : 262144);
    s.normEps = float(text.number("rms_norm_eps", 1e-6));
    // Gemma 3 stores its norm weights as differences from one, and this offset adds the one back.
    s.normOffset = 1.0f;
    // The reference multiplies by √D held in bfloat16.
    s.embeddingScale = bfloat16ToFloat(floatToBfloat16(std::sqrt(float(s.hidden))));
    s.slidingWindow = text.integer("sliding_window", 512);
    s.finalLogitSoftcap = gemma::optionalCap(text, "final_logit_softcapping");
    // Gemma 3 treats a missing output head as tied, whatever the config says.
    s.tiedEmbedding = false;
    s.prefix = prefix;
    s.headName = gemma::headNameFor(prefix);
    if (layers <= 0 || headDim <= 0 || headDim % 2 != 0)
        throw ModelFormatError("config.json: invalid layer count or head dimension");
    // Refused instead of ignored, since leaving the cap out would silently change the attention
    // scores.
    if (gemma::optionalCap(text, "attn_logit_softcapping") > 0)
        throw UnsupportedArchitectureError(config.modelType, " with attention logit softcapping");

    const double globalBase = text.number("rope_theta", 1e6), localBase = text.number("rope_local_base_freq", 1e4);
    float globalPositionScale = 1.0f;
    if (text.has("rope_scaling") && text.raw["rope_scaling"].is_object()) {
        const auto& scaling = text.raw["rope_scaling"];
        // Here "rope_type" wins when both keys are there, the reverse of qwen2Shape.
        std::string type = scaling.value("rope_type", scaling.value("type", std::string("default")));
        if (type == "linear") {
            double factor = scaling.value("factor", 1.0);
            if (!(factor > 0)) throw ModelFormatError("config.json: rope_scaling factor must be positive");
            // Linear scaling shrinks the positions: a factor of 8 gives 0.125, so position 4096
            // turns like position 512.
            globalPositionScale = float(1.0 / factor);
        } else if (type != "default") {
            throw UnsupportedArchitectureError(config.modelType, " with rope scaling " + ErrorText::shown(type));
        }
    }
    // Comes from a key of its own and not from head_dim: the default of 256 gives 1/16 whatever
    // the head size.
    const float attentionScale = float(1.0 / std::sqrt(text.number("query_pre_attn_scalar", 256.0)));
    const auto sliding = gemma::slidingLayers(text, layers, 6);
    for (int i = 0; i < layers; ++i) {
        GemmaLayerShape l;
        l.sliding = sliding[std::size_t(i)];
        l.headDim = headDim;
        l.kvHeads = kvHeads;
        l.intermediate = intermediate;
        // The rope_scaling factor reaches the global layers alone. Sliding layers use the local
        // base with unscaled positions.
        l.ropeFrequencies = layers::ropeFrequencies(headDim, l.sliding ? localBase : globalBase);
        l.ropePositionScale = l.sliding ? 1.0f : globalPositionScale;
        l.attentionScale = attentionScale;
        // Each layer uses its own keys and values. Only gemma4Shape points some layers at another
        // one.
        l.kvSource = i;
        s.layers.push_back(std::move(l));
    }
    return s;
}

void registerGemma3Architectures(ArchitectureRegistry& registry) {
    auto make = [](const ModelConfig& config, WeightStore weights, const LoadOptions& options) {
        // The prefix is looked up in the weights, so this must happen before they move into the
        // decoder.
        GemmaShape shape = gemma3Shape(config, gemma::textPrefix(weights));
        ModelConfig own = config;
        // Ids found at the top level win, and those of the nested text config only fill a gap.
        if (own.eosTokenIds.empty()) own.eosTokenIds = gemma::textConfig(config).eosTokenIds;
        return std::make_shared<GemmaDecoder>(std::move(own), std::move(shape), std::move(weights), options.precision);
    };
    registry.add("gemma3", make);
    registry.add("gemma3_text", make);
}

}  // namespace murvel

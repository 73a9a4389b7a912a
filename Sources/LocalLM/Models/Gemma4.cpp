/*
 * Describes Gemma 4 to the shared GemmaDecoder. gemma4Shape reads the text config, refuses
 * variants it cannot express, and builds the layers in order. A layer's kind, sliding or full
 * attention, picks its head size and rotary settings, and its index decides whether it has a cache
 * of its own or borrows an earlier layer's through kvSource. The registered maker then joins the
 * shape with the weights.
 */
#include "LocalLM/Models/Gemma4.hpp"

#include "LocalLM/Error.hpp"
#include "LocalLM/Models/Layers.hpp"

#include <cmath>

namespace murvel {
namespace {

// Rotary settings of one layer kind. The type selects the rule in applyRope, partialRotaryFactor
// is the share of the head that turns, and factor divides the positions for "linear" or goes to
// the frequency routine for "proportional".
struct RopeParameters {
    std::string type = "default";
    double theta = 10000.0;
    double partialRotaryFactor = 1.0;
    double factor = 1.0;
};

// Lays the config's entry for one layer kind over the fallback, key by key: an entry with only
// rope_theta keeps the fallback's type and factors. Without an entry, the fallback is returned as
// it is.
RopeParameters ropeParameters(const ModelConfig& text, const std::string& layerType, RopeParameters fallback) {
    if (!text.has("rope_parameters") || !text.raw["rope_parameters"].is_object()) return fallback;
    const auto& all = text.raw["rope_parameters"];
    if (!all.contains(layerType) || !all[layerType].is_object()) return fallback;
    const auto& p = all[layerType];
    RopeParameters r = fallback;
    auto number = [&](const char* key, double& out) {
        if (!p.contains(key) || p[key].is_null()) return;
        if (!p[key].is_number())
            throw ModelFormatError(std::string("config.json: rope_parameters ") + key + " is not a number");
        out = p[key].get<double>();
    };
    if (p.contains("rope_type") && p["rope_type"].is_string()) r.type = p["rope_type"].get<std::string>();
    number("rope_theta", r.theta);
    number("partial_rotary_factor", r.partialRotaryFactor);
    number("factor", r.factor);
    // Also covers the fallback values that were kept. A partial factor above 1 would turn more
    // components than the head has, and factor is used as a divisor.
    if (!(r.theta > 0) || !(r.partialRotaryFactor > 0) || r.partialRotaryFactor > 1 || !(r.factor > 0))
        throw ModelFormatError("config.json: rope_parameters of " + layerType + " are out of range");
    return r;
}

void applyRope(GemmaLayerShape& layer, const RopeParameters& rope, const std::string& modelType) {
    const int d = layer.headDim;
    // Rounded down to an even count, because components turn in pairs: d = 512 with a factor of
    // 0.25 gives 128, and an odd result such as 5 becomes 4.
    const int rotated = int(std::floor(d * rope.partialRotaryFactor)) / 2 * 2;
    if (rope.type == "proportional") {
        // Pairs stay (k, k + d/2) over the full head and the exponent runs over d; only the first
        // rotated/2 pairs turn.
        layer.ropeFrequencies = gemma::ropeFrequencies(d, rotated, d, rope.theta, rope.factor);
    } else if (rope.type == "default" || rope.type == "linear") {
        // Unlike the proportional case, the exponent runs over the rotated part and not the full
        // head. The two agree when the partial factor is 1.
        layer.ropeFrequencies = layers::ropeFrequencies(rotated, rope.theta);
        if (rope.type == "linear") layer.ropePositionScale = float(1.0 / rope.factor);
    } else {
        throw UnsupportedArchitectureError(modelType, " with rope type " + ErrorText::shown(rope.type));
    }
}

}  // namespace

GemmaShape gemma4Shape(const ModelConfig& config, const std::string& prefix) {
    const ModelConfig text = gemma::textConfig(config);
    // This option and the next change what a layer computes, so such a model is turned away
    // instead of being run as an ordinary one.
    if (text.boolean("enable_moe_block", false))
        throw UnsupportedArchitectureError(config.modelType, " with mixture-of-experts blocks");
    if (text.boolean("attention_k_eq_v", false))
        throw UnsupportedArchitectureError(config.modelType, " with values tied to keys");
    GemmaShape s;
    s.hidden = text.integer("hidden_size");
    const int layers = text.integer("num_hidden_layers");
    const int intermediate = text.integer("intermediate_size");
    s.heads = text.integer("num_attention_heads", 8);
    const int kvHeads = text.integer("num_key_value_heads", 1);
    const int headDim = text.integer("head_dim", 256);
    // Full-attention layers have their own head size, so both sizes are read and checked here and
    // chosen per layer below.
    const int globalHeadDim = text.integer("global_head_dim", 512);
    s.vocabulary = text.integer("vocab_size", 262144);
    s.normEps = float(text.number("rms_norm_eps", 1e-6));
    s.normOffset = 0.0f;
    s.embeddingScale = std::sqrt(float(s.hidden));
    s.slidingWindow = text.integer("sliding_window", 512);
    s.valueNorm = true;
    s.layerScalar = true;
    // Absent means the family default; an explicit null means none.
    if (!text.raw.contains("final_logit_softcapping"))
        s.finalLogitSoftcap = 30.0f;
    else
        s.finalLogitSoftcap =
            text.has("final_logit_softcapping") ? float(text.number("final_logit_softcapping", 0)) : 0.0f;
    // The per-layer vocabulary falls back to the main one and is checked only when the width is
    // above 0.
    s.perLayerWidth = text.integer("hidden_size_per_layer_input", 0);
    s.perLayerVocabulary = text.integer("vocab_size_per_layer_input", s.vocabulary);
    s.tiedEmbedding = text.boolean("tie_word_embeddings", true);
    s.prefix = prefix;
    s.headName = gemma::headNameFor(prefix);
    if (layers <= 0 || headDim <= 0 || globalHeadDim <= 0 || headDim % 2 || globalHeadDim % 2 || s.perLayerWidth < 0 ||
        (s.perLayerWidth > 0 && s.perLayerVocabulary <= 0))
        throw ModelFormatError("config.json: invalid layer count, head dimension or per-layer input size");
    const int shared = text.integer("num_kv_shared_layers", 0);
    // If all layers were shared, owners would be 0 and there would be no cache to borrow.
    if (shared < 0 || shared >= layers)
        throw ModelFormatError("config.json: num_kv_shared_layers must leave a layer with its own cache");
    // Layers 0 to owners - 1 have caches of their own, and the rest borrow: 30 layers with 10
    // shared give 20 owners, so layers 20 to 29 borrow.
    const int owners = layers - shared;
    const bool doubleWide = text.boolean("use_double_wide_mlp", false);

    // Not const, because the last flag may be changed below. back() relies on the earlier check
    // that there is at least one layer.
    auto sliding = gemma::slidingLayers(text, layers, 5);
    // The last layer always attends to everything.
    if (!text.has("layer_types")) sliding.back() = false;
    // The fallbacks differ by kind: sliding layers turn the whole head with base 10000,
    // full-attention layers a quarter of it with base 1e6. For a full head of 512 that is 128
    // components, or 64 of its 256 pairs.
    const RopeParameters slidingRope = ropeParameters(text, "sliding_attention", {"default", 10000.0, 1.0, 1.0});
    const RopeParameters fullRope = ropeParameters(text, "full_attention", {"proportional", 1e6, 0.25, 1.0});
    for (int i = 0; i < layers; ++i) {
        GemmaLayerShape l;
        l.sliding = sliding[std::size_t(i)];
        l.headDim = l.sliding ? headDim : globalHeadDim;
        l.kvHeads = kvHeads;
        // Only borrowing layers are widened: with 20 owners and an intermediate size of 8192,
        // layer 19 keeps 8192 and layer 20 gets 16384.
        l.intermediate = doubleWide && i >= owners ? 2 * intermediate : intermediate;
        applyRope(l, l.sliding ? slidingRope : fullRope, config.modelType);
        // Query and key products are used unscaled, where DecoderModel multiplies them by
        // 1/sqrt(d).
        l.attentionScale = 1.0f;
        l.kvSource = i;
        if (i >= owners) {
            // The last layer with a cache of its own and the same attention kind lends its keys and values.
            l.kvSource = -1;
            // Searching down from the last owner finds the nearest match. With four owners of
            // kinds sliding, sliding, full, sliding, a shared sliding layer borrows from layer 3
            // and a shared full one from layer 2. The same kind also means the same head size, so
            // the borrowed keys fit the queries, and the source always has a lower index than the
            // borrower.
            for (int j = owners - 1; j >= 0; --j)
                if (sliding[std::size_t(j)] == l.sliding) {
                    l.kvSource = j;
                    break;
                }
            if (l.kvSource < 0)
                throw ModelFormatError("config.json: shared layer " + std::to_string(i) +
                                       " has no earlier layer of its kind");
        }
        s.layers.push_back(std::move(l));
    }
    return s;
}

void registerGemma4Architectures(ArchitectureRegistry& registry) {
    auto make = [](const ModelConfig& config, WeightStore weights, const LoadOptions& options) {
        GemmaShape shape = gemma4Shape(config, gemma::textPrefix(weights));
        // Copied because the end-of-sequence ids may have to be filled in from the nested text
        // config. The caller's config stays unchanged.
        ModelConfig own = config;
        if (own.eosTokenIds.empty()) own.eosTokenIds = gemma::textConfig(config).eosTokenIds;
        return std::make_shared<GemmaDecoder>(std::move(own), std::move(shape), std::move(weights), options.precision);
    };
    // The wrapper and the plain text type share one maker, since textConfig and textPrefix settle
    // where the text model's keys and weights are.
    registry.add("gemma4", make);
    registry.add("gemma4_text", make);
}

}  // namespace murvel

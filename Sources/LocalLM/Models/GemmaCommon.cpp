/*
 * Turns gemma configs and weights into a decoder and runs it. The helpers in the gemma namespace
 * read a config and tensor names into the parts of a GemmaShape; the constructor checks that
 * shape, loads weights by tensor name and maps every layer to an entry of the cache list. A
 * forward call embeds the tokens into work_.h, lets the layers add their results to those rows in
 * order, and turns the last token's row into logits. Workspaces belong to the decoder and are
 * overwritten by each call, so calls on one decoder must not overlap; what carries over between
 * steps is in the caller's cache list.
 */
#include "LocalLM/Models/GemmaCommon.hpp"

#include "LocalLM/Error.hpp"
#include "LocalLM/Kernels/GatedActivation.hpp"
#include "LocalLM/Models/LayerStep.hpp"
#include "LocalLM/ThreadChooser.hpp"
#include "LocalLM/ThreadPool.hpp"

#include <algorithm>
#include <cmath>

namespace murvel {
namespace gemma {

ModelConfig textConfig(const ModelConfig& config) {
    if (!config.raw.contains("text_config") || !config.raw["text_config"].is_object()) return config;
    // Copying the whole config first keeps the fields outside raw, such as eosTokenIds; only raw
    // is then swapped for the nested object.
    ModelConfig text = config;
    text.raw = config.raw["text_config"];
    // The nested value wins; the wrapper's only fills a gap.
    if (!text.has("vocab_size") && config.has("vocab_size")) text.raw["vocab_size"] = config.raw["vocab_size"];
    if (!text.has("tie_word_embeddings") && config.has("tie_word_embeddings"))
        text.raw["tie_word_embeddings"] = config.raw["tie_word_embeddings"];
    // The wrapper's end-of-sequence ids win; the text part's serve when it names none.
    if (text.eosTokenIds.empty() && text.raw.contains("eos_token_id")) {
        text.eosTokenIds = eosIds(text.raw["eos_token_id"], "config.json: text_config");
    }
    // Until here modelType is still the wrapper's, carried over by the copy.
    if (text.raw.contains("model_type") && text.raw["model_type"].is_string())
        text.modelType = text.raw["model_type"].get<std::string>();
    return text;
}

// Probes for the embedding tensor under each prefix and returns the first hit, so the order of the
// list decides if more than one would match.
std::string textPrefix(const WeightStore& weights) {
    for (const char* prefix : {"model.", "language_model.model.", "model.language_model.", "language_model."})
        if (weights.contains(std::string(prefix) + "embed_tokens.weight")) return prefix;
    throw ModelFormatError("the weights hold no text model (no embed_tokens tensor)");
}

// Entry k is 1 / (base^(2k / exponentWidth) * periodFactor). With headDim 8, rotated 4,
// exponentWidth 8 and base 10000 the result is {1, 0.1, 0, 0}: the last two pairs stay unrotated.
// A periodFactor of 8 would make the first two 0.125 and 0.0125.
std::vector<float> ropeFrequencies(int headDim, int rotated, int exponentWidth, double base, double periodFactor) {
    std::vector<float> f(std::size_t(headDim / 2), 0.0f);
    // The second bound keeps the writes inside f when rotated is larger than headDim.
    for (int k = 0; k < rotated / 2 && k < headDim / 2; ++k)
        f[std::size_t(k)] = float(1.0 / (std::pow(base, double(2 * k) / exponentWidth) * periodFactor));
    return f;
}

// "language_model.model." gives "language_model.lm_head". The bare "language_model." is excluded
// by the second test, and "model.language_model." does not start with the searched text, so both
// give "lm_head".
std::string headNameFor(const std::string& prefix) {
    return prefix.rfind("language_model.", 0) == 0 && prefix != "language_model." ? "language_model.lm_head"
                                                                                  : "lm_head";
}

std::vector<bool> slidingLayers(const ModelConfig& text, int layers, int defaultPattern) {
    std::vector<bool> sliding(static_cast<std::size_t>(layers));
    if (text.has("layer_types")) {
        const auto& types = text.raw["layer_types"];
        // The loop below indexes types by layer, so a list of another length has to be refused
        // first.
        if (!types.is_array() || int(types.size()) != layers)
            throw ModelFormatError("config.json: layer_types must name one type per layer");
        for (int i = 0; i < layers; ++i) {
            if (!types[std::size_t(i)].is_string())
                throw ModelFormatError("config.json: layer_types holds a non-text entry");
            std::string type = types[std::size_t(i)].get<std::string>();
            // An unknown type must not pass as full attention: the flag picks both the cache kind
            // and the attention window.
            if (type != "sliding_attention" && type != "full_attention")
                throw ModelFormatError("config.json: layer_types[" + std::to_string(i) + "] is an unknown layer type " +
                                       ErrorText::shown(type));
            sliding[std::size_t(i)] = type == "sliding_attention";
        }
        return sliding;
    }
    int pattern = text.integer("sliding_window_pattern", defaultPattern);
    if (pattern <= 0) throw ModelFormatError("config.json: sliding_window_pattern must be positive");
    // With a pattern of 6, layers 0 to 4 slide and layer 5 is full, then 6 to 10 slide and 11 is
    // full. A pattern of 1 makes every layer full.
    for (int i = 0; i < layers; ++i) sliding[std::size_t(i)] = i % pattern != pattern - 1;
    return sliding;
}

// Zero can stand for no cap because forward applies the softcap only when the value is positive.
float optionalCap(const ModelConfig& text, const std::string& key) {
    return text.has(key) ? float(text.number(key, 0.0)) : 0.0f;
}

}  // namespace gemma

namespace {

// Tests the element count and not the rank, so shapes [1] and [1, 1] both pass.
float loadScalar(const WeightStore& weights, const std::string& name) {
    const TensorView& t = weights.tensor(name);
    if (!isFloating(t.dtype) || t.elements() != 1)
        throw ModelFormatError("tensor '" + name + "' has shape " + describe(t.shape) + ", expected one float");
    return t.toFloats()[0];
}

// Squeezes values smoothly into the range from -cap to cap without changing their order: with a
// cap of 30, a logit of 30 becomes 30 * tanh(1), about 22.85. The cap is a divisor and must not be
// zero.
void softcap(float* values, std::size_t n, float cap) {
    for (std::size_t i = 0; i < n; ++i) values[i] = std::tanh(values[i] / cap) * cap;
}

}  // namespace

GemmaDecoder::GemmaDecoder(ModelConfig config, GemmaShape shape, WeightStore weights, ComputePrecision precision)
    : config_(std::move(config)), shape_(std::move(shape)), weights_(std::move(weights)), precision_(precision) {
    // The parameters have been moved from by now, so the body reads config, shape and weights
    // through the members.
    const auto& w = weights_;
    const std::string& p = shape_.prefix;
    const int D = shape_.hidden, H = shape_.heads, P = shape_.perLayerWidth;
    const int layerCount = int(shape_.layers.size());
    if (D <= 0 || H <= 0 || shape_.vocabulary <= 0 || layerCount == 0)
        throw ModelFormatError("config.json has a non-positive dimension");

    // Sized as vocabulary rows of D values, which lets one matrix serve both ways: a single row is
    // a token's embedding, and the product with a hidden row gives one logit per token.
    embedding_ = QuantizedLinear::load(w, p + "embed_tokens", config_, shape_.vocabulary, D, false);
    // An untied config whose files hold no head tensor falls back to the embedding matrix as well.
    if (!shape_.tiedEmbedding && w.contains(shape_.headName + ".weight"))
        head_ = QuantizedLinear::load(w, shape_.headName, config_, shape_.vocabulary, D, false);
    else
        head_ = embedding_;
    finalNorm_ = loadVector(w, p + "norm.weight", D);
    if (P > 0) {
        // One table row holds a token's inputs for all layers side by side: 4 layers of width 256
        // make rows of 1024 values.
        perLayerEmbedding_ = QuantizedLinear::load(w, p + "embed_tokens_per_layer", config_, shape_.perLayerVocabulary,
                                                   layerCount * P, false);
        perLayerModelProjection_ =
            QuantizedLinear::load(w, p + "per_layer_model_projection", config_, layerCount * P, D, false);
        perLayerProjectionNorm_ = loadVector(w, p + "per_layer_projection_norm.weight", P);
    }

    // A sharing layer reads the cache of its source, which must own its keys and values.
    std::vector<int> ownSlot(std::size_t(layerCount), -1);
    // Sources {0, 1, 2, 1} give ownSlot {0, 1, 2, -1}. The loop below then fills cacheSlot_ with
    // {0, 1, 2, 1} and counts one shared layer, so the cache list has 4 - 1 = 3 entries.
    int owners = 0;
    for (int i = 0; i < layerCount; ++i)
        if (shape_.layers[std::size_t(i)].kvSource == i) ownSlot[std::size_t(i)] = owners++;
    for (int i = 0; i < layerCount; ++i) {
        const auto& ls = shape_.layers[std::size_t(i)];
        int source = ls.kvSource;
        // The source may not come later, because layers run in order and its cache must already
        // hold the current tokens. The range tests also stand before the lookup so that ownSlot is
        // never indexed out of bounds.
        if (source < 0 || source > i || ownSlot[std::size_t(source)] < 0)
            throw ModelFormatError("layer " + std::to_string(i) + " takes its keys and values from layer " +
                                   std::to_string(source) + ", which has none of its own");
        const auto& src = shape_.layers[std::size_t(source)];
        // The sliding flag has to match too, since it decides the kind of cache the source owns
        // and the window applied when reading it.
        if (src.headDim != ls.headDim || src.kvHeads != ls.kvHeads || src.sliding != ls.sliding)
            throw ModelFormatError("layer " + std::to_string(i) + " shares keys and values of another shape");
        // The query heads are split evenly among the key/value heads, hence the divisibility test.
        if (ls.headDim <= 0 || ls.kvHeads <= 0 || H % ls.kvHeads != 0 || ls.intermediate <= 0)
            throw ModelFormatError("config.json: layer " + std::to_string(i) + " has invalid head or MLP dimensions");
        cacheSlot_.push_back(ownSlot[std::size_t(source)]);
        if (source != i) ++sharedLayers_;
    }
    // A window is demanded only when some layer slides; a model with full attention throughout may
    // leave it at 0.
    if (shape_.slidingWindow <= 0 &&
        std::any_of(shape_.layers.begin(), shape_.layers.end(), [](const auto& l) { return l.sliding; }))
        throw ModelFormatError("config.json: sliding_window must be positive");

    // Layer weights load in a second pass, once all layer shapes have passed the checks, because
    // the expected tensor sizes are computed from those shapes.
    for (int i = 0; i < layerCount; ++i) {
        const auto& ls = shape_.layers[std::size_t(i)];
        const int d = ls.headDim;
        std::string l = p + "layers." + std::to_string(i) + ".";
        Layer layer;
        layer.inputNorm = loadVector(w, l + "input_layernorm.weight", D);
        layer.postAttentionNorm = loadVector(w, l + "post_attention_layernorm.weight", D);
        layer.preFeedForwardNorm = loadVector(w, l + "pre_feedforward_layernorm.weight", D);
        layer.postFeedForwardNorm = loadVector(w, l + "post_feedforward_layernorm.weight", D);
        layer.q = QuantizedLinear::load(w, l + "self_attn.q_proj", config_, H * d, D, false);
        // The norm has the width of one head, not of all of them, because forward normalises each
        // head's query separately.
        layer.qNorm = loadVector(w, l + "self_attn.q_norm.weight", d);
        // In a sharing layer k, v and kNorm stay default-constructed, and such tensors are not
        // loaded even if the files hold them. Code that uses them must first check for ownership,
        // as forward and weightBytesPerToken do.
        if (ls.kvSource == i) {
            layer.k = QuantizedLinear::load(w, l + "self_attn.k_proj", config_, ls.kvHeads * d, D, false);
            layer.v = QuantizedLinear::load(w, l + "self_attn.v_proj", config_, ls.kvHeads * d, D, false);
            layer.kNorm = loadVector(w, l + "self_attn.k_norm.weight", d);
        }
        layer.o = QuantizedLinear::load(w, l + "self_attn.o_proj", config_, D, H * d, false);
        layer.gate = QuantizedLinear::load(w, l + "mlp.gate_proj", config_, ls.intermediate, D, false);
        layer.up = QuantizedLinear::load(w, l + "mlp.up_proj", config_, ls.intermediate, D, false);
        layer.down = QuantizedLinear::load(w, l + "mlp.down_proj", config_, D, ls.intermediate, false);
        if (P > 0) {
            layer.perLayerGate = QuantizedLinear::load(w, l + "per_layer_input_gate", config_, P, D, false);
            layer.perLayerProjection = QuantizedLinear::load(w, l + "per_layer_projection", config_, D, P, false);
            layer.perLayerInputNorm = loadVector(w, l + "post_per_layer_input_norm.weight", D);
        }
        if (shape_.layerScalar) layer.scalar = loadScalar(w, l + "layer_scalar");
        layers_.push_back(std::move(layer));
    }

    // Only the text model counts: towers of multimodal repositories stay mapped and untouched.
    for (const auto& [name, tensor] : w.all())
        if (name.rfind(p, 0) == 0 || name == shape_.headName + ".weight" || name == shape_.headName + ".scales" ||
            name == shape_.headName + ".biases")
            textBytes_ += tensor->byteCount;
    // Has to come last: the memory count that follows the first allocation sums the norm vectors
    // loaded above.
    reserve(1);
}

// Entries are made in layer order with sharing layers skipped, the same numbering that the
// constructor stored in cacheSlot_. The two must stay in step, or layers would read each other's
// caches.
KVCacheList GemmaDecoder::newCache() const {
    KVCacheList cache;
    for (std::size_t i = 0; i < shape_.layers.size(); ++i) {
        const auto& ls = shape_.layers[i];
        if (ls.kvSource != int(i)) continue;
        if (ls.sliding)
            cache.push_back(std::make_shared<RotatingKVCache>(shape_.slidingWindow, 0));
        else
            cache.push_back(std::make_shared<GrowingKVCache>());
    }
    return cache;
}

void GemmaDecoder::reserve(int tokens) {
    const std::size_t D = std::size_t(shape_.hidden), H = std::size_t(shape_.heads);
    // Layers may differ in head and MLP size but share one workspace, so each width is the largest
    // over the layers. With 8 heads and head dimensions of 256 and 512, qWidth is 4096.
    std::size_t qWidth = 0, kvWidth = 0, intermediate = 0;
    for (const auto& ls : shape_.layers) {
        qWidth = std::max(qWidth, H * std::size_t(ls.headDim));
        kvWidth = std::max(kvWidth, std::size_t(ls.kvHeads) * std::size_t(ls.headDim));
        intermediate = std::max(intermediate, std::size_t(ls.intermediate));
    }
    // False means the buffers already hold this many tokens. The per-layer buffers below grow with
    // the same token count, so they are large enough too.
    if (!work_.reserve(tokens, D, qWidth, kvWidth, intermediate)) return;
    const std::size_t L = std::size_t(tokens), P = std::size_t(shape_.perLayerWidth), layers = shape_.layers.size();
    perLayer_.resize(L * layers * P);
    // This buffer has two uses that do not overlap in time: a whole table row of layers * P floats
    // in computePerLayerInputs, then P gate values per token inside the layer loop.
    perLayerGate_.resize(std::max(L * layers * P, L * P));
    countHeapMemory();
}

// Adds everything up from zero and assigns a new lease, so the figure is a total and not an
// increment. Call it again whenever one of these buffers may have grown.
void GemmaDecoder::countHeapMemory() {
    std::uint64_t total = floatBytes(finalNorm_, perLayerProjectionNorm_);
    for (const Layer& l : layers_)
        total += floatBytes(l.inputNorm, l.postAttentionNorm, l.preFeedForwardNorm, l.postFeedForwardNorm, l.qNorm,
                            l.kNorm, l.perLayerInputNorm);
    for (const GemmaLayerShape& l : shape_.layers) total += floatBytes(l.ropeFrequencies);
    total += work_.floatBytes() + floatBytes(perLayer_, perLayerGate_);
    heapLease_ = ExternalMemoryLease(total);
}

std::span<const QuantizedLinear* const> GemmaDecoder::firstProducts(std::size_t layer,
                                                                    const QuantizedLinear* (&into)[3]) const {
    // A layer that shares another's cache computes no keys or values.
    return layers::firstProducts(layers_[layer], shape_.layers[layer].kvSource == int(layer), into);
}

// ple[t][i] = (RMSNorm(h0 · Wᵀ / √D) + E_ple[token] · √P) / √2 for every layer i.
void GemmaDecoder::computePerLayerInputs(std::span<const std::int32_t> tokens) {
    // Reads work_.h as h0, so it must run after the scaled embeddings are written and before the
    // first layer adds to them.
    const int L = int(tokens.size()), D = shape_.hidden, P = shape_.perLayerWidth;
    const int layers = int(shape_.layers.size());
    const std::size_t row = std::size_t(layers) * P;
    float* projected = perLayer_.data();
    const QuantizedLinear* first[3];
    matmul(perLayerModelProjection_, work_.h.data(), L, projected, precision_, work_.activations,
           firstProducts(0, first));
    const float projectionScale = 1.0f / std::sqrt(float(D));
    for (std::size_t j = 0; j < std::size_t(L) * row; ++j) projected[j] *= projectionScale;
    // Treats the projection as L * layers rows of width P, so each layer's slice of each token is
    // normalised by itself.
    layers::rmsNorm(projected, perLayerProjectionNorm_, shape_.normEps, L * layers, P, projected);
    float* embedded = perLayerGate_.data();
    const float embeddingScale = std::sqrt(float(P));
    const float mix = 1.0f / std::sqrt(2.0f);
    for (int t = 0; t < L; ++t) {
        // The input check bounds ids by the main vocabulary only, and this table may have fewer
        // rows.
        std::int32_t id = tokens[std::size_t(t)];
        // Tokens beyond the per-layer table share the padding row, as the reference does.
        if (id >= shape_.perLayerVocabulary) id = 0;
        perLayerEmbedding_.dequantizeRow(id, embedded);
        float* out = projected + std::size_t(t) * row;
        for (std::size_t j = 0; j < row; ++j) out[j] = (out[j] + embedded[j] * embeddingScale) * mix;
    }
}

// Sandwich-normed blocks: h += norm(attention(norm(h))); h += norm(feedForward(norm(h))); then the
// per-layer input and the layer's scale where the family has them.
void GemmaDecoder::forward(std::span<const std::int32_t> tokens, KVCacheList& cache, std::span<float> logits) {
    ThreadChooser::beforeStep();
    // Runs before anything is written, so a rejected call leaves the caches as they were.
    layers::checkForwardInput(tokens, cache, cacheLayerCount(), logits, shape_.vocabulary);
    const int L = int(tokens.size());
    reserve(L);
    const int D = shape_.hidden, H = shape_.heads, P = shape_.perLayerWidth;
    const float offset = shape_.normOffset;
    const kernels::GatedActivation gelu =
        precision_ == ComputePrecision::fast ? kernels::fastGeluApproxMultiply() : layers::geluApproxMultiply;
    // Taken after reserve, which may reallocate the buffer and would leave an earlier pointer
    // dangling.
    float* h = work_.h.data();
    for (int t = 0; t < L; ++t) {
        float* row = h + std::size_t(t) * D;
        embedding_.dequantizeRow(tokens[std::size_t(t)], row);
        for (int j = 0; j < D; ++j) row[j] *= shape_.embeddingScale;
    }
    if (P > 0) computePerLayerInputs(tokens);
    layers::LayerStep step(work_, precision_, L);

    for (std::size_t i = 0; i < layers_.size(); ++i) {
        Layer& layer = layers_[i];
        const GemmaLayerShape& ls = shape_.layers[i];
        const int d = ls.headDim, Hkv = ls.kvHeads;
        const bool owns = ls.kvSource == int(i);
        // With 7 tokens cached and 3 new ones, the owner sees offset 7 before its append. A
        // sharing layer later sees 10 and subtracts 3, so both rotate their queries from position
        // 7.
        KVCache& layerCache = *cache[std::size_t(cacheSlot_[i])];
        // A sharing layer runs after its source has taken this chunk.
        const int position = owns ? layerCache.offset() : layerCache.offset() - L;

        // The normed copy goes to x while h stays untouched, because the attention result is added
        // to the unnormed rows.
        layers::rmsNorm(h, layer.inputNorm, shape_.normEps, L, D, work_.x.data(), offset);
        layers::AttentionShape a;
        a.tokens = L;
        a.heads = H;
        a.kvHeads = Hkv;
        a.headDim = d;
        a.firstPosition = position;
        // The window comes from the model, not the cache, which may have been given more room.
        a.window = ls.sliding ? shape_.slidingWindow : 0;
        a.scale = ls.attentionScale;
        // Needs q, k and v already projected, and must finish before k and v are appended: the
        // cache holds keys that are normed and rotated, and they are not rotated again when later
        // tokens read them.
        auto prepare = [&] {
            layers::rmsNorm(work_.q.data(), layer.qNorm, shape_.normEps, L * H, d, work_.q.data(), offset);
            const layers::RopeAngles& rope = work_.rope.at(position, L, ls.ropeFrequencies, ls.ropePositionScale);
            rope.rotate(work_.q.data(), H, d);
            if (owns) {
                layers::rmsNorm(work_.k.data(), layer.kNorm, shape_.normEps, L * Hkv, d, work_.k.data(), offset);
                // The empty weight makes this a plain RMS norm. Values get no rotation, unlike
                // queries and keys.
                if (shape_.valueNorm) layers::rmsNorm(work_.v.data(), {}, shape_.normEps, L * Hkv, d, work_.v.data());
                rope.rotate(work_.k.data(), Hkv, d);
            }
        };
        const bool lastLayer = i + 1 == layers_.size();
        // Past the cache, the last layer is needed for the last token only: from attention on, its row
        // alone (the same bits, as a token's arithmetic does not depend on the tokens beside it).
        const bool lastRowOnly = lastLayer && L > 1;
        // For 5 tokens the last layer has rows 1 and firstRow 4, so hr points at the fifth row of
        // h; the other layers have rows 5 and firstRow 0.
        const int rows = lastRowOnly ? 1 : L, firstRow = L - rows;
        const std::size_t RD = std::size_t(rows) * D;
        float* hr = h + std::size_t(firstRow) * D;
        if (lastRowOnly)
            step.attentionOfLast(layer, owns, layerCache, a, prepare);
        else
            step.attention(layer, owns, layerCache, a, prepare);
        layers::rmsNorm(work_.projected.data(), layer.postAttentionNorm, shape_.normEps, rows, D,
                        work_.projected.data(), offset);
        for (std::size_t j = 0; j < RD; ++j) hr[j] += work_.projected[j];

        layers::rmsNorm(hr, layer.preFeedForwardNorm, shape_.normEps, rows, D, work_.x.data(), offset);
        // After the block: this layer's per-layer gate, else the next layer's first products (or the head).
        const QuantizedLinear* perLayerGate[] = {&layer.perLayerGate};
        const QuantizedLinear* headOnly[] = {&head_};
        // firstProducts returns a view into this array, so it must live as long as following is
        // used.
        const QuantizedLinear* nextFirst[3];
        std::span<const QuantizedLinear* const> following =
            lastLayer ? std::span<const QuantizedLinear* const>(headOnly) : firstProducts(i + 1, nextFirst);
        // Shares the workspace with step but covers only the rows still needed. Those rows lie at
        // the start of x and projected, while in h they keep their place at firstRow.
        layers::LayerStep rowsStep(work_, precision_, rows);
        rowsStep.feedForward(layer, gelu, P > 0 ? std::span<const QuantizedLinear* const>(perLayerGate) : following);
        layers::rmsNorm(work_.projected.data(), layer.postFeedForwardNorm, shape_.normEps, rows, D,
                        work_.projected.data(), offset);
        for (std::size_t j = 0; j < RD; ++j) hr[j] += work_.projected[j];

        if (P > 0) {
            float* gate = perLayerGate_.data();
            const QuantizedLinear* perLayerProjection[] = {&layer.perLayerProjection};
            matmul(layer.perLayerGate, hr, rows, gate, precision_, work_.activations, perLayerProjection);
            const std::size_t row = shape_.layers.size() * std::size_t(P);
            for (int t = 0; t < rows; ++t) {
                // Per-layer inputs are stored for all tokens, so firstRow counts here, while gate
                // rows start at 0. With 3 layers of width 4 a token's row is 12 floats, and token
                // 2 in layer 1 starts at 2 * 12 + 4 = 28.
                const float* input = perLayer_.data() + std::size_t(firstRow + t) * row + i * std::size_t(P);
                gelu(gate + std::size_t(t) * P, input, P, gate + std::size_t(t) * P);
            }
            matmul(layer.perLayerProjection, gate, rows, work_.projected.data(), precision_, work_.activations,
                   following);
            layers::rmsNorm(work_.projected.data(), layer.perLayerInputNorm, shape_.normEps, rows, D,
                            work_.projected.data(), offset);
            for (std::size_t j = 0; j < RD; ++j) hr[j] += work_.projected[j];
        }
        // Scales the whole hidden rows, residual included, so it has to follow the last addition
        // of the layer.
        if (shape_.layerScalar)
            for (std::size_t j = 0; j < RD; ++j) hr[j] *= layer.scalar;
    }
    // For more than one token, only the last row of h is final here: the last layer skipped the
    // others, which still hold the output of the layer before it.
    layers::rmsNorm(h + std::size_t(L - 1) * D, finalNorm_, shape_.normEps, 1, D, work_.last.data(), offset);
    // The next step starts with the per-layer projection, or else the first layer's first products.
    const QuantizedLinear* projection[] = {&perLayerModelProjection_};
    const QuantizedLinear* first[3];
    step.head(head_, logits, P > 0 ? std::span<const QuantizedLinear* const>(projection) : firstProducts(0, first));
    // The caller's buffer may be longer than the vocabulary; entries beyond it are left alone.
    if (shape_.finalLogitSoftcap > 0) softcap(logits.data(), std::size_t(shape_.vocabulary), shape_.finalLogitSoftcap);
    // The activation buffers grow inside the products.
    countHeapMemory();
}

// Sums the weights read to produce one token. Norms are held as 4-byte floats, so D * 4 in the
// first sum is the final norm and P * 4 the per-layer projection norm.
std::uint64_t GemmaDecoder::weightBytesPerToken() const {
    const std::uint64_t D = std::uint64_t(shape_.hidden), P = std::uint64_t(shape_.perLayerWidth);
    std::uint64_t total = head_.bytesRead() + D * 4;
    if (P > 0) {
        // One row of the per-layer table per token, the projection whole.
        total += perLayerEmbedding_.bytesRead() / std::uint64_t(std::max(1, perLayerEmbedding_.rows()));
        total += perLayerModelProjection_.bytesRead() + P * 4;
    }
    for (const auto& l : layers_) {
        // The last term is the four norms of width D that each layer has: for D = 640 that is 4 *
        // 640 * 4 = 10240 bytes.
        total +=
            l.q.bytesRead() + l.o.bytesRead() + l.gate.bytesRead() + l.up.bytesRead() + l.down.bytesRead() + 4 * D * 4;
        // Sharing layers loaded no key and value matrices, which the row count shows.
        if (l.k.rows() > 0) total += l.k.bytesRead() + l.v.bytesRead();
        if (P > 0) total += l.perLayerGate.bytesRead() + l.perLayerProjection.bytesRead() + D * 4;
    }
    return total;
}

}  // namespace murvel

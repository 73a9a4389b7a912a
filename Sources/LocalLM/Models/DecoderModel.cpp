/*
 * Runs a Llama-like decoder: qwen2Shape turns a config into checked dimensions, the constructor
 * loads the weights by them, and forward takes tokens through the layers and writes the logits of
 * the last position. The layers share one workspace, work_: norms write work_.x, the attention and
 * feed-forward steps leave their result in work_.projected, and the residual sums collect in
 * work_.h. Each result must therefore be added before the next step overwrites it, and two forward
 * calls on one model must not overlap.
 */
#include "LocalLM/Models/DecoderModel.hpp"

#include "LocalLM/Error.hpp"
#include "LocalLM/Kernels/GatedActivation.hpp"
#include "LocalLM/Models/LayerStep.hpp"
#include "LocalLM/ThreadChooser.hpp"
#include "LocalLM/ThreadPool.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

namespace murvel {
namespace {

// Element-wise work of a prompt chunk is large enough to share out; a decode step's is not.
template <class Body>
void forRows(int rows, Body&& body) {
    // Rows may run on several threads at once, so body must write only to the data of the row it
    // is given.
    ThreadPool::shared().parallelFor(rows, 8, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t r = b; r < e; ++r) body(int(r));
    });
}

}  // namespace

// Builds the shape and rejects impossible dimensions before any weight is loaded. For example,
// hidden_size 896 with 14 heads gives a head dimension of 64, and with 2 key/value heads each of
// those serves 7 query heads.
DecoderShape qwen2Shape(const ModelConfig& config) {
    DecoderShape s;
    s.hidden = config.integer("hidden_size");
    s.layers = config.integer("num_hidden_layers");
    s.intermediate = config.integer("intermediate_size");
    s.heads = config.integer("num_attention_heads");
    // Without this key, every query head has a key/value head of its own.
    s.kvHeads = config.integer("num_key_value_heads", s.heads);
    s.vocabulary = config.integer("vocab_size");
    s.normEps = float(config.number("rms_norm_eps", 1e-6));
    s.ropeTheta = config.number("rope_theta", 1e6);
    s.tiedEmbedding = config.boolean("tie_word_embeddings", true);
    s.qkvBias = true;
    // Has to come before the divisibility test, whose remainders would otherwise divide by zero.
    if (s.hidden <= 0 || s.layers <= 0 || s.intermediate <= 0 || s.heads <= 0 || s.kvHeads <= 0 || s.vocabulary <= 0)
        throw ModelFormatError("config.json has a non-positive dimension");
    if (s.hidden % s.heads != 0 || s.heads % s.kvHeads != 0)
        throw ModelFormatError(
            "config.json: hidden_size must divide into the heads, and the heads into the key/value heads");
    s.headDim = s.hidden / s.heads;
    // Rotary embedding turns components in pairs, so an odd head would leave one over.
    if (s.headDim % 2 != 0) throw ModelFormatError("config.json: the head dimension must be even");
    if (config.has("rope_scaling") && config.raw["rope_scaling"].is_object()) {
        const auto& scaling = config.raw["rope_scaling"];
        // Either key may name the type, and "type" wins when both are there. "mrope" is accepted
        // like "default": nothing from the scaling object goes into the shape, so both rotate in
        // the same way.
        std::string type = scaling.value("type", scaling.value("rope_type", std::string("default")));
        if (type != "default" && type != "mrope")
            throw ModelFormatError("config.json: rope scaling " + ErrorText::shown(type) + " is not supported");
    }
    return s;
}

// The parameters are moved from before the body runs, so the body may use only the members. The
// shape's dimensions are passed to each load as the expected sizes.
DecoderModel::DecoderModel(ModelConfig config, DecoderShape shape, WeightStore weights, ComputePrecision precision)
    : config_(std::move(config)), shape_(std::move(shape)), weights_(std::move(weights)), precision_(precision) {
    const auto& w = weights_;
    const std::string& p = shape_.prefix;
    const int D = shape_.hidden, d = shape_.headDim;
    embedding_ = QuantizedLinear::load(w, p + "embed_tokens", config_, shape_.vocabulary, D, false);
    // Weights without a separate head use the embedding as the head, even when the config says
    // they are not tied.
    if (shape_.tiedEmbedding || !w.contains("lm_head.weight"))
        head_ = embedding_;
    else
        head_ = QuantizedLinear::load(w, "lm_head", config_, shape_.vocabulary, D, false);
    finalNorm_ = loadVector(w, p + "norm.weight", D);
    // Layers load side by side (widening their scales is most of the load time); the first
    // failure is reported once all have stopped.
    layers_.resize(std::size_t(shape_.layers));
    // One slot per layer, like layers_. Both vectors have their final size before the loop starts,
    // so threads can fill different slots without a lock.
    std::vector<std::exception_ptr> failures(std::size_t(shape_.layers));
    ThreadPool::shared().parallelFor(shape_.layers, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t index = begin; index < end; ++index) {
            int i = int(index);
            try {
                std::string l = p + "layers." + std::to_string(i) + ".";
                Layer& layer = layers_[std::size_t(i)];
                layer.inputNorm = loadVector(w, l + "input_layernorm.weight", D);
                layer.postAttentionNorm = loadVector(w, l + "post_attention_layernorm.weight", D);
                // The output width comes first, then the input width. With hidden 896, 14 heads, 2
                // key/value heads and d = 64, q is 896 by 896, while k and v are 128 by 896.
                layer.q =
                    QuantizedLinear::load(w, l + "self_attn.q_proj", config_, shape_.heads * d, D, shape_.qkvBias);
                layer.k =
                    QuantizedLinear::load(w, l + "self_attn.k_proj", config_, shape_.kvHeads * d, D, shape_.qkvBias);
                layer.v =
                    QuantizedLinear::load(w, l + "self_attn.v_proj", config_, shape_.kvHeads * d, D, shape_.qkvBias);
                layer.o = QuantizedLinear::load(w, l + "self_attn.o_proj", config_, D, shape_.heads * d, false);
                // These norms are one head wide, not heads * d: forward applies the same d weights
                // to every head.
                if (shape_.qkNorm) {
                    layer.qNorm = loadVector(w, l + "self_attn.q_norm.weight", d);
                    layer.kNorm = loadVector(w, l + "self_attn.k_norm.weight", d);
                }
                layer.gate = QuantizedLinear::load(w, l + "mlp.gate_proj", config_, shape_.intermediate, D, false);
                layer.up = QuantizedLinear::load(w, l + "mlp.up_proj", config_, shape_.intermediate, D, false);
                layer.down = QuantizedLinear::load(w, l + "mlp.down_proj", config_, D, shape_.intermediate, false);
            } catch (...) {
                failures[std::size_t(i)] = std::current_exception();
            }
        }
    });
    // Scanned by layer index, so the message does not depend on how the threads were scheduled: if
    // layers 3 and 7 fail, layer 3 is reported.
    for (const auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
    frequencies_ = layers::ropeFrequencies(d, shape_.ropeTheta);
    // Room for a single token is enough until forward sees a longer input and grows the workspace.
    reserve(1);
}

// Sums everything afresh and replaces the previous lease instead of adjusting it, so it can be
// called after any growth without counting earlier bytes again.
void DecoderModel::countHeapMemory() {
    std::uint64_t total = floatBytes(finalNorm_, frequencies_) + embedding_.heapBytes() + head_.heapBytes();
    for (const Layer& l : layers_)
        total += floatBytes(l.inputNorm, l.postAttentionNorm, l.qNorm, l.kNorm) + l.q.heapBytes() + l.k.heapBytes() +
                 l.v.heapBytes() + l.o.heapBytes() + l.gate.heapBytes() + l.up.heapBytes() + l.down.heapBytes();
    total += work_.floatBytes();
    heapLease_ = ExternalMemoryLease(total);
}

// One cache per layer, in layer order, because forward pairs cache[i] with layers_[i]. The caller
// holds the list, and the model keeps no reference to it.
KVCacheList DecoderModel::newCache() const {
    KVCacheList cache;
    for (int i = 0; i < shape_.layers; ++i) cache.push_back(std::make_shared<GrowingKVCache>());
    return cache;
}

// The memory is recounted only when work_.reserve returns true, which spares steps that fit the
// present workspace a walk over the layers here.
void DecoderModel::reserve(int tokens) {
    const std::size_t d = std::size_t(shape_.headDim);
    if (work_.reserve(tokens, std::size_t(shape_.hidden), shape_.heads * d, shape_.kvHeads * d,
                      std::size_t(shape_.intermediate)))
        countHeapMemory();
}

// Pre-norm blocks: x = norm(h); h += attention(x); x = norm(h); h += feedForward(x). The norms and
// residual adds of a prompt chunk are shared out by rows.
void DecoderModel::forward(std::span<const std::int32_t> tokens, KVCacheList& cache, std::span<float> logits) {
    ThreadChooser::beforeStep();
    // Everything below relies on this check: row L - 1 is addressed, so there must be at least one
    // token, and tokens index the embedding's rows.
    layers::checkForwardInput(tokens, cache, shape_.layers, logits, shape_.vocabulary);
    const int L = int(tokens.size());
    reserve(L);
    const int D = shape_.hidden, d = shape_.headDim, H = shape_.heads, Hkv = shape_.kvHeads;
    // Taken after reserve, which may reallocate the buffer. It holds L rows of D floats, one row
    // per token.
    float* h = work_.h.data();
    // Chosen anew in each call, since setPrecision may change the precision between steps.
    const kernels::GatedActivation silu =
        precision_ == ComputePrecision::fast ? kernels::fastSiluMultiply() : layers::siluMultiply;
    for (int t = 0; t < L; ++t) embedding_.dequantizeRow(tokens[std::size_t(t)], h + std::size_t(t) * D);
    layers::LayerStep step(work_, precision_, L);

    for (int i = 0; i < shape_.layers; ++i) {
        Layer& layer = layers_[std::size_t(i)];
        KVCache& layerCache = *cache[std::size_t(i)];
        // The number of positions already cached is the position of the first new token: after 10
        // tokens, a chunk of 3 takes positions 10, 11 and 12. It is read before the attention step
        // gets the cache.
        const int offset = layerCache.offset();
        forRows(L, [&](int t) {
            layers::rmsNorm(h + std::size_t(t) * D, layer.inputNorm, shape_.normEps, 1, D,
                            work_.x.data() + std::size_t(t) * D);
        });
        layers::AttentionShape a;
        a.tokens = L;
        a.heads = H;
        a.kvHeads = Hkv;
        a.headDim = d;
        a.firstPosition = offset;
        // A sliding layer's window is its rotating cache's size.
        a.window = layerCache.maxSize().value_or(0);
        // Dot products over d components grow with d, and dividing by its square root evens that
        // out: a head dimension of 64 gives 0.125.
        a.scale = 1.0f / std::sqrt(float(d));
        // Handed to the attention step, to run once work_.q and work_.k hold this layer's
        // products. Both changes are made in place, and the norm must come before the rotation:
        // its weights differ by component, so applying them to rotated pairs would give other
        // values.
        auto prepare = [&] {
            if (shape_.qkNorm) {
                layers::rmsNorm(work_.q.data(), layer.qNorm, shape_.normEps, L * H, d, work_.q.data());
                layers::rmsNorm(work_.k.data(), layer.kNorm, shape_.normEps, L * Hkv, d, work_.k.data());
            }
            if (shape_.noRope.empty() || !shape_.noRope[std::size_t(i)]) {
                // Queries and keys must turn by the same angles, those of positions offset to
                // offset + L - 1, or their products would no longer depend on relative position.
                const layers::RopeAngles& rope = work_.rope.at(offset, L, frequencies_);
                rope.rotate(work_.q.data(), H, d);
                rope.rotate(work_.k.data(), Hkv, d);
            }
        };
        // The next layer's first products, or the head after the last layer.
        const bool last = i + 1 == shape_.layers;
        // The span in following may point into this array or into head, so both have to live until
        // feedForward returns.
        const QuantizedLinear* next[3];
        const QuantizedLinear* head[] = {&head_};
        const auto following = last ? std::span<const QuantizedLinear* const>(head)
                                    : layers::firstProducts(layers_[std::size_t(i) + 1], true, next);
        if (last && L > 1) {
            // Past the cache, the last layer is needed for the last token only (a 24th of a chunk's work
            // for a 24-layer model): its row alone, from here to the head.
            step.attentionOfLast(layer, true, layerCache, a, prepare);
            // In h the last token stays in row L - 1, but its attention result is in row 0 of
            // work_.projected and its norm goes to row 0 of work_.x, where a step over one token
            // works. With L = 5, row 4 of h is updated from row 0 of projected. The earlier rows
            // of h miss this layer's output, and nothing reads them afterwards.
            float* row = h + std::size_t(L - 1) * D;
            for (int j = 0; j < D; ++j) row[j] += work_.projected[std::size_t(j)];
            layers::rmsNorm(row, layer.postAttentionNorm, shape_.normEps, 1, D, work_.x.data());
            layers::LayerStep(work_, precision_, 1).feedForward(layer, silu, following);
            for (int j = 0; j < D; ++j) row[j] += work_.projected[std::size_t(j)];
            break;
        }
        step.attention(layer, true, layerCache, a, prepare);
        // The residual add and the norm before the feed-forward share one pass, as the norm of a
        // row needs only that row's finished sum.
        forRows(L, [&](int t) {
            float* row = h + std::size_t(t) * D;
            const float* add = work_.projected.data() + std::size_t(t) * D;
            for (int j = 0; j < D; ++j) row[j] += add[j];
            layers::rmsNorm(row, layer.postAttentionNorm, shape_.normEps, 1, D, work_.x.data() + std::size_t(t) * D);
        });
        step.feedForward(layer, silu, following);
        forRows(L, [&](int t) {
            float* row = h + std::size_t(t) * D;
            const float* add = work_.projected.data() + std::size_t(t) * D;
            for (int j = 0; j < D; ++j) row[j] += add[j];
        });
    }
    // Only the last position's logits are needed, also when a prompt chunk is fed.
    layers::rmsNorm(h + std::size_t(L - 1) * D, finalNorm_, shape_.normEps, 1, D, work_.last.data());
    // The next step starts with the first layer's first products.
    const QuantizedLinear* first[3];
    step.head(head_, logits, layers::firstProducts(layers_[0], true, first));
    // The activation buffers grow inside the products.
    countHeapMemory();
}

// Estimates the bytes read to decode one token: the head, each layer's seven matrices, and the
// norms as 4-byte floats, one final and two per layer. With hidden 896, each norm adds 3584 bytes.
// The embedding lookup is left out, as it takes one row and not the whole matrix.
std::uint64_t DecoderModel::weightBytesPerToken() const {
    std::uint64_t total = head_.bytesRead() + std::uint64_t(shape_.hidden) * 4;
    for (const auto& l : layers_)
        total += l.q.bytesRead() + l.k.bytesRead() + l.v.bytesRead() + l.o.bytesRead() + l.gate.bytesRead() +
                 l.up.bytesRead() + l.down.bytesRead() + 2 * std::uint64_t(shape_.hidden) * 4;
    return total;
}

}  // namespace murvel

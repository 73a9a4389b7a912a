#pragma once

#include "LocalLM/KVCache.hpp"
#include "LocalLM/Kernels/GatedActivation.hpp"
#include "LocalLM/LanguageModel.hpp"
#include "LocalLM/Models/Layers.hpp"
#include "LocalLM/Models/QuantizedLinear.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace murvel::layers {

// The products of one decoder layer: attention's q, k, v and o, the gated feed-forward block's gate, up
// and down. A layer that reads another layer's cache has no k or v.
struct LayerProducts {
    QuantizedLinear q, k, v, o, gate, up, down;
};

// The buffers a forward pass works in, sized for the longest chunk fed so far.
struct LayerWorkspace {
    std::vector<float> h, x, q, k, v, attention, projected, gate, up, last;
    RopeAngles rope;
    ActivationBuffers activations;
    ActivationBuffers hidden;  // the down product's input
    int tokens = 0;

    // Grows every buffer for `tokens` rows of the given widths; false when they already fit.
    bool reserve(int tokens, std::size_t hiddenWidth, std::size_t queryWidth, std::size_t keyValueWidth,
                 std::size_t intermediate);
    std::uint64_t floatBytes() const;
};

// What every forward checks before it runs: at least one token, each inside the vocabulary, a cache of
// `cacheEntries` entries, room for the logits.
void checkForwardInput(std::span<const std::int32_t> tokens, const KVCacheList& cache, int cacheEntries,
                       std::span<const float> logits, int vocabulary);

// The products a layer starts with, in `into`: q, k and v, or q alone for a layer that reads another's
// cache. What the product before them names to load ahead.
std::span<const QuantizedLinear* const> firstProducts(const LayerProducts& layer, bool keysAndValues,
                                                      const QuantizedLinear* (&into)[3]);

// One layer's attention and feed-forward products over a workspace, with the load-ahead plan every family
// shares: while q/k/v run, the threads that run out of work load the cached rows attention reads, then o,
// then gate and up (attention leaves much of the bus idle); o loads gate and up; the feed-forward block
// loads what the family names next (the next layer's first products, or the head). A family's forward
// calls these in order with its own norms, attention shape and activation around them.
class LayerStep {
public:
    LayerStep(LayerWorkspace& work, ComputePrecision precision, int tokens)
        : work_(work), precision_(precision), tokens_(tokens) {}

    // work.q (and work.k, work.v when the layer keeps its own keys and values) from work.x; then `prepare`
    // (the family's query/key norms and rotary embedding), the append of keys and values, attention over the
    // cache, and o into work.projected.
    template <class Prepare>
    void attention(const LayerProducts& layer, bool keysAndValues, KVCache& cache, const AttentionShape& shape,
                   Prepare&& prepare) {
        project(layer, keysAndValues, cache, shape);
        prepare();
        attend(layer, keysAndValues, cache, shape);
    }

    // As attention(), for the last layer of a chunk of several tokens: every token's keys and values go to
    // the cache, but attention and o run for the last token alone, into the first row of work.attention and
    // work.projected. No later layer reads the other tokens' outputs and only the last position's logits are
    // asked for; a token's arithmetic does not depend on the others beside it, so the bits are the same.
    template <class Prepare>
    void attentionOfLast(const LayerProducts& layer, bool keysAndValues, KVCache& cache, const AttentionShape& shape,
                         Prepare&& prepare) {
        project(layer, keysAndValues, cache, shape);
        prepare();
        attendLast(layer, keysAndValues, cache, shape);
    }

    // The gated feed-forward block from work.x into work.projected, loading `next` ahead.
    void feedForward(const LayerProducts& layer, kernels::GatedActivation activation,
                     std::span<const QuantizedLinear* const> next);

    // The output head over work.last into the logits, loading `next` (the next step's first products) ahead.
    void head(const QuantizedLinear& head, std::span<float> logits, std::span<const QuantizedLinear* const> next);

private:
    void project(const LayerProducts& layer, bool keysAndValues, const KVCache& cache, const AttentionShape& shape);
    void attend(const LayerProducts& layer, bool keysAndValues, KVCache& cache, const AttentionShape& shape);
    void attendLast(const LayerProducts& layer, bool keysAndValues, KVCache& cache, const AttentionShape& shape);

    LayerWorkspace& work_;
    ComputePrecision precision_;
    int tokens_;
};

}  // namespace murvel::layers

#pragma once

#include "LocalLM/Array.hpp"
#include "LocalLM/KVCache.hpp"
#include "LocalLM/ModelConfig.hpp"

#include <cstdint>
#include <span>

namespace murvel {

// How quantised matrix products treat the activations: `reference` multiplies float activations
// with the dequantised weights; `fast` quantises the activations to 8 bits once per product and
// uses integer dot products (logits then differ from reference by a small measured amount).
enum class ComputePrecision { reference, fast };

// A loaded causal language model. Not safe for concurrent use; one generation at a time.
class LanguageModel {
public:
    virtual ~LanguageModel() = default;

    virtual const ModelConfig& config() const = 0;
    virtual int vocabularySize() const = 0;
    virtual int layerCount() const = 0;

    // Fresh, empty per-layer caches of the kinds this architecture uses.
    virtual KVCacheList newCache() const = 0;

    // Runs the tokens through the model, extending every layer of `cache`, and writes the logits of
    // the last position (vocabularySize() floats) to `logits`. Allocates nothing once warmed up.
    virtual void forward(std::span<const std::int32_t> tokens, KVCacheList& cache, std::span<float> logits) = 0;
    // The same, returning the logits as an array [1, vocabularySize()].
    Array forward(std::span<const std::int32_t> tokens, KVCacheList& cache);
    // As forward, but with the logits of every position: row t of `logits` (tokens.size() rows of
    // vocabularySize()) holds what forward would give after tokens[0..t]. Each row's bits are those of
    // feeding the tokens one at a time. This default does exactly that, one pass per token.
    virtual void forwardAll(std::span<const std::int32_t> tokens, KVCacheList& cache, std::span<float> logits);
    // Whether forwardAll runs the tokens as one pass (costing little more than one token while the
    // weights' stream dominates), rather than one pass per token.
    virtual bool forwardsAllInOnePass() const { return false; }

    virtual void setPrecision(ComputePrecision precision) = 0;
    virtual ComputePrecision precision() const = 0;

    // Bytes of weights a decode step reads (quantised matrices with their scales and biases, norms).
    virtual std::uint64_t weightBytesPerToken() const = 0;
    // Bytes of weights held (mapped or owned).
    virtual std::uint64_t weightBytes() const = 0;
};

}  // namespace murvel

/*
 * Carries out the steps of a decoder layer on buffers shared through a LayerWorkspace. Data goes
 * from x through project into q, k and v, through attend or attendLast into attention and
 * projected, and through feedForward from x into projected again; head turns last into logits. The
 * caller fills x before project and again before feedForward, and must use projected before the
 * next step overwrites it. Most products also name the matrices that come next so that they can be
 * loaded ahead.
 */
#include "LocalLM/Models/LayerStep.hpp"

#include "LocalLM/Error.hpp"
#include "LocalLM/ThreadPool.hpp"

#include <string>

namespace murvel::layers {

bool LayerWorkspace::reserve(int rows, std::size_t hiddenWidth, std::size_t queryWidth, std::size_t keyValueWidth,
                             std::size_t intermediate) {
    // Buffers only grow, and only the row count is compared, so callers must pass the same widths
    // every time. A true result means that pointers taken earlier may no longer be valid.
    if (rows <= tokens) return false;
    const std::size_t L = std::size_t(rows);
    h.resize(L * hiddenWidth);
    x.resize(L * hiddenWidth);
    q.resize(L * queryWidth);
    k.resize(L * keyValueWidth);
    v.resize(L * keyValueWidth);
    attention.resize(L * queryWidth);
    projected.resize(L * hiddenWidth);
    gate.resize(L * intermediate);
    up.resize(L * intermediate);
    // Holds a single row whatever the token count, since logits are computed for one token.
    last.resize(hiddenWidth);
    tokens = rows;
    return true;
}

std::uint64_t LayerWorkspace::floatBytes() const {
    return murvel::floatBytes(h, x, q, k, v, attention, projected, gate, up, last);
}

void checkForwardInput(std::span<const std::int32_t> tokens, const KVCacheList& cache, int cacheEntries,
                       std::span<const float> logits, int vocabulary) {
    if (tokens.empty()) throw LocalLMError("forward needs at least one token");
    if (int(cache.size()) != cacheEntries)
        throw LocalLMError("the cache has " + std::to_string(cache.size()) + " layers but the model keeps " +
                           std::to_string(cacheEntries));
    for (const auto& layer : cache)
        if (!layer) throw LocalLMError("the cache list holds an empty layer");
    if (logits.size() < std::size_t(vocabulary)) throw LocalLMError("the logits buffer is smaller than the vocabulary");
    // Ids index rows of the embedding table later, so they are bounded here at both ends.
    for (std::int32_t t : tokens)
        if (t < 0 || t >= vocabulary) throw LocalLMError("token id " + std::to_string(t) + " is outside the vocabulary");
}

std::span<const QuantizedLinear* const> firstProducts(const LayerProducts& layer, bool keysAndValues,
                                                      const QuantizedLinear* (&into)[3]) {
    // All three slots are filled either way; with q first, a view of length 1 is enough for a
    // layer without its own keys and values.
    into[0] = &layer.q;
    into[1] = &layer.k;
    into[2] = &layer.v;
    return {into, keysAndValues ? 3u : 1u};
}

void LayerStep::project(const LayerProducts& layer, bool keysAndValues, const KVCache& cache,
                        const AttentionShape& shape) {
    const QuantizedLinear* attentionOut[] = {&layer.o};
    const QuantizedLinear* feedForwardAhead[] = {&layer.gate, &layer.up};
    // Before o's weights, the cached rows attention reads, each loaded by the threads that will read it.
    MemoryRange rows[ThreadPool::maxReadNext - 1];
    const int rowCount = attentionRowsAhead(cache, shape, ThreadPool::shared().activeThreadCount(), rows);
    const QuantizedLinear* inputs[3];
    // Same order as firstProducts, so that cutting the list to matrices.size() leaves only q for a
    // sharing layer.
    float* outs[] = {work_.q.data(), work_.k.data(), work_.v.data()};
    const auto matrices = firstProducts(layer, keysAndValues, inputs);
    matmul(matrices, work_.x.data(), tokens_, std::span<float* const>(outs, matrices.size()), precision_,
           work_.activations, attentionOut, feedForwardAhead, std::span<const MemoryRange>(rows, std::size_t(rowCount)));
}

void LayerStep::attend(const LayerProducts& layer, bool keysAndValues, KVCache& cache, const AttentionShape& shape) {
    // The append comes before attention so that the new tokens can attend to themselves and to
    // each other. A sharing layer finds these rows already added by its source.
    if (keysAndValues) cache.append(work_.k.data(), work_.v.data(), tokens_, shape.kvHeads, shape.headDim);
    layers::attention(work_.q.data(), cache, shape, work_.attention.data());
    const QuantizedLinear* feedForwardAhead[] = {&layer.gate, &layer.up};
    matmul(layer.o, work_.attention.data(), tokens_, work_.projected.data(), precision_, work_.activations,
           feedForwardAhead);
}

void LayerStep::attendLast(const LayerProducts& layer, bool keysAndValues, KVCache& cache,
                           const AttentionShape& shape) {
    // All tokens enter the cache even though only the last one asks a query; later steps need
    // their keys and values.
    if (keysAndValues) cache.append(work_.k.data(), work_.v.data(), tokens_, shape.kvHeads, shape.headDim);
    AttentionShape last = shape;
    last.tokens = 1;
    // With firstPosition 7 and 3 tokens the last one is at position 9, and its query starts 2 *
    // width floats into q. The result lands in row 0 of attention, and so in row 0 of projected.
    last.firstPosition = shape.firstPosition + tokens_ - 1;
    const std::size_t width = std::size_t(shape.heads) * std::size_t(shape.headDim);
    layers::attention(work_.q.data() + std::size_t(tokens_ - 1) * width, cache, last, work_.attention.data());
    const QuantizedLinear* feedForwardAhead[] = {&layer.gate, &layer.up};
    matmul(layer.o, work_.attention.data(), 1, work_.projected.data(), precision_, work_.activations,
           feedForwardAhead);
}

void LayerStep::feedForward(const LayerProducts& layer, kernels::GatedActivation activation,
                            std::span<const QuantizedLinear* const> next) {
    gatedFeedForward({&layer.gate, &layer.up, &layer.down, activation}, work_.x.data(), tokens_, work_.gate.data(),
                     work_.up.data(), work_.projected.data(), precision_, work_.activations, work_.hidden, next);
}

void LayerStep::head(const QuantizedLinear& head, std::span<float> logits,
                     std::span<const QuantizedLinear* const> next) {
    matmul(head, work_.last.data(), 1, logits.data(), precision_, work_.activations, next);
}

}  // namespace murvel::layers

#pragma once

#include "LocalLM/KVCache.hpp"
#include "LocalLM/Memory.hpp"
#include "LocalLM/ThreadPool.hpp"

#include <span>
#include <vector>

namespace murvel::layers {

// y = x / sqrt(mean(x²) + eps) * (weight + weightOffset), for `rows` rows of `n`; in place allowed.
// An empty weight means no scale (the norm alone).
void rmsNorm(const float* x, const std::vector<float>& weight, float eps, int rows, int n, float* y,
             float weightOffset = 0.0f);

// Inverse frequencies of rotate-half RoPE over `rotated` of the head dimensions.
std::vector<float> ropeFrequencies(int rotated, double base);
// Rotate-half RoPE at positions offset, offset+1, … (times positionScale). Every layer of a step that
// shares the frequencies rotates by the same angles, so their cosines and sines are worked out again
// only when the positions or the frequencies change.
class RopeAngles {
public:
    RopeAngles& at(int offset, int tokens, const std::vector<float>& frequencies, float positionScale = 1.0f);
    // Rotates `heads` vectors of `headDim` per token in x ([tokens][heads][headDim]), tokens as given to
    // at(); dimensions beyond twice the frequencies pass through.
    void rotate(float* x, int heads, int headDim) const;

private:
    CountedVector<float> values_;  // per token: the cosines, then the sines
    CountedVector<float> frequencies_;
    int offset_ = -1, tokens_ = 0;
    float scale_ = 0;
};

struct AttentionShape {
    int tokens = 1;  // new queries
    int heads = 1;   // query heads
    int kvHeads = 1;
    int headDim = 64;
    int firstPosition = 0;  // absolute position of the first new query
    int window = 0;         // sliding window (0: none)
    float scale = 0.125f;
    float softcap = 0.0f;  // 0: none
};

// out[t][h] = softmax(q[t][h] · K / √d, causal and windowed by absolute position) · V over the cache.
void attention(const float* q, const KVCache& cache, const AttentionShape& shape, float* out);

// The cached key and value rows that attention of one new token reads, named before the token's own row
// is appended (or after, by a layer that reads another's cache), each with the threads (of `threads` at work) whose
// runs of the jobs read it; their count. None when the cache is not one this knows; those that do not fit in `into` are
// left out. Loading them ahead only changes speed: after the weights streamed through, a cold job took 3-4 times a hot
// one.
int attentionRowsAhead(const KVCache& cache, const AttentionShape& shape, int threads, std::span<MemoryRange> into);

void siluMultiply(const float* gate, const float* up, int n, float* out);
void geluApproxMultiply(const float* gate, const float* up, int n, float* out);

}  // namespace murvel::layers

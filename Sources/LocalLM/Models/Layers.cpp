#include "LocalLM/Models/Layers.hpp"

#include "LocalLM/Kernels/QuantizedKernels.hpp"
#include "LocalLM/ThreadPool.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace murvel::layers {

void rmsNorm(const float* x, const std::vector<float>& weight, float eps, int rows, int n, float* y,
             float weightOffset) {
    for (int r = 0; r < rows; ++r) {
        const float* xr = x + std::size_t(r) * n;
        float* yr = y + std::size_t(r) * n;
        float sum = 0;
        for (int j = 0; j < n; ++j) sum += xr[j] * xr[j];
        float inverse = 1.0f / std::sqrt(sum / float(n) + eps);
        if (weight.empty())
            for (int j = 0; j < n; ++j) yr[j] = xr[j] * inverse;
        else
            for (int j = 0; j < n; ++j) yr[j] = xr[j] * inverse * (weight[std::size_t(j)] + weightOffset);
    }
}

std::vector<float> ropeFrequencies(int rotated, double base) {
    std::vector<float> f(std::size_t(rotated / 2));
    for (int k = 0; k < rotated / 2; ++k) f[std::size_t(k)] = float(1.0 / std::pow(base, double(2 * k) / rotated));
    return f;
}

void applyRope(float* x, int tokens, int heads, int headDim, int offset, const std::vector<float>& frequencies,
               float positionScale) {
    int half = int(frequencies.size());
    for (int t = 0; t < tokens; ++t) {
        float position = float(offset + t) * positionScale;
        for (int k = 0; k < half; ++k) {
            float angle = position * frequencies[std::size_t(k)];
            float c = std::cos(angle), s = std::sin(angle);
            for (int h = 0; h < heads; ++h) {
                float* v = x + (std::size_t(t) * heads + h) * headDim;
                float a = v[k], b = v[k + half];
                v[k] = a * c - b * s;
                v[k + half] = a * s + b * c;
            }
        }
    }
}

void attention(const float* q, const KVCache& cache, const AttentionShape& shape, float* out) {
    const int d = shape.headDim, length = cache.length(), group = shape.heads / shape.kvHeads;
    const auto& k = kernels::bestKernels();
    const int keep = [&] {
        auto* rotating = dynamic_cast<const RotatingKVCache*>(&cache);
        return rotating ? rotating->keep() : 0;
    }();
    // Sums run over the slots in position order, so a rotated cache (fed token by token) and a
    // temporal one (fed in one piece) add the same terms in the same order and agree to the bit.
    std::vector<int> order(static_cast<std::size_t>(length)), positions(order.size());
    for (int s = 0; s < length; ++s) {
        order[std::size_t(s)] = s;
        positions[std::size_t(s)] = cache.slotPosition(s);
    }
    auto byPosition = [&](int a, int b) { return positions[std::size_t(a)] < positions[std::size_t(b)]; };
    if (!std::is_sorted(order.begin(), order.end(), byPosition)) std::sort(order.begin(), order.end(), byPosition);
    // The slots each new query sees, in position order.
    std::vector<std::vector<int>> visible(static_cast<std::size_t>(shape.tokens));
    for (int t = 0; t < shape.tokens; ++t) {
        const int position = shape.firstPosition + t;
        auto& slots = visible[std::size_t(t)];
        slots.reserve(order.size());
        for (int s : order) {
            int p = positions[std::size_t(s)];
            if (p <= position && (shape.window <= 0 || position - p < shape.window || p < keep)) slots.push_back(s);
        }
    }
    ThreadPool::shared().parallelFor(
        std::int64_t(shape.tokens) * shape.heads, 1, [&](std::int64_t begin, std::int64_t end) {
            thread_local std::vector<float> scores;
            if (scores.size() < std::size_t(length)) scores.resize(std::size_t(length));
            for (std::int64_t job = begin; job < end; ++job) {
                int t = int(job / shape.heads), h = int(job % shape.heads);
                int kv = h / group;
                const float* qv = q + (std::size_t(t) * shape.heads + h) * d;
                float* o = out + (std::size_t(t) * shape.heads + h) * d;
                std::fill(o, o + d, 0.0f);
                const auto& slots = visible[std::size_t(t)];
                const int count = int(slots.size());
                if (count == 0) continue;
                k.scores(qv, cache.keyData(kv), d, slots.data(), count, scores.data());
                float best = -std::numeric_limits<float>::infinity();
                for (int i = 0; i < count; ++i) {
                    float dot = scores[std::size_t(i)] * shape.scale;
                    if (shape.softcap > 0) dot = std::tanh(dot / shape.softcap) * shape.softcap;
                    scores[std::size_t(i)] = dot;
                    best = std::max(best, dot);
                }
                if (!std::isfinite(best)) continue;
                float total = 0;
                for (int i = 0; i < count; ++i) {
                    float w = std::exp(scores[std::size_t(i)] - best);
                    scores[std::size_t(i)] = w;
                    total += w;
                }
                float inverse = 1.0f / total;
                for (int i = 0; i < count; ++i) scores[std::size_t(i)] *= inverse;
                k.weightedSum(cache.valueData(kv), d, slots.data(), scores.data(), count, o);
            }
        });
}

void siluMultiply(const float* gate, const float* up, int n, float* out) {
    for (int i = 0; i < n; ++i) out[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
}

void geluApproxMultiply(const float* gate, const float* up, int n, float* out) {
    const float c = std::sqrt(2.0f / 3.14159265358979f);
    for (int i = 0; i < n; ++i) {
        float x = gate[i];
        out[i] = 0.5f * x * (1.0f + std::tanh(c * (x + 0.044715f * x * x * x))) * up[i];
    }
}

}  // namespace murvel::layers

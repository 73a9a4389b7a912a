/*
 * Plain-loop attention kernels that work for any head dimension and apply the softcap, which is
 * why the vector kernels fall back to them. The prefetch arguments are accepted to match the
 * shared signature and ignored.
 */
#include "LocalLM/Kernels/AttentionKernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace murvel::kernels::scalar {

void attentionScores(const float* q, int queries, const float* const* keys, int n, int d, float* scores,
                     const float* const*) {
    for (int r = 0; r < queries; ++r)
        for (int i = 0; i < n; ++i) {
            const float* k = keys[i];
            const float* qr = q + std::size_t(r) * d;
            float sum = 0;
            for (int j = 0; j < d; ++j) sum += qr[j] * k[j];
            scores[std::size_t(r) * n + i] = sum;
        }
}

// Adds onto what `out` already holds, so the caller must initialise it; attentionScores overwrites
// instead.
void attentionValues(const float* weights, int queries, const float* const* values, int n, int d, float* out,
                     const float* const*, int) {
    for (int r = 0; r < queries; ++r)
        for (int i = 0; i < n; ++i) {
            const float* v = values[i];
            float w = weights[std::size_t(r) * n + i];
            float* o = out + std::size_t(r) * d;
            for (int j = 0; j < d; ++j) o[j] += w * v[j];
        }
}

void attentionSoftmax(float* scores, int queries, int n, float scale, float softcap, float* max, float* sum) {
    for (int r = 0; r < queries; ++r) {
        float* row = scores + std::size_t(r) * n;
        float best = -std::numeric_limits<float>::infinity();
        for (int i = 0; i < n; ++i) {
            float dot = row[i] * scale;
            // Bends the score smoothly into ±softcap before the maximum is taken: with softcap 50,
            // 100 becomes tanh(2) * 50, about 48.2.
            if (softcap > 0) dot = std::tanh(dot / softcap) * softcap;
            row[i] = dot;
            best = std::max(best, dot);
        }
        float total = 0;
        for (int i = 0; i < n; ++i) {
            // Scores 2 and 1 become 1 and about 0.368, total 1.368; dividing by the total is left
            // to the caller.
            row[i] = std::exp(row[i] - best);
            total += row[i];
        }
        max[r] = best;
        sum[r] = total;
    }
}

}  // namespace murvel::kernels::scalar

/*
 * Plain-loop kernels that run on any CPU and fill the gaps in the vector sets. quantize turns
 * float activations into two int8 planes in a shuffled order, and dotInt8 reads them back through
 * the same storedIndex, so the two must agree on layout and scales. dotFloat skips that step and
 * multiplies the original activations by dequantised weights. scalarKernels publishes these in a
 * table, while the two gated activations are reached by name.
 */
#include "LocalLM/Kernels/QuantizedKernels.hpp"

#include "LocalLM/Kernels/AttentionKernels.hpp"
#include "LocalLM/Kernels/GatedActivation.hpp"

#include <algorithm>
#include <cmath>

namespace murvel::kernels {
namespace {

// Works on whole blocks and groups only: cols has to be a multiple of both 32 and groupSize, or
// the tail of each row is left out.
void quantize(const float* x, int tokens, int cols, int groupSize, std::int8_t* values, std::int8_t* residuals,
              float* scales, float* sums, float* laneScales) {
    int groups = cols / groupSize, blocks = cols / activationBlock;
    for (int t = 0; t < tokens; ++t) {
        const float* row = x + std::size_t(t) * cols;
        for (int blk = 0; blk < blocks; ++blk) {
            const float* src = row + std::size_t(blk) * activationBlock;
            float amax = 0;
            for (int j = 0; j < activationBlock; ++j) amax = std::max(amax, std::fabs(src[j]));
            // The block's largest magnitude maps to 127. An all-zero block has step 0, and the
            // zero inverse then gives zero codes instead of a division by zero.
            float step = amax / 127.0f;
            float inverse = step > 0 ? 1.0f / step : 0.0f;
            for (int j = 0; j < activationBlock; ++j) {
                int e = blk * activationBlock + j;
                int g = e / groupSize;
                // The place can fall in the other half of a 64-block: element 3 is stored at 33.
                // Its scale is still that of the 32-block it came from in the original order.
                std::size_t at =
                    std::size_t(t) * cols + std::size_t(g) * groupSize + storedIndex(e % groupSize, groupSize);
                float v = src[j] * inverse;
                // With amax 2.54 the step is 0.02, so 0.506 becomes v = 25.3: high is 25 and the
                // residual 0.3 * 128 rounds to 38. Rounding to nearest leaves at most half a step,
                // so the residual stays within ±64 and fits int8.
                float high = std::nearbyint(v);
                values[at] = std::int8_t(high);
                residuals[at] = std::int8_t(std::lrintf((v - high) * float(1 << residualShift)));
            }
            // Divided by 128 so that it applies directly to 128 * high + residual: above,
            // 0.00015625 * 3238 gives back about 0.50594.
            scales[std::size_t(t) * blocks + blk] = step / float(1 << residualShift);
        }
        for (int g = 0; g < groups; ++g) {
            // Summed from the original floats, so the bias term b * Σx carries no quantisation
            // error.
            float sum = 0;
            for (int j = 0; j < groupSize; ++j) sum += row[g * groupSize + j];
            sums[std::size_t(t) * groups + g] = sum;
        }
        if (laneScales) fillLaneScales(scales + std::size_t(t) * blocks, t, cols, laneScales);
    }
}

void dotInt8(const QuantizedWeights& w, const Int8Activations& x, int rowBegin, int rowEnd, float* out,
             std::size_t outStride) {
    int groups = w.cols / w.groupSize, blocks = w.cols / activationBlock;
    int perGroup = w.groupSize / activationBlock;
    for (int r = rowBegin; r < rowEnd; ++r) {
        const std::uint8_t* row = w.packed + std::size_t(r) * w.rowBytes;
        const float* s = w.scales + std::size_t(r) * groups;
        const float* b = w.biases + std::size_t(r) * groups;
        for (int t = 0; t < x.tokens; ++t) {
            const std::int8_t* xv = x.values + std::size_t(t) * x.cols;
            const std::int8_t* xr = x.residuals + std::size_t(t) * x.cols;
            const float* xs = x.scales + std::size_t(t) * blocks;
            const float* xsum = x.sums + std::size_t(t) * groups;
            float acc = 0;
            for (int g = 0; g < groups; ++g) {
                float scaled = 0;
                for (int blk = 0; blk < perGroup; ++blk) {
                    // Restarted every 32 elements because each block has its own scale. The sums
                    // fit easily: even 8-bit codes give at most 32 * 255 * 127 = 1036320, about
                    // 133 million after the shift.
                    std::int32_t high = 0, low = 0;
                    for (int j = blk * activationBlock; j < (blk + 1) * activationBlock; ++j) {
                        int e = g * w.groupSize + j;
                        // Weight codes are read in original order (e), activations in stored order
                        // (at).
                        int at = g * w.groupSize + storedIndex(j, w.groupSize);
                        std::int32_t c = std::int32_t(code(row, e, w.bits));
                        high += c * xv[at];
                        low += c * xr[at];
                    }
                    std::int32_t isum = high * (1 << residualShift) + low;
                    scaled += xs[g * perGroup + blk] * float(isum);
                }
                acc += s[g] * scaled + b[g] * xsum[g];
            }
            // Indexed by the absolute row, not from rowBegin, so calls over disjoint row ranges
            // can fill one output.
            out[std::size_t(t) * outStride + r] = acc;
        }
    }
}

void dotFloat(const QuantizedWeights& w, const float* x, int tokens, int rowBegin, int rowEnd, float* out,
              std::size_t outStride) {
    int groups = w.cols / w.groupSize;
    // Holds one dequantised stretch of a row; wider rows go through in pieces, 10000 columns as
    // 8192 and then 1808. The even size keeps each piece starting on a whole byte of 4-bit codes.
    float row[8192];
    for (int r = rowBegin; r < rowEnd; ++r) {
        const std::uint8_t* packed = w.packed + std::size_t(r) * w.rowBytes;
        const float* s = w.scales + std::size_t(r) * groups;
        const float* b = w.biases + std::size_t(r) * groups;
        for (int c0 = 0; c0 < w.cols; c0 += 8192) {
            int width = std::min(8192, w.cols - c0);
            if (w.bits == 4) {  // two codes per byte, low nibble first
                for (int j = 0; j < width; j += 2) {
                    int e = c0 + j;
                    std::uint8_t byte = packed[e / 2];
                    float sg = s[e / w.groupSize], bg = b[e / w.groupSize];
                    row[j] = sg * float(byte & 0x0f) + bg;
                    row[j + 1] = sg * float(byte >> 4) + bg;
                }
            } else {
                for (int j = 0; j < width; ++j) {
                    int e = c0 + j;
                    row[j] = s[e / w.groupSize] * float(code(packed, e, w.bits)) + b[e / w.groupSize];
                }
            }
            for (int t = 0; t < tokens; ++t) {
                const float* xt = x + std::size_t(t) * w.cols + c0;
                double acc = 0;
                for (int j = 0; j < width; ++j) acc += double(row[j]) * xt[j];
                // The first piece overwrites the output and later ones add to it, so the caller
                // need not clear it.
                float* o = out + std::size_t(t) * outStride + r;
                *o = (c0 == 0 ? 0.0f : *o) + float(acc);
            }
        }
    }
}

std::size_t argMax(const float* x, std::size_t n) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (x[i] > x[best]) best = i;
    return best;
}

}  // namespace

const KernelSet& scalarKernels() {
    // dotBlocked stays null here, which tells callers to leave the weights unblocked.
    static const KernelSet set{.name = "scalar",
                               .quantize = quantize,
                               .dotInt8 = dotInt8,
                               .dotFloat = dotFloat,
                               .attentionScores = scalar::attentionScores,
                               .attentionValues = scalar::attentionValues,
                               .attentionSoftmax = scalar::attentionSoftmax,
                               .argMax = argMax};
    return set;
}

void scalar::siluMultiply(const float* gate, const float* up, int n, float* out) {
    // For a very negative gate the exponential overflows to infinity and the quotient becomes a
    // zero: -100 gives -0 before the product with up.
    for (int i = 0; i < n; ++i) out[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
}

void scalar::geluApproxMultiply(const float* gate, const float* up, int n, float* out) {
    // This is √(2/π), about 0.798. A gate of 1 gives tanh(0.8336) ≈ 0.682 and so 0.841 * up.
    const float c = std::sqrt(2.0f / 3.14159265358979f);
    for (int i = 0; i < n; ++i) {
        float x = gate[i];
        out[i] = 0.5f * x * (1.0f + std::tanh(c * (x + 0.044715f * x * x * x))) * up[i];
    }
}

}  // namespace murvel::kernels

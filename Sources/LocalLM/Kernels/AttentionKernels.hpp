#pragma once

// The attention kernels of each instruction set, for the dispatcher's tables (see AttentionScores and
// AttentionValues in QuantizedKernels.hpp).

namespace murvel::kernels {

namespace scalar {
void attentionScores(const float* q, int queries, const float* const* keys, int n, int d, float* scores,
                     const float* const* next);
void attentionValues(const float* weights, int queries, const float* const* values, int n, int d, float* out,
                     const float* const* next, int nextRows);
void attentionSoftmax(float* scores, int queries, int n, float scale, float softcap, float* max, float* sum);
}  // namespace scalar

namespace avx2 {
void attentionScores(const float* q, int queries, const float* const* keys, int n, int d, float* scores,
                     const float* const* next);
void attentionValues(const float* weights, int queries, const float* const* values, int n, int d, float* out,
                     const float* const* next, int nextRows);
// The AVX-512 softmax on eight lanes, to the bit.
void attentionSoftmax(float* scores, int queries, int n, float scale, float softcap, float* max, float* sum);
}  // namespace avx2

namespace avx512 {
void attentionScores(const float* q, int queries, const float* const* keys, int n, int d, float* scores,
                     const float* const* next);
void attentionValues(const float* weights, int queries, const float* const* values, int n, int d, float* out,
                     const float* const* next, int nextRows);
void attentionSoftmax(float* scores, int queries, int n, float scale, float softcap, float* max, float* sum);
}  // namespace avx512

}  // namespace murvel::kernels

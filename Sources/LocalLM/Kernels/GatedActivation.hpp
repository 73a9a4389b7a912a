#pragma once

// The gated activations of the feed-forward blocks: SwiGLU, out[i] = gate[i] · σ(gate[i]) · up[i], and the
// tanh-approximated GeGLU, out[i] = gelu(gate[i]) · up[i]. Prompt chunks spend a tenth of their time here
// when each exp or tanh is a library call, so the fast path has vector forms; the scalar ones stay for
// the reference path and machines without AVX2.

namespace murvel::kernels {

using GatedActivation = void (*)(const float* gate, const float* up, int n, float* out);

namespace scalar {
void siluMultiply(const float* gate, const float* up, int n, float* out);
void geluApproxMultiply(const float* gate, const float* up, int n, float* out);
}  // namespace scalar
namespace avx512 {
// exp within about 2 ulp of std::exp; infinities, zeros and NaN come out as the scalar form gives them.
void siluMultiply(const float* gate, const float* up, int n, float* out);
// As 0.5 x (1 + tanh(y)) = x · σ(2y), which keeps its precision where the tanh form cancels (large
// negative x).
void geluApproxMultiply(const float* gate, const float* up, int n, float* out);
}  // namespace avx512
namespace avx2 {
// The AVX-512 forms on eight lanes, to the bit.
void siluMultiply(const float* gate, const float* up, int n, float* out);
void geluApproxMultiply(const float* gate, const float* up, int n, float* out);
}  // namespace avx2

// The forms for the fast path: the vector ones where the chosen kernel set has them.
GatedActivation fastSiluMultiply();
GatedActivation fastGeluApproxMultiply();

}  // namespace murvel::kernels

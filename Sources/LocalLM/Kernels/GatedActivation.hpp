#pragma once

// The gated activation of the SwiGLU feed-forward block, out[i] = gate[i] · σ(gate[i]) · up[i]. Prompt
// chunks spend a tenth of their time here when each exp is a library call, so the fast path has a
// vector form; the scalar one (std::exp) stays for the reference path and machines without AVX-512.

namespace murvel::kernels {

using SiluMultiply = void (*)(const float* gate, const float* up, int n, float* out);

namespace scalar {
void siluMultiply(const float* gate, const float* up, int n, float* out);
}
namespace avx512 {
// exp within about 2 ulp of std::exp; infinities, zeros and NaN come out as the scalar form gives them.
void siluMultiply(const float* gate, const float* up, int n, float* out);
}  // namespace avx512

// The form for the fast path: the vector one where the chosen kernel set is AVX-512.
SiluMultiply fastSiluMultiply();

}  // namespace murvel::kernels

// The int8 product shared by the instruction-set files. Each includes this inside its own anonymous
// namespace, after defining `Primitive` (the u8 × s8 dot product it has) and `tokenTile` (how many
// tokens share one unpacked group), so every file compiles its own copy with its own flags.
// No include guard and no includes: this is the body of those files, not a header.

inline float horizontalSum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    return _mm_cvtss_f32(s);
}

// Up to `Tokens` tokens share each unpacked group of weights (prefill); decode passes one.
template <int Tokens>
void rowTimesTokens(const QuantizedWeights& w, const Int8Activations& x, int r, int t0, float* out,
                    std::size_t outStride) {
    const int groups = w.cols / w.groupSize;
    const int blocks = w.groupSize / 64;
    const std::uint8_t* row = w.packed + std::size_t(r) * w.rowBytes;
    const float* s = w.scales + std::size_t(r) * groups;
    const float* b = w.biases + std::size_t(r) * groups;
    const __m256i low = _mm256_set1_epi8(0x0f);
    __m256 acc[Tokens];
    float biasTerm[Tokens];
    for (int k = 0; k < Tokens; ++k) {
        acc[k] = _mm256_setzero_ps();
        biasTerm[k] = 0;
    }
    const int activationBlocks = x.cols / activationBlock;
    for (int g = 0; g < groups; ++g) {
        const __m256 scale = _mm256_set1_ps(s[g]);
        for (int blk = 0; blk < blocks; ++blk) {
            const std::size_t column = std::size_t(g) * w.groupSize + std::size_t(blk) * 64;
            __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + column / 2));
            __m256i even = _mm256_and_si256(bytes, low);
            __m256i odd = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low);
            for (int k = 0; k < Tokens; ++k) {
                const std::size_t at = std::size_t(t0 + k) * x.cols + column;
                const auto* xv = reinterpret_cast<const __m256i*>(x.values + at);
                const auto* xr = reinterpret_cast<const __m256i*>(x.residuals + at);
                __m256i high = Primitive::dot(Primitive::dot(_mm256_setzero_si256(), even, _mm256_loadu_si256(xv)), odd,
                                              _mm256_loadu_si256(xv + 1));
                __m256i rest = Primitive::dot(Primitive::dot(_mm256_setzero_si256(), even, _mm256_loadu_si256(xr)), odd,
                                              _mm256_loadu_si256(xr + 1));
                __m256i isum = _mm256_add_epi32(_mm256_slli_epi32(high, residualShift), rest);
                // Lanes 0-3 hold the first 32 elements of this block of 64, lanes 4-7 the second.
                __m256 blockScales;
                if (x.laneScales) {
                    blockScales = _mm256_loadu_ps(x.laneScales + at / 8);
                } else {
                    const float* xs = x.scales + std::size_t(t0 + k) * activationBlocks + column / activationBlock;
                    blockScales = _mm256_set_m128(_mm_set1_ps(xs[1]), _mm_set1_ps(xs[0]));
                }
                acc[k] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), _mm256_mul_ps(scale, blockScales), acc[k]);
            }
        }
        for (int k = 0; k < Tokens; ++k) biasTerm[k] += b[g] * x.sums[std::size_t(t0 + k) * groups + g];
    }
    for (int k = 0; k < Tokens; ++k) out[std::size_t(t0 + k) * outStride + r] = horizontalSum(acc[k]) + biasTerm[k];
}

void dotInt8(const QuantizedWeights& w, const Int8Activations& x, int rowBegin, int rowEnd, float* out,
             std::size_t outStride) {
    if (!simdTakes(w)) {
        scalarKernels().dotInt8(w, x, rowBegin, rowEnd, out, outStride);
        return;
    }
    constexpr int prefetchRows = 8;
    for (int r = rowBegin; r < rowEnd; ++r) {
        // Decode is bound by memory latency: ask for rows ahead while this one is computed.
        if (r + prefetchRows < rowEnd) {
            const std::uint8_t* ahead = w.packed + std::size_t(r + prefetchRows) * w.rowBytes;
            for (std::size_t line = 0; line < w.rowBytes; line += 64)
                _mm_prefetch(reinterpret_cast<const char*>(ahead + line), _MM_HINT_T0);
        }
        int t = 0;
        if constexpr (tokenTile >= 8)
            for (; t + 8 <= x.tokens; t += 8) rowTimesTokens<8>(w, x, r, t, out, outStride);
        for (; t + 4 <= x.tokens; t += 4) rowTimesTokens<4>(w, x, r, t, out, outStride);
        for (; t < x.tokens; ++t) rowTimesTokens<1>(w, x, r, t, out, outStride);
    }
}

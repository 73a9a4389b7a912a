// The blocked int8 product for eight-lane vectors, shared by the AVX2 and AVX-VNNI files. Each includes
// this inside its own anonymous namespace after defining `Products`: `zero()`, `add(sum, codes, x)` (the
// u8 × s8 products of four byte pairs per 32-bit lane, added to `sum`), `total(a, b)` (the int32 sum of
// two such sums) and `widen(a)` (one such sum as int32). No include guard and no includes: this is the
// body of those files, not a header.
//
// A block's sixteen rows are two vectors of eight here. Each row's lane runs the float operations of the
// AVX-512 kernel in its order (per 32 columns a multiply-add of the exact integer sum by scale × unit, per
// group one of the bias by the group's sum), so a row's result is that kernel's to the bit, on any tile.

inline __m256 widenScales(const std::uint8_t* at, bool bfloat16) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return bfloat16 ? _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16)) : _mm256_cvtph_ps(h);
}

inline __m256i broadcast32(const std::int8_t* at) {
    std::int32_t v;
    std::memcpy(&v, at, 4);
    return _mm256_set1_epi32(v);
}

constexpr int maxTile = 16;

inline void askAhead(const std::uint8_t* at, std::size_t bytes) {
    for (std::size_t line = 0; line < bytes; line += 64)
        _mm_prefetch(reinterpret_cast<const char*>(at + blockedReadAhead + line), _MM_HINT_T0);
}

// One token against one block (decode). Both halves of the block share each broadcast, and every
// product has a chain of its own (the even and odd codes, values and residuals, both halves: eight),
// so the multipliers never wait on one another's latency.
void blockTimesOneToken(const BlockedWeights& w, const Int8Activations& x, int block, float* out) {
    const int groups = w.cols / w.groupSize, perGroup = w.groupSize / 64;
    const __m256i low = _mm256_set1_epi8(0x0f);
    const std::uint8_t* at = w.data + std::size_t(block) * w.blockBytes();
    __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int g = 0; g < groups; ++g, at += w.groupBytes()) {
        askAhead(at, w.groupBytes());
        const __m256 scale[2] = {widenScales(at, w.bfloat16Scales), widenScales(at + 16, w.bfloat16Scales)};
        for (int k = 0; k < perGroup; ++k) {
            const std::size_t column = std::size_t(g) * w.groupSize + std::size_t(k) * 64;
            for (int half = 0; half < 2; ++half) {
                const std::uint8_t* codes = at + 4 * blockRows + k * 8 * 64 + half * 4 * 64;
                const std::int8_t* xv = x.values + column + 16 * half;
                const std::int8_t* xr = x.residuals + column + 16 * half;
                __m256i high[2][2], rest[2][2];
                for (int h = 0; h < 2; ++h)
                    high[h][0] = high[h][1] = rest[h][0] = rest[h][1] = Products::zero();
                for (int q = 0; q < 4; ++q) {
                    for (int part = 0; part < 2; ++part) {
                        __m256i c[2];
                        for (int h = 0; h < 2; ++h) {
                            const __m256i bytes =
                                _mm256_load_si256(reinterpret_cast<const __m256i*>(codes + q * 64 + h * 32));
                            c[h] = _mm256_and_si256(part ? _mm256_srli_epi16(bytes, 4) : bytes, low);
                        }
                        // The sums stay in registers (left free, the compiler computed the products of
                        // several steps ahead and spilled them: decode took a fifth longer).
                        const __m256i v = broadcast32(xv + 32 * part + 4 * q);
                        for (int h = 0; h < 2; ++h) {
                            high[h][part] = Products::add(high[h][part], c[h], v);
                            asm("" : "+x"(high[h][part]));
                        }
                        const __m256i r = broadcast32(xr + 32 * part + 4 * q);
                        for (int h = 0; h < 2; ++h) {
                            rest[h][part] = Products::add(rest[h][part], c[h], r);
                            asm("" : "+x"(rest[h][part]));
                        }
                    }
                }
                const __m256 unit = _mm256_set1_ps(x.scales[column / activationBlock + std::size_t(half)]);
                for (int h = 0; h < 2; ++h) {
                    const __m256i isum = _mm256_add_epi32(
                        _mm256_slli_epi32(Products::total(high[h][0], high[h][1]), residualShift),
                        Products::total(rest[h][0], rest[h][1]));
                    acc[h] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), _mm256_mul_ps(scale[h], unit), acc[h]);
                }
            }
        }
        const __m256 sum = _mm256_set1_ps(x.sums[g]);
        acc[0] = _mm256_fmadd_ps(widenScales(at + 2 * blockRows, w.bfloat16Scales), sum, acc[0]);
        acc[1] = _mm256_fmadd_ps(widenScales(at + 2 * blockRows + 16, w.bfloat16Scales), sum, acc[1]);
    }
    _mm256_storeu_ps(out + std::size_t(block) * blockRows, acc[0]);
    _mm256_storeu_ps(out + std::size_t(block) * blockRows + 8, acc[1]);
}

// One block against the tokens [t0, t0 + count), count ≤ maxTile, two tokens at a time: each broadcast
// of a token's activations serves both halves of the block (it served one, and the broadcasts held the
// loop back: prefill 1.15-1.2x faster). Two tokens' sums for both halves, the codes of one parity and a
// broadcast just fit the sixteen vector registers; three tokens at a time were no faster, with the codes
// unpacked ahead or not.
void blockTimesTokens(const BlockedWeights& w, const Int8Activations& x, int block, int t0, int count, float* out,
                      std::size_t outStride, bool readAhead) {
    const int groups = w.cols / w.groupSize, perGroup = w.groupSize / 64;
    const std::size_t cols = std::size_t(x.cols), scalesPerToken = cols / activationBlock;
    const __m256i low = _mm256_set1_epi8(0x0f);
    const std::uint8_t* at = w.data + std::size_t(block) * w.blockBytes();
    const std::int8_t* values = x.values + std::size_t(t0) * cols;
    const std::int8_t* residuals = x.residuals + std::size_t(t0) * cols;
    const float* scales = x.scales + std::size_t(t0) * scalesPerToken;
    const float* sums = x.sums + std::size_t(t0) * std::size_t(groups);
    __m256 acc[maxTile][2];
    for (int t = 0; t < count; ++t) acc[t][0] = acc[t][1] = _mm256_setzero_ps();
    for (int g = 0; g < groups; ++g, at += w.groupBytes()) {
        if (readAhead) askAhead(at, w.groupBytes());
        const __m256 scale[2] = {widenScales(at, w.bfloat16Scales), widenScales(at + 16, w.bfloat16Scales)};
        for (int k = 0; k < perGroup; ++k) {
            const std::size_t column = std::size_t(g) * w.groupSize + std::size_t(k) * 64;
            for (int half = 0; half < 2; ++half) {
                const std::uint8_t* codes = at + 4 * blockRows + k * 8 * 64 + half * 4 * 64;
                const std::int8_t* xv = values + column + 16 * half;
                const std::int8_t* xr = residuals + column + 16 * half;
                const float* xs = scales + column / activationBlock + std::size_t(half);
                // Unpacked once for every token of the tile: unpacking them again for each pair of tokens
                // took a quarter of the vector work.
                alignas(32) __m256i unpacked[4][2][2];
                for (int q = 0; q < 4; ++q)
                    for (int h = 0; h < 2; ++h) {
                        const __m256i bytes = _mm256_load_si256(reinterpret_cast<const __m256i*>(codes + q * 64 + h * 32));
                        unpacked[q][0][h] = _mm256_and_si256(bytes, low);
                        unpacked[q][1][h] = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low);
                    }
                auto tokensTogether = [&]<int Together>(int t) {
                    __m256i high[Together][2], rest[Together][2];
                    for (int u = 0; u < Together; ++u)
                        high[u][0] = high[u][1] = rest[u][0] = rest[u][1] = Products::zero();
                    for (int q = 0; q < 4; ++q) {
                        for (int part = 0; part < 2; ++part) {
                            const __m256i* c = unpacked[q][part];
                            for (int u = 0; u < Together; ++u) {
                                const std::size_t from = std::size_t(t + u) * cols + 4 * std::size_t(q) + 32 * part;
                                const __m256i v = broadcast32(xv + from);
                                for (int h = 0; h < 2; ++h) {
                                    high[u][h] = Products::add(high[u][h], c[h], v);
                                    // Keeps each sum in its register: left free, the compiler computed
                                    // many products ahead of their sums and spilled them.
                                    asm("" : "+x"(high[u][h]));
                                }
                                const __m256i r = broadcast32(xr + from);
                                for (int h = 0; h < 2; ++h) {
                                    rest[u][h] = Products::add(rest[u][h], c[h], r);
                                    asm("" : "+x"(rest[u][h]));
                                }
                            }
                        }
                    }
                    for (int u = 0; u < Together; ++u) {
                        const __m256 unit = _mm256_set1_ps(xs[std::size_t(t + u) * scalesPerToken]);
                        for (int h = 0; h < 2; ++h) {
                            const __m256i isum = _mm256_add_epi32(
                                _mm256_slli_epi32(Products::widen(high[u][h]), residualShift),
                                Products::widen(rest[u][h]));
                            acc[t + u][h] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), _mm256_mul_ps(scale[h], unit),
                                                            acc[t + u][h]);
                        }
                    }
                };
                int t = 0;
                for (; t + 2 <= count; t += 2) tokensTogether.template operator()<2>(t);
                if (t < count) tokensTogether.template operator()<1>(t);
            }
        }
        const __m256 bias[2] = {widenScales(at + 2 * blockRows, w.bfloat16Scales),
                                widenScales(at + 2 * blockRows + 16, w.bfloat16Scales)};
        for (int t = 0; t < count; ++t) {
            const __m256 sum = _mm256_set1_ps(sums[std::size_t(t) * groups + std::size_t(g)]);
            for (int h = 0; h < 2; ++h) acc[t][h] = _mm256_fmadd_ps(bias[h], sum, acc[t][h]);
        }
    }
    for (int t = 0; t < count; ++t)
        for (int h = 0; h < 2; ++h)
            _mm256_storeu_ps(out + std::size_t(t0 + t) * outStride + std::size_t(block) * blockRows + 8 * std::size_t(h),
                             acc[t][h]);
}

void dotBlocked(const BlockedWeights& w, const Int8Activations& x, int blockBegin, int blockEnd, float* out,
                std::size_t outStride) {
    if (x.tokens == 1) {
        askForFront(w, blockBegin, blockEnd);
        for (int b = blockBegin; b < blockEnd; ++b) blockTimesOneToken(w, x, b, out);
        return;
    }
    // A few tokens (guessed tokens checked at once) read each block once, as decode does.
    const bool readAhead = x.tokens <= maxTile;
    if (readAhead) askForFront(w, blockBegin, blockEnd);
    const int run = tokenRun(x.cols, maxTile);
    for (int r0 = 0; r0 < x.tokens; r0 += run) {
        const int r1 = std::min(x.tokens, r0 + run);
        for (int b = blockBegin; b < blockEnd; ++b)
            for (int t = r0; t < r1; t += maxTile)
                blockTimesTokens(w, x, b, t, std::min(maxTile, r1 - t), out, outStride, readAhead);
    }
}

// Compiled with its own instruction-set flags; reached only through the kernel table, after the CPU
// has been checked, so nothing here may be called from code built for the baseline.
#include "LocalLM/Kernels/QuantizedKernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace murvel::kernels {
namespace {

struct Primitive {
    static __m256i dot(__m256i acc, __m256i w, __m256i x) { return _mm256_dpbusd_epi32(acc, w, x); }
};
// Thirty-two vector registers leave room for eight tokens per unpacked group.
constexpr int tokenTile = 8;

#include "LocalLM/Kernels/SimdKernelBody.hpp"

inline __m512 widenScales(const std::uint8_t* at, bool bfloat16) {
    __m256i h = _mm256_load_si256(reinterpret_cast<const __m256i*>(at));
    return bfloat16 ? _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16)) : _mm512_cvtph_ps(h);
}

inline __m512i broadcast32(const std::int8_t* at) {
    std::int32_t v;
    std::memcpy(&v, at, 4);
    return _mm512_set1_epi32(v);
}

// `Blocks` consecutive blocks of 16 rows against the tokens [t0, t0 + count): each vector of codes, once
// unpacked, serves every token of the tile, and each activation broadcast serves all the rows (loading
// the broadcasts is what limits this kernel, so two blocks run about a third faster than one). `Fixed`
// > 0 is the count known when compiling (decode keeps its sums in registers); 0 takes `count` at run
// time, the sums then living in a small array. Every token of a block runs the same instructions in the
// same order whatever tile or pair it falls in, and integer sums are exact, so its result is the same to
// the bit.
constexpr int maxTile = 16;
template <int Fixed, int Blocks>
void blocksTimesTokens(const BlockedWeights& w, const Int8Activations& x, int block, int t0, int count, float* out,
                       std::size_t outStride, bool readAhead = Fixed > 0) {
    const int tokens = Fixed > 0 ? Fixed : count;
    const int groups = w.cols / w.groupSize, perGroup = w.groupSize / 64;
    const std::size_t cols = std::size_t(x.cols), scalesPerToken = cols / activationBlock, next = w.blockBytes();
    const __m512i low = _mm512_set1_epi8(0x0f);
    const std::uint8_t* at = w.data + std::size_t(block) * next;
    const std::int8_t* values = x.values + std::size_t(t0) * cols;
    const std::int8_t* residuals = x.residuals + std::size_t(t0) * cols;
    const float* scales = x.scales + std::size_t(t0) * scalesPerToken;
    const float* sums = x.sums + std::size_t(t0) * std::size_t(groups);
    __m512 acc[Blocks][Fixed > 0 ? Fixed : maxTile];
    for (int b = 0; b < Blocks; ++b)
        for (int t = 0; t < tokens; ++t) acc[b][t] = _mm512_setzero_ps();
    for (int g = 0; g < groups; ++g, at += w.groupBytes()) {
        // Decode and a pass over a few tokens ask for each group's lines ahead (see blockedReadAhead).
        if (readAhead)
            for (int b = 0; b < Blocks; ++b)
                for (std::size_t line = 0; line < w.groupBytes(); line += 64)
                    _mm_prefetch(reinterpret_cast<const char*>(at + b * next + blockedReadAhead + line), _MM_HINT_T0);
        __m512 scale[Blocks], bias[Blocks];
        for (int b = 0; b < Blocks; ++b) {
            scale[b] = widenScales(at + b * next, w.bfloat16Scales);
            bias[b] = widenScales(at + b * next + 2 * blockRows, w.bfloat16Scales);
        }
        for (int k = 0; k < perGroup; ++k) {
            const std::size_t column = std::size_t(g) * w.groupSize + std::size_t(k) * 64;
            // Vectors 0-3 pair with the first 32 elements of these 64 columns, 4-7 with the second.
            for (int half = 0; half < 2; ++half) {
                __m512i v[Blocks][8];
                for (int b = 0; b < Blocks; ++b)
                    for (int q = 0; q < 4; ++q) {
                        __m512i bytes =
                            _mm512_load_si512(at + b * next + 4 * blockRows + k * 8 * 64 + (half * 4 + q) * 64);
                        v[b][2 * q] = _mm512_and_si512(bytes, low);
                        v[b][2 * q + 1] = _mm512_and_si512(_mm512_srli_epi16(bytes, 4), low);
                    }
                const std::int8_t* xv = values + column + 16 * half;
                const std::int8_t* xr = residuals + column + 16 * half;
                const float* xs = scales + column / activationBlock + std::size_t(half);
                // Tokens in pairs: a token's four chains of eight dependent products (two per block) leave
                // the multipliers waiting on their latency (4 cycles, two issued a cycle); a pair's eight
                // keep them busy. Three at a time ran out of registers and was slower. Integer sums are
                // exact, so the pairing changes no bit.
                auto tokensTogether = [&]<int Together>(int t) {
                    __m512i high[Together][Blocks], rest[Together][Blocks];
                    for (int u = 0; u < Together; ++u)
                        for (int b = 0; b < Blocks; ++b) high[u][b] = rest[u][b] = _mm512_setzero_si512();
                    for (int q = 0; q < 4; ++q)
                        for (int u = 0; u < Together; ++u) {
                            const std::size_t at = std::size_t(t + u) * cols + 4 * std::size_t(q);
                            const __m512i x0 = broadcast32(xv + at), x1 = broadcast32(xv + at + 32);
                            const __m512i r0 = broadcast32(xr + at), r1 = broadcast32(xr + at + 32);
                            for (int b = 0; b < Blocks; ++b) {
                                high[u][b] = _mm512_dpbusd_epi32(high[u][b], v[b][2 * q], x0);
                                high[u][b] = _mm512_dpbusd_epi32(high[u][b], v[b][2 * q + 1], x1);
                                rest[u][b] = _mm512_dpbusd_epi32(rest[u][b], v[b][2 * q], r0);
                                rest[u][b] = _mm512_dpbusd_epi32(rest[u][b], v[b][2 * q + 1], r1);
                            }
                        }
                    for (int u = 0; u < Together; ++u) {
                        const __m512 unit = _mm512_set1_ps(xs[std::size_t(t + u) * scalesPerToken]);
                        for (int b = 0; b < Blocks; ++b) {
                            __m512i isum = _mm512_add_epi32(_mm512_slli_epi32(high[u][b], residualShift), rest[u][b]);
                            acc[b][t + u] =
                                _mm512_fmadd_ps(_mm512_cvtepi32_ps(isum), _mm512_mul_ps(scale[b], unit), acc[b][t + u]);
                        }
                    }
                };
                int t = 0;
                for (; t + 2 <= tokens; t += 2) tokensTogether.template operator()<2>(t);
                for (; t < tokens; ++t) tokensTogether.template operator()<1>(t);
            }
        }
        for (int t = 0; t < tokens; ++t) {
            const __m512 sum = _mm512_set1_ps(sums[std::size_t(t) * groups + std::size_t(g)]);
            for (int b = 0; b < Blocks; ++b) acc[b][t] = _mm512_fmadd_ps(bias[b], sum, acc[b][t]);
        }
    }
    for (int b = 0; b < Blocks; ++b)
        for (int t = 0; t < tokens; ++t)
            _mm512_storeu_ps(out + std::size_t(t0 + t) * outStride + std::size_t(block + b) * blockRows, acc[b][t]);
}

// The scalar quantiser's arithmetic, 64 elements at a time: the same units, codes and residuals to
// the bit (rounding to nearest even in both); only the group sums may differ in their last bits.
void quantize(const float* x, int tokens, int cols, int groupSize, std::int8_t* values, std::int8_t* residuals,
              float* scales, float* sums, float* laneScales) {
    if (cols % 64 != 0 || groupSize % 64 != 0) {
        scalarKernels().quantize(x, tokens, cols, groupSize, values, residuals, scales, sums, laneScales);
        return;
    }
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odds = _mm512_add_epi32(evens, _mm512_set1_epi32(1));
    const int groups = cols / groupSize, blocks = cols / activationBlock;
    for (int t = 0; t < tokens; ++t) {
        const float* row = x + std::size_t(t) * cols;
        std::int8_t* v = values + std::size_t(t) * cols;
        std::int8_t* r = residuals + std::size_t(t) * cols;
        float* sc = scales + std::size_t(t) * blocks;
        for (int c = 0; c < cols; c += 64) {
            __m512 z[4];
            for (int i = 0; i < 4; ++i) z[i] = _mm512_loadu_ps(row + c + 16 * i);
            float inverse[2];
            for (int half = 0; half < 2; ++half) {
                float amax =
                    _mm512_reduce_max_ps(_mm512_max_ps(_mm512_abs_ps(z[2 * half]), _mm512_abs_ps(z[2 * half + 1])));
                float step = amax / 127.0f;
                inverse[half] = step > 0 ? 1.0f / step : 0.0f;
                sc[c / activationBlock + half] = step / float(1 << residualShift);
            }
            // Stored order: the even elements of both halves, then the odd ones.
            const __m512 parts[4] = {
                _mm512_permutex2var_ps(z[0], evens, z[1]), _mm512_permutex2var_ps(z[2], evens, z[3]),
                _mm512_permutex2var_ps(z[0], odds, z[1]), _mm512_permutex2var_ps(z[2], odds, z[3])};
            for (int i = 0; i < 4; ++i) {
                __m512 scaled = _mm512_mul_ps(parts[i], _mm512_set1_ps(inverse[i % 2]));
                __m512 high = _mm512_roundscale_ps(scaled, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
                __m512 rest = _mm512_mul_ps(_mm512_sub_ps(scaled, high), _mm512_set1_ps(float(1 << residualShift)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(v + c + 16 * i),
                                 _mm512_cvtepi32_epi8(_mm512_cvtps_epi32(high)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(r + c + 16 * i),
                                 _mm512_cvtepi32_epi8(_mm512_cvtps_epi32(rest)));
            }
        }
        for (int g = 0; g < groups; ++g) {
            __m512 sum = _mm512_setzero_ps();
            for (int j = 0; j < groupSize; j += 16) sum = _mm512_add_ps(sum, _mm512_loadu_ps(row + g * groupSize + j));
            sums[std::size_t(t) * groups + std::size_t(g)] = _mm512_reduce_add_ps(sum);
        }
        if (laneScales) fillLaneScales(sc, t, cols, laneScales);
    }
}

void dotBlocked(const BlockedWeights& w, const Int8Activations& x, int blockBegin, int blockEnd, float* out,
                std::size_t outStride) {
    if (x.tokens == 1) {
        askForFront(w, blockBegin, blockEnd);
        for (int b = blockBegin; b < blockEnd; ++b) blocksTimesTokens<1, 1>(w, x, b, 0, 1, out, outStride);
        return;
    }
    // A few tokens read each block once, as decode does.
    const bool readAhead = x.tokens <= maxTile;
    if (readAhead) askForFront(w, blockBegin, blockEnd);
    const int run = tokenRun(x.cols, maxTile);
    for (int r0 = 0; r0 < x.tokens; r0 += run) {
        const int r1 = std::min(x.tokens, r0 + run);
        int b = blockBegin;
        for (; b + 2 <= blockEnd; b += 2)
            for (int t = r0; t < r1; t += maxTile)
                blocksTimesTokens<0, 2>(w, x, b, t, std::min(maxTile, r1 - t), out, outStride, readAhead);
        for (; b < blockEnd; ++b)
            for (int t = r0; t < r1; t += maxTile)
                blocksTimesTokens<0, 1>(w, x, b, t, std::min(maxTile, r1 - t), out, outStride, readAhead);
    }
}

// Four sets of sixteen lanes, each lane keeping the first largest of the elements it sees (four sets,
// so that the compares do not wait on one another); then the largest of all lanes, and of the lanes
// that hold it the first index. With a NaN anywhere the lanes cannot tell where the loop would have
// stopped moving, and the loop runs instead.
std::size_t argMax(const float* x, std::size_t n) {
    constexpr int sets = 4;
    if (n < 16 * sets || n > std::size_t(INT32_MAX)) return scalarKernels().argMax(x, n);
    const __m512i step = _mm512_set1_epi32(16 * sets);
    __m512 best[sets];
    __m512i index[sets], bestIndex[sets];
    __mmask16 nan = 0;
    for (int k = 0; k < sets; ++k) {
        best[k] = _mm512_loadu_ps(x + 16 * k);
        index[k] = bestIndex[k] = _mm512_add_epi32(
            _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), _mm512_set1_epi32(16 * k));
        nan |= _mm512_cmp_ps_mask(best[k], best[k], _CMP_UNORD_Q);
    }
    std::size_t i = 16 * sets;
    for (; i + 16 * sets <= n; i += 16 * sets)
        for (int k = 0; k < sets; ++k) {
            const __m512 v = _mm512_loadu_ps(x + i + 16 * k);
            index[k] = _mm512_add_epi32(index[k], step);
            const __mmask16 larger = _mm512_cmp_ps_mask(v, best[k], _CMP_GT_OQ);
            best[k] = _mm512_mask_mov_ps(best[k], larger, v);
            bestIndex[k] = _mm512_mask_mov_epi32(bestIndex[k], larger, index[k]);
            nan |= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
        }
    // The rest, up to a vector at a time, into the first set: their indexes are above all of its own.
    __m512i tailIndex = _mm512_add_epi32(index[sets - 1], _mm512_set1_epi32(16));
    for (; i < n; i += 16) {
        const __mmask16 lanes = n - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - i)) - 1);
        const __m512 v = _mm512_maskz_loadu_ps(lanes, x + i);
        const __mmask16 larger = _mm512_mask_cmp_ps_mask(lanes, v, best[0], _CMP_GT_OQ);
        best[0] = _mm512_mask_mov_ps(best[0], larger, v);
        bestIndex[0] = _mm512_mask_mov_epi32(bestIndex[0], larger, tailIndex);
        nan |= _mm512_mask_cmp_ps_mask(lanes, v, v, _CMP_UNORD_Q);
        tailIndex = _mm512_add_epi32(tailIndex, _mm512_set1_epi32(16));
    }
    if (nan) return scalarKernels().argMax(x, n);
    __m512 top = best[0];
    for (int k = 1; k < sets; ++k) top = _mm512_max_ps(top, best[k]);
    const __m512 largest = _mm512_set1_ps(_mm512_reduce_max_ps(top));
    __m512i first = _mm512_set1_epi32(INT32_MAX);
    for (int k = 0; k < sets; ++k)
        first = _mm512_mask_min_epi32(first, _mm512_cmp_ps_mask(best[k], largest, _CMP_EQ_OQ), first, bestIndex[k]);
    return std::size_t(_mm512_reduce_min_epi32(first));
}

}  // namespace

const KernelSet& avx512KernelSet() {
    static const KernelSet set{
        .name = "avx512vnni", .quantize = quantize, .dotInt8 = dotInt8, .dotBlocked = dotBlocked, .argMax = argMax};
    return set;
}

}  // namespace murvel::kernels

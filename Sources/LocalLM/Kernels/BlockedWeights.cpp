#include "LocalLM/DType.hpp"
#include "LocalLM/Kernels/QuantizedKernels.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace murvel::kernels {

namespace {

// The blocks are written once at load and read by the first token from memory anyway (the weights are
// far larger than any cache): writing them around the cache spares reading each fresh line before it
// is written, and each piece is first put together in a small buffer that stays in the core's cache.
struct StreamedWriter {
    static constexpr std::size_t bytes = 8 * 64;
    alignas(64) std::uint8_t piece[bytes];

    void write(std::uint8_t* to, std::size_t n) const {
#if defined(__SSE2__)
        for (std::size_t i = 0; i < n; i += 16)
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + i),
                             _mm_load_si128(reinterpret_cast<const __m128i*>(piece + i)));
#else
        std::memcpy(to, piece, n);
#endif
    }
    // Streamed stores are weakly ordered: they must be complete before another thread reads the blocks.
    static void finish() {
#if defined(__SSE2__)
        _mm_sfence();
#endif
    }
};

// The sixteen rows of a block are sixteen streams through the file's pages, more than the hardware
// prefetcher follows: each row's reads are asked for a few hundred bytes ahead.
constexpr std::size_t prefetchAhead = 512;

}  // namespace

void repackBlocks(const QuantizedWeights& w, const std::uint8_t* scales16, const std::uint8_t* biases16,
                  const BlockedWeights& out, int blockBegin, int blockEnd) {
    const int groups = w.cols / w.groupSize, perGroup = w.groupSize / 64;
    auto* block = const_cast<std::uint8_t*>(out.data) + std::size_t(blockBegin) * out.blockBytes();
    StreamedWriter writer;
    for (int b = blockBegin; b < blockEnd; ++b) {
        const int row0 = b * blockRows;
        for (int g = 0; g < groups; ++g) {
            std::uint8_t* at = block + std::size_t(g) * out.groupBytes();
            for (int r = 0; r < blockRows; ++r) {
                std::size_t from = (std::size_t(row0 + r) * groups + std::size_t(g)) * 2;
                std::memcpy(writer.piece + 2 * r, scales16 + from, 2);
                std::memcpy(writer.piece + 2 * blockRows + 2 * r, biases16 + from, 2);
            }
            writer.write(at, 4 * blockRows);
            at += 4 * blockRows;
            // Each row's 32 bytes per 64 columns go out as eight 4-byte pieces, one per vector.
            for (int k = 0; k < perGroup; ++k, at += 8 * 64) {
                for (int r = 0; r < blockRows; ++r) {
                    const std::uint8_t* from = w.packed + std::size_t(row0 + r) * w.rowBytes +
                                               (std::size_t(g) * w.groupSize + std::size_t(k) * 64) / 2;
                    __builtin_prefetch(from + prefetchAhead);
                    std::uint32_t pieces[8];
                    std::memcpy(pieces, from, sizeof pieces);
                    for (int p = 0; p < 8; ++p) std::memcpy(writer.piece + 64 * p + 4 * r, &pieces[p], 4);
                }
                writer.write(at, StreamedWriter::bytes);
            }
        }
        block += out.blockBytes();
    }
    StreamedWriter::finish();
}

void dequantizeBlockedRow(const BlockedWeights& w, int row, float* out) {
    const int groups = w.cols / w.groupSize, perGroup = w.groupSize / 64, r = row % blockRows;
    const std::uint8_t* block = w.data + std::size_t(row / blockRows) * w.blockBytes();
    auto widen = [&](const std::uint8_t* at) {
        std::uint16_t h;
        std::memcpy(&h, at, 2);
        return w.bfloat16Scales ? bfloat16ToFloat(h) : float16ToFloat(h);
    };
    for (int g = 0; g < groups; ++g) {
        const std::uint8_t* at = block + std::size_t(g) * w.groupBytes();
        float scale = widen(at + 2 * r), bias = widen(at + 2 * blockRows + 2 * r);
        const std::uint8_t* codes = at + 4 * blockRows;
        for (int k = 0; k < perGroup; ++k)
            for (int p = 0; p < 8; ++p)
                for (int i = 0; i < 4; ++i) {
                    std::uint8_t byte = codes[(std::size_t(k) * 8 + std::size_t(p)) * 64 + 4 * std::size_t(r) + i];
                    float* o = out + std::size_t(g) * w.groupSize + std::size_t(k) * 64 + 8 * std::size_t(p) + 2 * i;
                    o[0] = scale * float(byte & 0x0f) + bias;
                    o[1] = scale * float(byte >> 4) + bias;
                }
    }
}

}  // namespace murvel::kernels

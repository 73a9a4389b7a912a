#include "LocalLM/Models/QuantizedLinear.hpp"

#include "LocalLM/Error.hpp"
#include "LocalLM/RepackCache.hpp"
#include "LocalLM/ThreadPool.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

namespace murvel {

std::vector<float> loadVector(const WeightStore& weights, const std::string& name, int length) {
    const TensorView& t = weights.tensor(name);
    if (!isFloating(t.dtype) || t.elements() != length)
        throw ModelFormatError("tensor '" + name + "' has shape " + describe(t.shape) + " (" +
                               std::string(nameOf(t.dtype)) + "), expected " + std::to_string(length) + " floats");
    return t.toFloats();
}

// The file's 16-bit scales and biases widened to float32, once, by whichever caller asks first. For a
// blocked matrix the file's pages were handed back at load: the codes, which the per-row kernels read
// from the file, count in the engine's memory again, and the 16-bit scales go back once widened.
struct QuantizedLinear::FloatScales {
    FloatScales(TensorView s, TensorView b, std::size_t n) : source{std::move(s), std::move(b)}, count(n) {}
    void widen() {
        std::call_once(once, [&] {
            storage = allocateBuffer(count * 2 * sizeof(float));
            source[0].copyFloats(scales());
            source[1].copyFloats(scales() + count);
            if (releasedCodes) {
                source[0].releasePages();
                source[1].releasePages();
                releasedCodes->reclaimPages();
            }
        });
    }
    float* scales() const { return static_cast<float*>(storage->data()); }

    TensorView source[2];
    std::size_t count;
    std::optional<TensorView> releasedCodes;
    std::once_flag once;
    std::shared_ptr<Buffer> storage;
};

QuantizedLinear QuantizedLinear::load(const WeightStore& weights, const std::string& path, const ModelConfig& config,
                                      int rows, int cols, bool withBias) {
    const TensorView& w = weights.tensor(path + ".weight");
    const TensorView* s = weights.find(path + ".scales");
    const TensorView* b = weights.find(path + ".biases");
    if (!s || !b)
        throw ModelFormatError("tensor '" + path + "' is not quantised; the engine reads only the quantised layout");
    auto fail = [&](const std::string& why) { throw ModelFormatError("tensor '" + path + "' " + why); };
    if (w.dtype != DType::uint32 || w.shape.size() != 2 || w.shape[0] != rows)
        fail("has packed weights of shape " + describe(w.shape));
    if (s->shape != b->shape || s->shape.size() != 2 || s->shape[0] != rows || !isFloating(s->dtype) ||
        !isFloating(b->dtype))
        fail("has scales or biases of shape " + describe(s->shape));
    QuantizationParameters q = config.quantization ? config.quantization->forModule(path) : QuantizationParameters{};
    std::int64_t packedCols = w.shape[1], groups = s->shape[1];
    if (packedCols * 32 != std::int64_t(cols) * q.bits || groups * q.groupSize != cols) {
        // Mixed recipes may disagree with the config; the shapes say what was stored.
        if ((packedCols * 32) % cols != 0 || groups == 0 || cols % groups != 0)
            fail("does not match its input width " + std::to_string(cols));
        q.bits = int(packedCols * 32 / cols);
        q.groupSize = int(cols / groups);
    }
    if (q.bits < 1 || q.bits > 8 || q.groupSize < 1) fail("has unsupported quantisation");
    QuantizedLinear linear;
    linear.view_.packed = w.data;
    linear.view_.rowBytes = std::size_t(packedCols) * 4;
    linear.view_.rows = rows;
    linear.view_.cols = cols;
    linear.view_.groupSize = q.groupSize;
    linear.view_.bits = q.bits;
    linear.floatScales_ = std::make_shared<FloatScales>(*s, *b, std::size_t(rows) * std::size_t(groups));
    bool sixteenBit = s->dtype == b->dtype && (s->dtype == DType::float16 || s->dtype == DType::bfloat16);
    if (kernels::bestKernels().dotBlocked && kernels::blockable(linear.view_) && sixteenBit) {
        auto& blocked = linear.blocked_;
        blocked.rows = rows;
        blocked.cols = cols;
        blocked.groupSize = q.groupSize;
        blocked.bfloat16Scales = s->dtype == DType::bfloat16;
        RepackCache* cache = weights.repackCache().get();
        if (cache && (blocked.data = cache->find(path, blocked.bytes()))) {
            linear.blockedStorage_ = cache->storage();
        } else {
            linear.blockedStorage_ = weights.arena();
            blocked.data = static_cast<const std::uint8_t*>(weights.arena()->take(blocked.bytes()));
            const auto& view = linear.view_;
            ThreadPool::shared().parallelFor(rows / kernels::blockRows, 8, [&](std::int64_t from, std::int64_t to) {
                kernels::repackBlocks(view, s->data, b->data, blocked, int(from), int(to));
            });
        }
        if (cache) cache->record(path, blocked.data, blocked.bytes());
        // The blocks are all the fast path reads; the reference path faults the file back in.
        w.releasePages();
        linear.floatScales_->releasedCodes = w;
    } else {
        linear.floatScales_->widen();
    }
    s->releasePages();
    b->releasePages();
    if (withBias) linear.bias_ = loadVector(weights, path + ".bias", rows);
    return linear;
}

kernels::QuantizedWeights QuantizedLinear::view() const {
    kernels::QuantizedWeights v = view_;
    if (floatScales_) {
        floatScales_->widen();
        v.scales = floatScales_->scales();
        v.biases = v.scales + floatScales_->count;
    }
    return v;
}

void QuantizedLinear::dequantizeRow(int row, float* out) const {
    if (blocked_.data) {
        kernels::dequantizeBlockedRow(blocked_, row, out);
        return;
    }
    const auto view_ = view();
    const std::uint8_t* packed = view_.packed + std::size_t(row) * view_.rowBytes;
    int groups = view_.cols / view_.groupSize;
    const float* s = view_.scales + std::size_t(row) * groups;
    const float* b = view_.biases + std::size_t(row) * groups;
    for (int j = 0; j < view_.cols; ++j)
        out[j] = s[j / view_.groupSize] * float(kernels::code(packed, j, view_.bits)) + b[j / view_.groupSize];
}

std::uint64_t QuantizedLinear::bytesRead() const {
    std::uint64_t groups = std::uint64_t(view_.rows) * std::uint64_t(view_.cols / view_.groupSize);
    if (blocked_.data) return blocked_.bytes() + bias_.size() * sizeof(float);
    return std::uint64_t(view_.rows) * view_.rowBytes + groups * 2 * sizeof(float) + bias_.size() * sizeof(float);
}

namespace {

// Buffers for `tokens` rows of `cols` quantised activations, and the view the kernels read.
kernels::Int8Activations activationsIn(ActivationBuffers& buffers, int tokens, int cols, int groupSize) {
    std::size_t n = std::size_t(tokens) * cols;
    if (buffers.values.size() < n) buffers.values.resize(n);
    if (buffers.residuals.size() < n) buffers.residuals.resize(n);
    if (buffers.scales.size() < n / kernels::activationBlock) buffers.scales.resize(n / kernels::activationBlock);
    if (buffers.sums.size() < n / std::size_t(groupSize)) buffers.sums.resize(n / std::size_t(groupSize));
    bool lanes = cols % 64 == 0;
    if (lanes && buffers.laneScales.size() < n / 8) buffers.laneScales.resize(n / 8);
    kernels::Int8Activations xq;
    xq.values = buffers.values.data();
    xq.residuals = buffers.residuals.data();
    xq.scales = buffers.scales.data();
    xq.sums = buffers.sums.data();
    xq.tokens = tokens;
    xq.cols = cols;
    xq.groupSize = groupSize;
    xq.laneScales = lanes ? buffers.laneScales.data() : nullptr;
    return xq;
}

// Quantises columns [from, to) of one token's row (`row` is its start), a whole number of groups.
void quantizeColumns(const kernels::Int8Activations& xq, const float* row, int token, int from, int to) {
    std::size_t at = std::size_t(token) * xq.cols + std::size_t(from);
    kernels::bestKernels().quantize(row + from, 1, to - from, xq.groupSize, const_cast<std::int8_t*>(xq.values) + at,
                                    const_cast<std::int8_t*>(xq.residuals) + at,
                                    const_cast<float*>(xq.scales) + at / kernels::activationBlock,
                                    const_cast<float*>(xq.sums) + at / std::size_t(xq.groupSize),
                                    xq.laneScales ? const_cast<float*>(xq.laneScales) + at / 8 : nullptr);
}

bool takesBlocked(const QuantizedLinear& matrix, bool fast, int cols, int groupSize) {
    const auto& blocked = matrix.blocked();
    return fast && blocked.data && blocked.cols == cols && blocked.groupSize == groupSize;
}

// Whether a step over one token computes gate and up in one job whose every unit is the same block of
// rows of each (when down's input is blocked too).
bool gateAndUpSideBySide(const QuantizedLinear& gate, const QuantizedLinear& up, bool fast, int tokens) {
    const int cols = gate.cols(), groupSize = gate.groupSize();
    return fast && tokens == 1 && up.cols() == cols && up.groupSize() == groupSize && up.rows() == gate.rows() &&
           takesBlocked(gate, fast, cols, groupSize) && takesBlocked(up, fast, cols, groupSize) &&
           gate.bias().empty() && up.bias().empty();
}

// The blocks are what the next product streams (the unblocked layout is the slow path anyway), after
// `first`. Gate and up named together go to the threads as that job takes them: each thread the same part
// of both, not a part of the two laid end to end (which gave the first half of the threads gate rows of
// other threads' units and the second half up rows, and loaded none of what each would read of the other).
std::size_t weightsAhead(std::span<const QuantizedLinear* const> next, bool fast, int tokens,
                         MemoryRange (&ahead)[ThreadPool::maxReadNext], std::span<const MemoryRange> first = {}) {
    std::size_t count = std::min(first.size(), std::size(ahead));
    std::copy_n(first.begin(), count, ahead);
    const bool sideBySide = next.size() == 2 && gateAndUpSideBySide(*next[0], *next[1], fast, tokens);
    if (fast)
        for (const QuantizedLinear* matrix : next)
            if (matrix->blocked().data && count < std::size(ahead))
                ahead[count++] = {matrix->blocked().data, matrix->blocked().bytes(), 0, sideBySide};
    return count;
}

// The products of all matrices with input x (or its quantised form xq on the fast path) as one job.
void productRows(std::span<const QuantizedLinear* const> matrices, const float* x, const kernels::Int8Activations& xq,
                 int tokens, std::span<float* const> outs, bool fast, std::span<const QuantizedLinear* const> next,
                 std::span<const QuantizedLinear* const> nextAfter = {}, std::span<const MemoryRange> readFirst = {}) {
    int cols = matrices.front()->cols(), groupSize = matrices.front()->groupSize();
    int totalRows = 0;
    // Per-row views only for what the blocked kernel does not take (building one may widen scales).
    std::vector<kernels::QuantizedWeights> views(matrices.size());
    for (std::size_t m = 0; m < matrices.size(); ++m) {
        totalRows += matrices[m]->rows();
        if (!takesBlocked(*matrices[m], fast, cols, groupSize)) views[m] = matrices[m]->view();
    }
    const auto& k = kernels::bestKernels();
    MemoryRange ahead[ThreadPool::maxReadNext];
    const std::size_t aheadCount = weightsAhead(next, fast, tokens, ahead, readFirst);
    MemoryRange after[ThreadPool::maxReadNext];
    const std::size_t afterCount = weightsAhead(nextAfter, fast, tokens, after);
    // Rows of all matrices form one index space; each row is computed whole by one thread.
    // A decode step's units are one block of rows: in units of two, the 28 to 36 units of the small
    // products did not share evenly among 8 threads. A prompt chunk's are two blocks, what the blocked
    // kernel takes at once, where that leaves each thread four or more: in single rows, pieces of an odd
    // number of blocks left one to the slower one-block form (a tenth of prefill's product time on 2
    // threads).
    const bool pairs =
        tokens > 1 && totalRows / (2 * kernels::blockRows) >= 4 * ThreadPool::shared().activeThreadCount() &&
        std::all_of(matrices.begin(), matrices.end(), [&](const QuantizedLinear* m) {
            return takesBlocked(*m, fast, cols, groupSize) && m->rows() % (2 * kernels::blockRows) == 0;
        });
    std::int64_t grain = tokens == 1 ? kernels::blockRows
                         : pairs     ? 2 * kernels::blockRows
                                     : std::max<std::int64_t>(1, 32 / std::max(1, tokens));
    ThreadPool::shared().parallelFor(
        totalRows, grain,
        [&](std::int64_t begin, std::int64_t end) {
            int base = 0;
            for (std::size_t m = 0; m < matrices.size(); ++m) {
                const QuantizedLinear& matrix = *matrices[m];
                int rows = matrix.rows();
                int from = std::max<int>(int(begin) - base, 0), to = std::min<int>(int(end) - base, rows);
                if (from < to) {
                    if (takesBlocked(matrix, fast, cols, groupSize)) {
                        // Whole blocks, each taken by the range that holds its first row.
                        int blockFrom = (from + kernels::blockRows - 1) / kernels::blockRows;
                        int blockTo = (to + kernels::blockRows - 1) / kernels::blockRows;
                        if (blockFrom < blockTo)
                            k.dotBlocked(matrix.blocked(), xq, blockFrom, blockTo, outs[m], std::size_t(rows));
                        from = blockFrom * kernels::blockRows;
                        to = std::min(rows, blockTo * kernels::blockRows);
                    } else {
                        const auto& view = views[m];
                        if (fast && view.cols == cols && view.groupSize == groupSize)
                            k.dotInt8(view, xq, from, to, outs[m], std::size_t(rows));
                        else
                            k.dotFloat(view, x, tokens, from, to, outs[m], std::size_t(rows));
                    }
                    if (!matrix.bias().empty())
                        for (int t = 0; t < tokens; ++t)
                            for (int r = from; r < to; ++r)
                                outs[m][std::size_t(t) * rows + r] += matrix.bias()[std::size_t(r)];
                }
                base += rows;
            }
        },
        std::span<const MemoryRange>(ahead, aheadCount), std::span<const MemoryRange>(after, afterCount));
}

kernels::Int8Activations quantizeInput(const float* x, int tokens, int cols, int groupSize,
                                       ActivationBuffers& buffers) {
    kernels::Int8Activations xq = activationsIn(buffers, tokens, cols, groupSize);
    ThreadPool::shared().parallelFor(tokens, 4, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t t = begin; t < end; ++t) quantizeColumns(xq, x + std::size_t(t) * cols, int(t), 0, cols);
    });
    return xq;
}

}  // namespace

void matmul(std::span<const QuantizedLinear* const> matrices, const float* x, int tokens, std::span<float* const> outs,
            ComputePrecision precision, ActivationBuffers& buffers, std::span<const QuantizedLinear* const> next,
            std::span<const QuantizedLinear* const> nextAfter, std::span<const MemoryRange> readFirst) {
    if (matrices.empty() || tokens <= 0) return;
    bool fast = precision == ComputePrecision::fast;
    kernels::Int8Activations xq;
    if (fast) xq = quantizeInput(x, tokens, matrices.front()->cols(), matrices.front()->groupSize(), buffers);
    productRows(matrices, x, xq, tokens, outs, fast, next, nextAfter, readFirst);
}

void gatedFeedForward(const FeedForward& block, const float* x, int tokens, float* gateOut, float* upOut, float* out,
                      ComputePrecision precision, ActivationBuffers& buffers, ActivationBuffers& hidden,
                      std::span<const QuantizedLinear* const> next) {
    if (tokens <= 0) return;
    const QuantizedLinear &gate = *block.gate, &up = *block.up, &down = *block.down;
    const bool fast = precision == ComputePrecision::fast;
    const int cols = gate.cols(), groupSize = gate.groupSize(), width = gate.rows();
    // A decode step's activation runs inside the job that computes gate and up, a group of the down
    // product's input at a time, and is quantised for it there: no work for the caller between the jobs.
    const bool fused = gateAndUpSideBySide(gate, up, fast, tokens) && down.cols() == width &&
                       takesBlocked(down, fast, width, down.groupSize()) && width % down.groupSize() == 0;
    const QuantizedLinear* downOnly[] = {&down};
    float* downOut[] = {out};
    if (!fused) {
        const QuantizedLinear* m[] = {&gate, &up};
        float* o[] = {gateOut, upOut};
        const QuantizedLinear* following[] = {&down};
        matmul(m, x, tokens, o, precision, buffers, following);
        ThreadPool::shared().parallelFor(tokens, 8, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t t = begin; t < end; ++t) {
                std::size_t at = std::size_t(t) * width;
                block.activation(gateOut + at, upOut + at, width, gateOut + at);
            }
        });
        matmul(downOnly, gateOut, tokens, downOut, precision, buffers, next);
        return;
    }
    const auto& k = kernels::bestKernels();
    const kernels::Int8Activations xq = quantizeInput(x, tokens, cols, groupSize, buffers);
    const kernels::Int8Activations hq = activationsIn(hidden, tokens, width, down.groupSize());
    MemoryRange ahead[ThreadPool::maxReadNext];
    const QuantizedLinear* following[] = {&down};
    const std::size_t aheadCount = weightsAhead(following, fast, tokens, ahead);
    // Units of one block of rows, so the threads come out even; a group of the down product's input is
    // quantised by the thread that completes its last block, once every block of it is in.
    const int group = down.groupSize(), blocksPerGroup = group / kernels::blockRows;
    CountedVector<int>& pending = hidden.groupsPending;
    pending.assign(std::size_t(width / group), blocksPerGroup);
    ThreadPool::shared().parallelFor(
        width, kernels::blockRows,
        [&](std::int64_t begin, std::int64_t end) {
            int from = int(begin), to = int(end);
            k.dotBlocked(gate.blocked(), xq, from / kernels::blockRows, to / kernels::blockRows, gateOut,
                         std::size_t(width));
            k.dotBlocked(up.blocked(), xq, from / kernels::blockRows, to / kernels::blockRows, upOut,
                         std::size_t(width));
            block.activation(gateOut + from, upOut + from, to - from, gateOut + from);
            for (int g = from / group; g * group < to; ++g) {
                int blocks = (std::min(to, (g + 1) * group) - std::max(from, g * group)) / kernels::blockRows;
                // Acquire and release: the thread that completes a group sees the others' rows of it.
                if (std::atomic_ref<int>(pending[std::size_t(g)]).fetch_sub(blocks, std::memory_order_acq_rel) ==
                    blocks)
                    quantizeColumns(hq, gateOut, 0, g * group, (g + 1) * group);
            }
        },
        std::span<const MemoryRange>(ahead, aheadCount));
    productRows(downOnly, gateOut, hq, tokens, downOut, fast, next);
}

}  // namespace murvel

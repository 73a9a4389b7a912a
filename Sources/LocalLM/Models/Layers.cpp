#include "LocalLM/Models/Layers.hpp"

#include "LocalLM/Kernels/GatedActivation.hpp"
#include "LocalLM/Kernels/QuantizedKernels.hpp"
#include "LocalLM/ThreadPool.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace murvel::layers {

void rmsNorm(const float* x, const std::vector<float>& weight, float eps, int rows, int n, float* y,
             float weightOffset) {
    for (int r = 0; r < rows; ++r) {
        const float* xr = x + std::size_t(r) * n;
        float* yr = y + std::size_t(r) * n;
        // Sixteen running sums, not one: a single sum waits on each addition in turn (1.6 us for a
        // row of 896, twice per layer, while the other threads wait).
        constexpr int lanes = 16;
        float partial[lanes] = {};
        int j = 0;
        for (; j + lanes <= n; j += lanes)
            for (int l = 0; l < lanes; ++l) partial[l] += xr[j + l] * xr[j + l];
        for (int width = lanes / 2; width > 0; width /= 2)
            for (int l = 0; l < width; ++l) partial[l] += partial[l + width];
        float sum = partial[0];
        for (; j < n; ++j) sum += xr[j] * xr[j];
        float inverse = 1.0f / std::sqrt(sum / float(n) + eps);
        if (weight.empty())
            for (int j = 0; j < n; ++j) yr[j] = xr[j] * inverse;
        else
            for (int j = 0; j < n; ++j) yr[j] = xr[j] * inverse * (weight[std::size_t(j)] + weightOffset);
    }
}

std::vector<float> ropeFrequencies(int rotated, double base) {
    std::vector<float> f(std::size_t(rotated / 2));
    for (int k = 0; k < rotated / 2; ++k) f[std::size_t(k)] = float(1.0 / std::pow(base, double(2 * k) / rotated));
    return f;
}

RopeAngles& RopeAngles::at(int offset, int tokens, const std::vector<float>& frequencies, float positionScale) {
    if (offset == offset_ && tokens == tokens_ && positionScale == scale_ &&
        std::equal(frequencies.begin(), frequencies.end(), frequencies_.begin(), frequencies_.end()))
        return *this;
    const std::size_t half = frequencies.size();
    frequencies_.assign(frequencies.begin(), frequencies.end());
    values_.resize(std::size_t(tokens) * 2 * half);
    for (int t = 0; t < tokens; ++t) {
        float position = float(offset + t) * positionScale;
        float* c = values_.data() + std::size_t(t) * 2 * half;
        for (std::size_t k = 0; k < half; ++k) {
            float angle = position * frequencies[k];
            c[k] = std::cos(angle);
            c[half + k] = std::sin(angle);
        }
    }
    offset_ = offset;
    tokens_ = tokens;
    scale_ = positionScale;
    return *this;
}

void RopeAngles::rotate(float* x, int heads, int headDim) const {
    const int half = int(frequencies_.size());
    for (int t = 0; t < tokens_; ++t) {
        const float* c = values_.data() + std::size_t(t) * 2 * half;
        const float* s = c + half;
        for (int h = 0; h < heads; ++h) {
            float* v = x + (std::size_t(t) * heads + h) * headDim;
            for (int k = 0; k < half; ++k) {
                float a = v[k], b = v[k + half];
                v[k] = a * c[k] - b * s[k];
                v[k + half] = a * s[k] + b * c[k];
            }
        }
    }
}

namespace {

// Positions are summed in blocks of this many absolute positions, each block with its own maximum, and the
// blocks are folded in position order. Blocks follow absolute positions, not slots or threads, so a rotated
// cache and a temporal one, one-shot and token-by-token prefill, and every thread count add the same terms
// in the same order.
constexpr int attentionBlock = 128;

// One query group's softmax over a run of positions: its maximum score, the sum of exp(score - max)
// and the values weighted by them (not yet divided by that sum). sum == 0: nothing visible.
struct Partial {
    float* max;
    float* sum;
    float* out;  // [queries][d]
};

struct AttentionPlan {
    CountedVector<int> order;       // slots in position order
    CountedVector<int> positions;   // their positions
    CountedVector<int> blockStart;  // indexes into order where each block begins, and the end
    // The length of the growing cache the plan was last made for (slots in order, position = slot), or -1:
    // all layers of a step see the same one, so it is made once per step.
    int growingLength = -1;
};

// Folds `part` into `into` (both for `queries` rows of d).
void fold(const Partial& into, const Partial& part, int queries, int d) {
    for (int r = 0; r < queries; ++r) {
        if (part.sum[r] == 0) continue;
        float* o = into.out + std::size_t(r) * d;
        const float* p = part.out + std::size_t(r) * d;
        if (into.sum[r] == 0) {
            into.max[r] = part.max[r];
            into.sum[r] = part.sum[r];
            std::copy(p, p + d, o);
            continue;
        }
        float best = std::max(into.max[r], part.max[r]);
        float a = std::exp(into.max[r] - best), b = std::exp(part.max[r] - best);
        for (int j = 0; j < d; ++j) o[j] = o[j] * a + p[j] * b;
        into.sum[r] = into.sum[r] * a + part.sum[r] * b;
        into.max[r] = best;
    }
}

// Workspace of one thread, grown once and reused.
struct BlockScratch {
    CountedVector<const float*> keys, values;          // rows of the visible slots
    CountedVector<const float*> nextKeys, nextValues;  // the same for the block this thread does next
    // Which call and block nextKeys and nextValues hold, and their count.
    std::uint64_t nextCall = 0;
    int nextKvHead = -1, nextBlock = -1, nextCount = 0;
    // Which call and key/value head keys and values hold, and their count, when a decode over one block
    // works them out in its jobs.
    std::uint64_t rowsCall = 0;
    int rowsKvHead = -1, rowsCount = 0;
    CountedVector<float> scores;
    CountedVector<float> partial;  // max, sum, out of a block
    CountedVector<float> folded;   // the same for the fold
};

Partial partialIn(CountedVector<float>& storage, int queries, int d) {
    std::size_t need = std::size_t(queries) * (d + 2);
    if (storage.size() < need) storage.resize(need);
    float* base = storage.data();
    return {base, base + queries, base + 2 * queries};
}

// The key and value rows of `kvHead` in block `block` that a query at `position` sees; their count.
int visibleRows(int position, const KVCache& cache, int kvHead, const AttentionShape& shape, int keep,
                const AttentionPlan& plan, int block, const float** keys, const float** values) {
    int begin = plan.blockStart[std::size_t(block)], end = plan.blockStart[std::size_t(block) + 1];
    const KVStorage& rows = cache.storage();
    const int chunkSlots = rows.chunkSlots();
    const std::size_t d = std::size_t(rows.headDim());
    // Slots come mostly in order: the chunk is found again only when a slot leaves the last one.
    int chunkBegin = 0, chunkEnd = 0;
    const float *keyRows = nullptr, *valueRows = nullptr;
    int n = 0;
    for (int i = begin; i < end; ++i) {
        int p = plan.positions[std::size_t(i)];
        if (p <= position && (shape.window <= 0 || position - p < shape.window || p < keep)) {
            int slot = plan.order[std::size_t(i)];
            if (slot < chunkBegin || slot >= chunkEnd) {
                int chunk = slot / chunkSlots;
                chunkBegin = chunk * chunkSlots;
                chunkEnd = chunkBegin + chunkSlots;
                keyRows = rows.keyChunk(kvHead, chunk);
                valueRows = rows.valueChunk(kvHead, chunk);
            }
            const std::size_t at = std::size_t(slot - chunkBegin) * d;
            keys[n] = keyRows + at;
            values[n++] = valueRows + at;
        }
    }
    return n;
}

// The softmax pieces of `queries` heads that share the n key/value rows given. `cold`: the rows are not
// expected in the caches (decode over a long cache, after the weights streamed through since the last
// step), so the scores kernel asks for them ahead of use and their reads overlap its arithmetic. On 8
// threads at 543 positions this took attention from 12-13 to 11 us a layer against reading every row's
// lines first; on one thread the two came out alike (46 against 47 us, a spread of 37-59 between runs).
//
// `nextKeys`: the keys of the block this thread does next, asked for while the values are summed, so that
// one thread's reads go on through all of a block's arithmetic and not only its scores.
void attendRows(const float* q, int queries, const float* const* keys, const float* const* values, int n,
                const AttentionShape& shape, bool cold, BlockScratch& scratch, const Partial& result,
                const float* const* nextKeys = nullptr, int nextCount = 0) {
    const int d = shape.headDim;
    const auto& k = kernels::bestKernels();
    std::fill(result.sum, result.sum + queries, 0.0f);
    if (n == 0) return;
    if (scratch.scores.size() < std::size_t(queries) * n) scratch.scores.resize(std::size_t(queries) * n);
    float* scores = scratch.scores.data();
    k.attentionScores(q, queries, keys, n, d, scores, cold ? values : nullptr);
    k.attentionSoftmax(scores, queries, n, shape.scale, shape.softcap, result.max, result.sum);
    std::fill(result.out, result.out + std::size_t(queries) * d, 0.0f);
    k.attentionValues(scores, queries, values, n, d, result.out, nextKeys, nextCount);
}

// The softmax pieces of `queries` heads that share one key/value head, at `position`, over block `block`.
// `nextKvHead`, `nextBlock`: the block this thread does next, or -1. `call`: the attention call (nonzero);
// the next block takes over the rows worked out for it here instead of working them out again.
void attendBlock(const float* q, int queries, int position, const KVCache& cache, int kvHead,
                 const AttentionShape& shape, int keep, const AttentionPlan& plan, int block, bool cold,
                 BlockScratch& scratch, const Partial& result, int nextKvHead = -1, int nextBlock = -1,
                 std::uint64_t call = 0) {
    auto rowsOf = [&](int kv, int b, CountedVector<const float*>& keys, CountedVector<const float*>& values) {
        const std::size_t most = std::size_t(plan.blockStart[std::size_t(b) + 1] - plan.blockStart[std::size_t(b)]);
        if (keys.size() < most) {
            keys.resize(most);
            values.resize(most);
        }
        return visibleRows(position, cache, kv, shape, keep, plan, b, keys.data(), values.data());
    };
    int n = 0;
    if (call != 0 && scratch.nextCall == call && scratch.nextKvHead == kvHead && scratch.nextBlock == block) {
        std::swap(scratch.keys, scratch.nextKeys);
        std::swap(scratch.values, scratch.nextValues);
        n = scratch.nextCount;
    } else {
        n = rowsOf(kvHead, block, scratch.keys, scratch.values);
    }
    int nextCount = nextBlock >= 0 ? rowsOf(nextKvHead, nextBlock, scratch.nextKeys, scratch.nextValues) : 0;
    scratch.nextCall = nextBlock >= 0 ? call : 0;
    scratch.nextKvHead = nextKvHead;
    scratch.nextBlock = nextBlock;
    scratch.nextCount = nextCount;
    attendRows(q, queries, scratch.keys.data(), scratch.values.data(), n, shape, cold, scratch, result,
               nextCount > 0 ? scratch.nextKeys.data() : nullptr, nextCount);
}

void finish(const Partial& folded, int queries, int d, float* out) {
    for (int r = 0; r < queries; ++r) {
        float* o = out + std::size_t(r) * d;
        if (folded.sum[r] == 0) {
            std::fill(o, o + d, 0.0f);
            continue;
        }
        float inverse = 1.0f / folded.sum[r];
        const float* p = folded.out + std::size_t(r) * d;
        for (int j = 0; j < d; ++j) o[j] = p[j] * inverse;
    }
}

// Slots in position order and where each block of positions begins.
void makePlan(const KVCache& cache, int length, AttentionPlan& plan) {
    plan.order.resize(std::size_t(length));
    plan.positions.resize(std::size_t(length));
    // Each slot's position is asked once (a growing cache's slots are in order already).
    for (int s = 0; s < length; ++s) {
        plan.order[std::size_t(s)] = s;
        plan.positions[std::size_t(s)] = cache.slotPosition(s);
    }
    if (!std::is_sorted(plan.positions.begin(), plan.positions.end())) {
        std::sort(plan.order.begin(), plan.order.end(),
                  [&](int a, int b) { return plan.positions[std::size_t(a)] < plan.positions[std::size_t(b)]; });
        for (int s = 0; s < length; ++s)
            plan.positions[std::size_t(s)] = cache.slotPosition(plan.order[std::size_t(s)]);
    }
    plan.blockStart.clear();
    for (int i = 0; i < length; ++i) {
        int p = plan.positions[std::size_t(i)];
        if (i == 0 || p / attentionBlock != plan.positions[std::size_t(i) - 1] / attentionBlock)
            plan.blockStart.push_back(i);
    }
    plan.blockStart.push_back(length);
}

}  // namespace

void attention(const float* q, const KVCache& cache, const AttentionShape& shape, float* out) {
    const int d = shape.headDim, length = cache.length(), group = shape.heads / shape.kvHeads;
    const int keep = [&] {
        auto* rotating = dynamic_cast<const RotatingKVCache*>(&cache);
        return rotating ? rotating->keep() : 0;
    }();
    // Thread-local storage named through references: the workers must see the caller's.
    static thread_local AttentionPlan planStorage;
    AttentionPlan& plan = planStorage;
    const bool growing = dynamic_cast<const GrowingKVCache*>(&cache) != nullptr;
    if (!growing || plan.growingLength != length) makePlan(cache, length, plan);
    plan.growingLength = growing ? length : -1;
    const int blocks = int(plan.blockStart.size()) - 1;
    auto query = [&](int t, int kv) { return q + (std::size_t(t) * shape.heads + std::size_t(kv) * group) * d; };
    auto output = [&](int t, int kv) { return out + (std::size_t(t) * shape.heads + std::size_t(kv) * group) * d; };

    if (shape.tokens == 1 && blocks > 1) {
        // Decode over a long cache: blocks go to threads, and the job that finishes a head group's last
        // block folds the group's blocks in order, so the folds of the groups run side by side and not on
        // the caller after every job is over. Whichever thread folds, the terms come in the same order.
        static thread_local CountedVector<float> partialStorage;
        static thread_local CountedVector<int> pendingStorage;
        CountedVector<float>& partials = partialStorage;
        CountedVector<int>& pending = pendingStorage;
        const std::size_t each = std::size_t(group) * (d + 2);
        if (partials.size() < each * shape.kvHeads * blocks) partials.resize(each * shape.kvHeads * blocks);
        pending.assign(std::size_t(shape.kvHeads), blocks);
        const std::int64_t jobs = std::int64_t(shape.kvHeads) * blocks;
        // Alone, this thread does every job in turn: each asks for the next one's keys.
        const bool alone = ThreadPool::shared().activeThreadCount() == 1;
        static std::atomic<std::uint64_t> calls{0};
        const std::uint64_t call = calls.fetch_add(1, std::memory_order_relaxed) + 1;
        auto partialAt = [&](int kv, int block) {
            float* base = partials.data() + (std::size_t(kv) * blocks + block) * each;
            return Partial{base, base + group, base + 2 * group};
        };
        ThreadPool::shared().parallelFor(jobs, 1, [&](std::int64_t begin, std::int64_t end) {
            thread_local BlockScratch scratch;
            for (std::int64_t job = begin; job < end; ++job) {
                int kv = int(job / blocks), block = int(job % blocks);
                const std::int64_t next = job + 1 < end || (alone && job + 1 < jobs) ? job + 1 : -1;
                attendBlock(query(0, kv), group, shape.firstPosition, cache, kv, shape, keep, plan, block, true,
                            scratch, partialAt(kv, block), next < 0 ? -1 : int(next / blocks),
                            next < 0 ? -1 : int(next % blocks), call);
                // Acquire and release: the last job sees every other block's partial of its group.
                if (std::atomic_ref<int>(pending[std::size_t(kv)]).fetch_sub(1, std::memory_order_acq_rel) != 1)
                    continue;
                Partial folded = partialAt(kv, 0);
                for (int b = 1; b < blocks; ++b) fold(folded, partialAt(kv, b), group, d);
                finish(folded, group, d, output(0, kv));
            }
        });
        return;
    }
    if (shape.tokens == 1 && blocks == 1) {
        // Decode over one block: one query head per job. Each query's arithmetic is the same whatever heads
        // it shares a pass with, so this gives the bits of the grouped pass below. A thread works out the
        // rows of its heads' group itself, once per group: on the caller the lists of all groups held up
        // every job (1-1.3 us a layer at 64 positions, the plan's arrays cold after the weight stream).
        static std::atomic<std::uint64_t> calls{0};
        const std::uint64_t call = calls.fetch_add(1, std::memory_order_relaxed) + 1;
        ThreadPool::shared().parallelFor(shape.heads, 1, [&](std::int64_t begin, std::int64_t end) {
            thread_local BlockScratch scratch;
            Partial part = partialIn(scratch.partial, 1, d);
            for (std::int64_t head = begin; head < end; ++head) {
                const int kv = int(head) / group;
                if (scratch.rowsCall != call || scratch.rowsKvHead != kv) {
                    if (scratch.keys.size() < std::size_t(length)) {
                        scratch.keys.resize(std::size_t(length));
                        scratch.values.resize(std::size_t(length));
                    }
                    scratch.rowsCount = visibleRows(shape.firstPosition, cache, kv, shape, keep, plan, 0,
                                                    scratch.keys.data(), scratch.values.data());
                    scratch.rowsCall = call;
                    scratch.rowsKvHead = kv;
                }
                const std::size_t at = std::size_t(head) * d;
                attendRows(q + at, 1, scratch.keys.data(), scratch.values.data(), scratch.rowsCount, shape, false,
                           scratch, part);
                finish(part, 1, d, out + at);
            }
        });
        return;
    }
    ThreadPool::shared().parallelFor(
        std::int64_t(shape.tokens) * shape.kvHeads, 1, [&](std::int64_t begin, std::int64_t end) {
            thread_local BlockScratch scratch;
            Partial part = partialIn(scratch.partial, group, d);
            Partial folded = partialIn(scratch.folded, group, d);
            for (std::int64_t job = begin; job < end; ++job) {
                int t = int(job / shape.kvHeads), kv = int(job % shape.kvHeads);
                int position = shape.firstPosition + t;
                std::fill(folded.sum, folded.sum + group, 0.0f);
                for (int block = 0; block < blocks; ++block) {
                    if (plan.positions[std::size_t(plan.blockStart[std::size_t(block)])] > position) break;
                    attendBlock(query(t, kv), group, position, cache, kv, shape, keep, plan, block, false, scratch,
                                part);
                    fold(folded, part, group, d);
                }
                finish(folded, group, d, output(t, kv));
            }
        });
}

// Three quarters of what a worker loads ahead of a job.
constexpr std::size_t maxRowsAheadBytes = ThreadPool::loadAheadBytes / 4 * 3;

int attentionRowsAhead(const KVCache& cache, const AttentionShape& shape, int threads, std::span<MemoryRange> into) {
    // Slots are positions in a growing cache, and in a rotating one until it first drops or overwrites a
    // row. The token's own row goes to slot `length`, or is there already when another layer's step
    // appended it to a cache the two share. Within a window, only while it still covers every row.
    const int length = shape.firstPosition;
    const KVStorage& rows = cache.storage();
    const bool inOrder = dynamic_cast<const GrowingKVCache*>(&cache) ||
                         (dynamic_cast<const RotatingKVCache*>(&cache) && cache.offset() == cache.length() &&
                          length < cache.maxSize().value_or(0));
    if (!inOrder || shape.tokens != 1 || (shape.window > 0 && length >= shape.window) || threads <= 1 || length <= 0 ||
        cache.length() < length || cache.length() > length + 1 || rows.heads() != shape.kvHeads ||
        rows.capacity() < length)
        return 0;
    const int group = shape.heads / shape.kvHeads, blocks = length / attentionBlock + 1;
    // The jobs as attention() makes them: over one block one per query head, else one per key/value head
    // and block. Job j reads the rows [first, last) of key/value head kv.
    const bool oneBlock = blocks == 1;
    const std::int64_t jobs = oneBlock ? shape.heads : std::int64_t(shape.kvHeads) * blocks;
    struct Rows {
        int kv, first, last;
        std::uint64_t readers;
    };
    auto rowsOf = [&](std::int64_t job) {
        if (oneBlock) return Rows{int(job) / group, 0, length, 0};
        const int block = int(job % blocks);
        return Rows{int(job / blocks), block * attentionBlock, std::min(length, (block + 1) * attentionBlock), 0};
    };
    const int chunkSlots = rows.chunkSlots();
    const std::size_t rowBytes = std::size_t(rows.headDim()) * sizeof(float);
    std::size_t count = 0;
    bool full = false;
    auto emit = [&](const Rows& r) {
        for (int from = r.first; from < r.last && !full;) {
            const int chunk = from / chunkSlots, to = std::min(r.last, (chunk + 1) * chunkSlots);
            if (count + 2 > into.size()) {
                full = true;
                break;
            }
            const std::size_t at = std::size_t(from - chunk * chunkSlots) * rowBytes,
                              bytes = std::size_t(to - from) * rowBytes;
            into[count++] = {reinterpret_cast<const char*>(rows.keyChunk(r.kv, chunk)) + at, bytes, r.readers};
            into[count++] = {reinterpret_cast<const char*>(rows.valueChunk(r.kv, chunk)) + at, bytes, r.readers};
            from = to;
        }
    };
    // Rows that would fill much of what a thread loads ahead crowd out o's and the feed-forward's weights
    // (a Gemma global layer at 512 positions: 512 KB a thread, all of it): none are named then.
    const int named = std::min(threads, 64);
    for (int t = 0; t < named; ++t) {
        std::size_t bytes = 0;
        std::optional<Rows> last;
        for (std::int64_t job = ThreadPool::runStart(jobs, t, threads);
             job < ThreadPool::runStart(jobs, t + 1, threads); ++job) {
            const Rows r = rowsOf(job);
            if (!last || last->kv != r.kv || last->first != r.first)
                bytes += 2 * std::size_t(r.last - r.first) * rowBytes;
            last = r;
        }
        if (bytes > maxRowsAheadBytes) return 0;
    }
    // Runs of jobs that read the same rows, or follow on in one thread's run, become one range each.
    std::optional<Rows> pending;
    for (int t = 0; t < named && !full; ++t) {
        const std::int64_t begin = ThreadPool::runStart(jobs, t, threads),
                           end = ThreadPool::runStart(jobs, t + 1, threads);
        for (std::int64_t job = begin; job < end && !full; ++job) {
            Rows r = rowsOf(job);
            r.readers = std::uint64_t(1) << t;
            if (pending && pending->kv == r.kv && pending->first == r.first && pending->last == r.last) {
                pending->readers |= r.readers;
            } else if (pending && pending->kv == r.kv && pending->readers == r.readers && pending->last == r.first) {
                pending->last = r.last;
            } else {
                if (pending) emit(*pending);
                pending = r;
            }
        }
    }
    if (pending && !full) emit(*pending);
    return int(count);
}

void siluMultiply(const float* gate, const float* up, int n, float* out) {
    kernels::scalar::siluMultiply(gate, up, n, out);
}

void geluApproxMultiply(const float* gate, const float* up, int n, float* out) {
    kernels::scalar::geluApproxMultiply(gate, up, n, out);
}

}  // namespace murvel::layers

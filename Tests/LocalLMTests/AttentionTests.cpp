// Attention over the cache: each instruction set's kernels against the scalar ones, and the whole
// softmax against a double-precision reference, for every thread count and cache order.
#include "LocalLM/KVCache.hpp"
#include "LocalLM/Kernels/QuantizedKernels.hpp"
#include "LocalLM/Models/Layers.hpp"
#include "LocalLM/ThreadPool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

namespace murvel {
namespace {

// Draws from the caller's generator and advances it, so with a fixed seed the data depends on the
// order of the calls. Adding or moving a call changes all the numbers drawn after it.
std::vector<float> normals(std::size_t n, std::mt19937& random) {
    std::normal_distribution<float> normal(0, 1);
    std::vector<float> v(n);
    for (auto& x : v) x = normal(random);
    return v;
}

// Holds a getter instead of a kernel set, so the lookup happens in SetUp, where a null result can
// turn into a skipped test.
struct InstructionSet {
    const char* name;
    const kernels::KernelSet* (*get)();
};
const InstructionSet instructionSets[] = {{"avx2", kernels::avx2Kernels}, {"avx512vnni", kernels::avx512Kernels}};

// Resolves the kernels of one instruction set before each test. Skipping inside SetUp keeps the
// test body from running, so the body can dereference set without a check of its own.
class AttentionKernels : public ::testing::TestWithParam<InstructionSet> {
protected:
    void SetUp() override {
        set = GetParam().get();
        if (!set)
            GTEST_SKIP() << "this CPU (or this build) lacks " << GetParam().name << "; its kernels cannot run here";
    }
    const kernels::KernelSet* set = nullptr;
};

// Two standards apply here. Against the scalar kernels a vector kernel may differ by rounding, so
// those checks have tolerances; against another vector set, or against itself with rows to load
// ahead, the comparison is exact.
TEST_P(AttentionKernels, ScoresSoftmaxAndWeightedValuesMatchTheScalarKernels) {
    std::mt19937 random(11);
    const auto& scalar = kernels::scalarKernels();
    // Head dimensions off the vector width fall back; groups beyond eight split into blocks.
    for (int d : {8, 12, 16, 64, 128, 256})
        for (int queries : {1, 3, 7, 8, 9, 16})
            for (int n : {1, 5, 16, 40}) {
                SCOPED_TRACE(testing::Message() << set->name << " d=" << d << " queries=" << queries << " n=" << n);
                // More rows than the largest n of 40, so the rows a kernel is given are a
                // scattered part of the storage.
                const int capacity = 64;
                auto q = normals(std::size_t(queries) * d, random);
                auto keys = normals(std::size_t(capacity) * d, random);
                auto values = normals(std::size_t(capacity) * d, random);
                auto weights = normals(std::size_t(queries) * n, random);
                std::vector<int> slots(static_cast<std::size_t>(capacity));
                std::iota(slots.begin(), slots.end(), 0);
                std::shuffle(slots.begin(), slots.end(), random);
                // The kernels get one pointer per row. After the shuffle, neighbouring entries
                // point to rows that are mostly not adjacent in memory, so a kernel that stepped
                // from the first row by a fixed stride would read the wrong data.
                std::vector<const float*> keyRows, valueRows;
                for (int slot : slots) {
                    keyRows.push_back(keys.data() + std::size_t(slot) * d);
                    valueRows.push_back(values.data() + std::size_t(slot) * d);
                }

                // The NaN fill exposes any element a kernel leaves unwritten, since NaN passes no
                // comparison.
                std::vector<float> expected(std::size_t(queries) * n), got(expected.size(), NAN);
                scalar.attentionScores(q.data(), queries, keyRows.data(), n, d, expected.data(), nullptr);
                set->attentionScores(q.data(), queries, keyRows.data(), n, d, got.data(), nullptr);
                // A score sums d products, so the allowed error grows with d: 0.0008 at d = 8 and
                // 0.0256 at d = 256.
                for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-4f * float(d));
                // Asking for the rows ahead, as for a cold cache, changes no bit.
                std::vector<float> cold(got.size(), NAN);
                set->attentionScores(q.data(), queries, keyRows.data(), n, d, cold.data(), valueRows.data());
                ASSERT_EQ(cold, got);

                // Both outputs begin with the same random contents instead of zeros, so a kernel
                // that treats what is already in the output differently from the scalar one,
                // adding where the other overwrites or the reverse, is caught.
                auto start = normals(std::size_t(queries) * d, random);
                std::vector<float> out0 = start, out = start;
                scalar.attentionValues(weights.data(), queries, valueRows.data(), n, d, out0.data(), nullptr, 0);
                set->attentionValues(weights.data(), queries, valueRows.data(), n, d, out.data(), nullptr, 0);
                for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], out0[i], 1e-4f * float(n));
                // Asking for other rows meanwhile changes no bit.
                std::vector<float> ahead = start;
                // Names all 64 key rows to load ahead while only n value rows are weighted, so the
                // two counts differ.
                set->attentionValues(weights.data(), queries, valueRows.data(), n, d, ahead.data(), keyRows.data(),
                                     capacity);
                ASSERT_EQ(ahead, out);

                // Scores and weighted values have the same bits on every vector set.
                for (const kernels::KernelSet* other : {kernels::avx2Kernels(), kernels::avx512Kernels()}) {
                    // The getter gives null for a set that cannot run here, and comparing a set
                    // with itself would show nothing.
                    if (!other || other == set) continue;
                    std::vector<float> theirScores(got.size(), NAN), theirValues = start;
                    other->attentionScores(q.data(), queries, keyRows.data(), n, d, theirScores.data(), nullptr);
                    other->attentionValues(weights.data(), queries, valueRows.data(), n, d, theirValues.data(),
                                           nullptr, 0);
                    ASSERT_EQ(theirScores, got) << other->name;
                    ASSERT_EQ(theirValues, out) << other->name;
                }

                // The softmax pieces, with and without a softcap, on scores of a realistic spread.
                for (float softcap : {0.0f, 30.0f}) {
                    auto rows = normals(std::size_t(queries) * n, random);
                    for (auto& x : rows) x *= 8;
                    std::vector<float> max0(static_cast<std::size_t>(queries)), sum0 = max0, max1 = max0, sum1 = max0;
                    // The softmax works in place, so each kernel needs its own copy of the scores,
                    // and rows stays intact for the third copy below.
                    auto softmax0 = rows, softmax1 = rows;
                    scalar.attentionSoftmax(softmax0.data(), queries, n, 0.125f, softcap, max0.data(), sum0.data());
                    set->attentionSoftmax(softmax1.data(), queries, n, 0.125f, softcap, max1.data(), sum1.data());
                    // The error is relative, so small weights are held as tightly as large ones: a
                    // weight of 0.5 may be off by 5e-7. The added 1e-30 leaves room where a weight
                    // has underflowed to zero or nearly so.
                    for (std::size_t i = 0; i < softmax0.size(); ++i)
                        ASSERT_NEAR(softmax1[i], softmax0[i], 1e-6f * softmax0[i] + 1e-30f);
                    // The maximum is one of the inputs' results picked out, so it must match
                    // exactly. The sum depends on rounding and on the order of adding, so it gets
                    // a relative tolerance.
                    for (int r = 0; r < queries; ++r) {
                        ASSERT_EQ(max1[std::size_t(r)], max0[std::size_t(r)]);
                        ASSERT_NEAR(sum1[std::size_t(r)], sum0[std::size_t(r)], 1e-5f * sum0[std::size_t(r)]);
                    }
                    // The vector softmaxes give the same bits on every set.
                    const kernels::KernelSet* wide = kernels::avx512Kernels();
                    // A set may point to the scalar softmax itself. Its results then match the
                    // vector ones only within rounding, so the exact comparison is left out.
                    if (wide && wide != set && set->attentionSoftmax != scalar.attentionSoftmax) {
                        auto softmax2 = rows;
                        std::vector<float> max2 = max0, sum2 = max0;
                        wide->attentionSoftmax(softmax2.data(), queries, n, 0.125f, softcap, max2.data(), sum2.data());
                        ASSERT_EQ(softmax1, softmax2);
                        ASSERT_EQ(max1, max2);
                        ASSERT_EQ(sum1, sum2);
                    }
                }
            }
}

// The name becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(InstructionSets, AttentionKernels, ::testing::ValuesIn(instructionSets),
                         [](const auto& info) { return std::string(info.param.name); });

// One attention call: context positions come first, then tokens queries. A window of 0 selects a
// growing cache and no sliding mask, and a softcap of 0 leaves the scores uncapped. The table
// below fills the fields by position, so their order matters.
struct Scenario {
    const char* name;
    int tokens, heads, kvHeads, headDim, context;
    int window, keep;
    float softcap;
};

// softmax(q·k·scale) · v in double, straight from the definition, over the positions the cache names.
std::vector<float> reference(const std::vector<float>& q, const KVCache& cache, const layers::AttentionShape& s,
                             int keep) {
    // Consecutive query heads share a key/value head. With 14 heads over 2, group is 7, so query
    // head 9 reads key/value head 1.
    const int d = s.headDim, group = s.heads / s.kvHeads;
    std::vector<float> out(std::size_t(s.tokens) * s.heads * d, 0.0f);
    for (int t = 0; t < s.tokens; ++t)
        for (int h = 0; h < s.heads; ++h) {
            int position = s.firstPosition + t, kv = h / group;
            // Indexed by slot, not by position, because a rotating cache may hold its positions in
            // another order. NaN marks a slot the query must not see.
            std::vector<double> w(static_cast<std::size_t>(cache.length()), 0.0);
            double best = -INFINITY;
            for (int slot = 0; slot < cache.length(); ++slot) {
                int p = cache.slotPosition(slot);
                // Hides later positions and those that have left the window, except the first keep
                // ones. With a window of 200 and keep 0, a query at position 600 sees 401 to 600:
                // 600 - 400 is already 200, so 400 is hidden.
                if (p > position || (s.window > 0 && position - p >= s.window && p >= keep)) {
                    w[std::size_t(slot)] = NAN;
                    continue;
                }
                double dot = 0;
                for (int j = 0; j < d; ++j)
                    dot += double(q[(std::size_t(t) * s.heads + h) * d + j]) * cache.storage().key(kv, slot)[j];
                dot *= s.scale;
                // The cap comes after scaling and before the maximum is taken, so best is a capped
                // score too. tanh keeps every score within softcap of zero.
                if (s.softcap > 0) dot = std::tanh(dot / s.softcap) * s.softcap;
                w[std::size_t(slot)] = dot;
                best = std::max(best, dot);
            }
            double total = 0;
            // Overwrites each visible score with its exponential while summing. Subtracting best
            // makes the largest term exp(0) = 1, so nothing overflows, and hidden slots add 0
            // because a single NaN would spoil the total.
            for (auto& x : w) total += std::isnan(x) ? 0 : (x = std::exp(x - best));
            for (int slot = 0; slot < cache.length(); ++slot) {
                if (std::isnan(w[std::size_t(slot)])) continue;
                // Each term is narrowed to float before it is added, so the reference has some
                // float rounding of its own, which the callers' tolerance of 2e-5 has to cover.
                for (int j = 0; j < d; ++j)
                    out[(std::size_t(t) * s.heads + h) * d + j] +=
                        float(w[std::size_t(slot)] / total * cache.storage().value(kv, slot)[j]);
            }
        }
    return out;
}

class AttentionLayer : public ::testing::TestWithParam<Scenario> {
protected:
    // The thread count belongs to the shared pool and outlives a test. TearDown also runs after a
    // failed ASSERT has left the body early, so the setting is put back either way.
    void TearDown() override { ThreadPool::setSharedThreadCount(0); }
};

// Each output is held near the reference, and the first one also becomes the yardstick that all
// later thread counts and feeding orders must equal exactly.
TEST_P(AttentionLayer, MatchesTheDefinitionAndNeitherThreadsNorCacheOrderChangeABit) {
    const Scenario& c = GetParam();
    std::mt19937 random(23);
    // The queries' own keys and values are counted in, because they must be in the cache before
    // attention runs: a query also attends to its own position.
    const int total = c.context + c.tokens, kvWidth = c.kvHeads * c.headDim;
    auto keys = normals(std::size_t(total) * kvWidth, random);
    auto values = normals(std::size_t(total) * kvWidth, random);
    auto q = normals(std::size_t(c.tokens) * c.heads * c.headDim, random);

    // One cache fed in one piece (slots in position order) and, for a window, one fed token by token
    // (slots rotated).
    auto makeCache = [&](bool oneShot) -> std::shared_ptr<KVCache> {
        std::shared_ptr<KVCache> cache;
        if (c.window > 0)
            cache = std::make_shared<RotatingKVCache>(c.window, c.keep);
        else
            cache = std::make_shared<GrowingKVCache>();
        // Without a window the flag makes no difference: a growing cache is always fed in one
        // piece here.
        if (oneShot || c.window == 0)
            cache->append(keys.data(), values.data(), total, c.kvHeads, c.headDim);
        else
            for (int t = 0; t < total; ++t)
                cache->append(keys.data() + std::size_t(t) * kvWidth, values.data() + std::size_t(t) * kvWidth, 1,
                              c.kvHeads, c.headDim);
        return cache;
    };
    // Query t stands at position context + t. The cache already holds the positions of the later
    // queries, so in a prompt the causal rule has to hide them from the earlier ones.
    layers::AttentionShape shape{.tokens = c.tokens,
                                 .heads = c.heads,
                                 .kvHeads = c.kvHeads,
                                 .headDim = c.headDim,
                                 .firstPosition = c.context,
                                 .window = c.window,
                                 .scale = 1.0f / std::sqrt(float(c.headDim)),
                                 .softcap = c.softcap};
    auto oneShot = makeCache(true);
    // Taken once from the cache fed whole. The rotated cache is checked against the same numbers,
    // so both must hold the same visible positions, in whatever slots.
    auto expected = reference(q, *oneShot, shape, c.keep);

    std::vector<float> first;
    for (int threads : {1, 3, 8}) {
        ThreadPool::setSharedThreadCount(threads);
        for (bool fedWhole : {true, false}) {
            // A growing cache would only repeat the first run. With several queries, a cache fed
            // token by token has already dropped positions the earlier ones need: with a window of
            // 200 and 3 tokens, the last append pushes out the two oldest positions the first
            // query should see.
            if (!fedWhole && (c.window == 0 || c.tokens > 1)) continue;
            SCOPED_TRACE(testing::Message() << threads << " threads, " << (fedWhole ? "one piece" : "token by token"));
            auto cache = fedWhole ? oneShot : makeCache(false);
            std::vector<float> out(expected.size(), NAN);
            layers::attention(q.data(), *cache, shape, out.data());
            for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], expected[i], 2e-5f) << i;
            if (first.empty()) first = out;
            ASSERT_EQ(out, first);
        }
    }
}

// Fields follow the order in Scenario. DecodeShort ends with 64 positions and so fits one block of
// 128, while 701 positions need several. The sliding case feeds 601 positions through a window of
// 200, so its cache must wrap, and a head dimension of 20 is not a multiple of eight.
const Scenario scenarios[] = {
    {"DecodeShort", 1, 14, 2, 64, 63, 0, 0, 0},           {"DecodeLongSplitsAcrossThreads", 1, 14, 2, 64, 700, 0, 0, 0},
    {"PrefillCausal", 20, 4, 2, 16, 300, 0, 0, 0},        {"SlidingWindowWithSoftcap", 1, 8, 1, 32, 600, 200, 0, 30},
    {"WideHeadsOddDimension", 3, 9, 3, 20, 150, 0, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Shapes, AttentionLayer, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// Decode splits its work other ways than a prompt does (one job per query head, or per block of
// positions): a decode step must still give the bits of the same query as the last row of a prompt.
TEST(AttentionLayerDecode, GivesTheBitsOfTheLastRowOfAPrompt) {
    std::mt19937 random(5);
    const int heads = 14, kvHeads = 2, d = 64, kvWidth = kvHeads * d;
    for (int context : {63, 700}) {
        // Two queries follow the context, at positions context and context + 1, and the cache
        // holds keys and values for both.
        const int total = context + 2;
        auto keys = normals(std::size_t(total) * kvWidth, random);
        auto values = normals(std::size_t(total) * kvWidth, random);
        auto q = normals(std::size_t(2) * heads * d, random);
        GrowingKVCache cache;
        cache.append(keys.data(), values.data(), total, kvHeads, d);
        layers::AttentionShape shape{
            .tokens = 2, .heads = heads, .kvHeads = kvHeads, .headDim = d, .firstPosition = context, .scale = 0.125f};
        std::vector<float> prompt(q.size()), step(std::size_t(heads) * d);
        for (int threads : {1, 3, 8}) {
            ThreadPool::setSharedThreadCount(threads);
            layers::attention(q.data(), cache, shape, prompt.data());
            // The step is the prompt's second query on its own: same cache, position context + 1,
            // and the second half of q. It is the newest position, so nothing is hidden from it in
            // either call and the two must agree.
            layers::AttentionShape one = shape;
            one.tokens = 1;
            one.firstPosition = context + 1;
            layers::attention(q.data() + std::size_t(heads) * d, cache, one, step.data());
            // The prompt's second row starts at 14 * 64 = 896 floats, behind the output of the
            // first query.
            ASSERT_TRUE(std::equal(step.begin(), step.end(), prompt.begin() + std::ptrdiff_t(heads) * d))
                << context << " positions, " << threads << " threads";
        }
    }
    ThreadPool::setSharedThreadCount(0);
}

// The rows named to load ahead are a promise about who reads what: each thread's run of the decode jobs
// (one per query head over one block, else one per key/value head and block of 128 positions) must find
// every key and value row it reads in a range that names it. A layer that reads another's cache asks
// after the token's row is in; the jobs are the same. A rotating cache counts until it first wraps.
TEST(AttentionLayerDecode, RowsToLoadAheadCoverWhatEachThreadsJobsRead) {
    // The window of 600 is longer than any length used with a rotating cache below, so those
    // caches do not wrap.
    const int heads = 14, kvHeads = 2, d = 16, group = heads / kvHeads, window = 600;
    // Only the addresses of the rows are checked, so their contents are the same everywhere.
    const std::vector<float> row(std::size_t(kvHeads) * d, 1.0f);
    // The lengths lie around the block size of 128: 127 still makes one block, 128 already makes
    // two, and 543 makes five.
    for (auto [length, rotating] : {std::pair{1, false},
                                    {64, false},
                                    {127, false},
                                    {128, false},
                                    {300, false},
                                    {543, false},
                                    {64, true},
                                    {300, true}}) {
        std::unique_ptr<KVCache> owned;
        if (rotating)
            owned = std::make_unique<RotatingKVCache>(window);
        else
            owned = std::make_unique<GrowingKVCache>();
        KVCache& cache = *owned;
        for (int t = 0; t < length; ++t) cache.append(row.data(), row.data(), 1, kvHeads, d);
        const layers::AttentionShape shape{.tokens = 1,
                                           .heads = heads,
                                           .kvHeads = kvHeads,
                                           .headDim = d,
                                           .firstPosition = length,
                                           .window = rotating ? window : 0};
        // Counts the blocks with the coming token's row included, as length + 1 positions rounded
        // up to blocks of 128: 127 gives 1, 128 gives 2, 300 gives 3.
        const int blocks = length / 128 + 1;
        // The -1 stands for a last round in which the token's row is appended before asking. It
        // must come last, as the append stays in the cache. length keeps its old value, so the
        // expected jobs are those of the earlier round with 8 threads.
        for (int threads : {2, 3, 8, -1}) {
            if (threads < 0) {
                cache.append(row.data(), row.data(), 1, kvHeads, d);
                threads = 8;
            }
            MemoryRange ranges[ThreadPool::maxReadNext];
            const int count = layers::attentionRowsAhead(cache, shape, threads, ranges);
            ASSERT_GT(count, 0) << length << " " << threads;
            // A row counts as covered only if a single range contains it whole and has this
            // thread's bit set in readers. A row split over two ranges would not pass.
            auto covered = [&](const float* at, int thread) {
                return std::any_of(ranges, ranges + count, [&](const MemoryRange& r) {
                    const char* begin = static_cast<const char*>(r.data);
                    const char* p = reinterpret_cast<const char*>(at);
                    return (r.readers >> thread & 1) && p >= begin && p + d * sizeof(float) <= begin + r.bytes;
                });
            };
            // One block gives a job per query head, here 14. Otherwise there is a job per
            // key/value head and block: 300 positions make 3 blocks and so 6 jobs.
            const std::int64_t jobs = blocks == 1 ? heads : std::int64_t(kvHeads) * blocks;
            // Each thread takes the jobs from its own start up to the next thread's start. A
            // thread with an empty run reads nothing and needs no range.
            for (int t = 0; t < threads; ++t)
                for (std::int64_t job = ThreadPool::runStart(jobs, t, threads);
                     job < ThreadPool::runStart(jobs, t + 1, threads); ++job) {
                    // Turns a job number back into what it reads. With one block, job 9 is query
                    // head 9 and so key/value head 9 / 7 = 1. With 3 blocks, job 4 is key/value
                    // head 1 and block 1, which means slots 128 to 255.
                    const int kv = blocks == 1 ? int(job) / group : int(job / blocks);
                    const int first = blocks == 1 ? 0 : int(job % blocks) * 128;
                    // Clips the last block to the rows that were cached first. At length 128 the
                    // second block runs from 128 to 128, so there is nothing in it to check.
                    const int last = blocks == 1 ? length : std::min(length, first + 128);
                    for (int slot = first; slot < last; ++slot)
                        ASSERT_TRUE(covered(cache.storage().key(kv, slot), t) &&
                                    covered(cache.storage().value(kv, slot), t))
                            << length << " positions, " << threads << " threads, thread " << t << ", slot " << slot;
                }
        }
    }
    // Wrapped, its slots are no longer positions: nothing is named.
    RotatingKVCache wrapped(16);
    // 20 tokens into 16 slots, so the last four have replaced older ones.
    for (int t = 0; t < 20; ++t) wrapped.append(row.data(), row.data(), 1, kvHeads, d);
    MemoryRange ranges[ThreadPool::maxReadNext];
    const layers::AttentionShape late{
        .tokens = 1, .heads = heads, .kvHeads = kvHeads, .headDim = d, .firstPosition = 20, .window = 16};
    EXPECT_EQ(layers::attentionRowsAhead(wrapped, late, 8, ranges), 0);
    // Nor when a thread's rows would take most of what it loads ahead (here 512 KB, all of it).
    const int wide = 512;
    const std::vector<float> wideRow(wide, 1.0f);
    GrowingKVCache longCache;
    // A row is 512 floats, or 2 KB. A full block of 128 positions is thus 256 KB of keys and as
    // much of values, the 512 KB named above. With one key/value head and 3 blocks there are 3
    // jobs for 8 threads.
    for (int t = 0; t < 300; ++t) longCache.append(wideRow.data(), wideRow.data(), 1, 1, wide);
    const layers::AttentionShape global{.tokens = 1, .heads = 8, .kvHeads = 1, .headDim = wide, .firstPosition = 300};
    EXPECT_EQ(layers::attentionRowsAhead(longCache, global, 8, ranges), 0);
}

// Decode keeps the plan of positions it made for a growing cache while the length stays: a rotating cache
// of the same length in between, or a growing one after it, must get a plan of its own.
TEST(AttentionLayerDecode, APlanIsNotReusedForACacheOfAnotherKind) {
    std::mt19937 random(9);
    // Feeding 420 positions into a window of 300 leaves the rotating cache with positions 120 to
    // 419, while the growing one holds 0 to 299.
    const int heads = 4, kvHeads = 2, d = 16, kvWidth = kvHeads * d, window = 300, fed = 420;
    auto keys = normals(std::size_t(fed) * kvWidth, random);
    auto values = normals(std::size_t(fed) * kvWidth, random);
    auto q = normals(std::size_t(heads) * d, random);
    GrowingKVCache growing;
    growing.append(keys.data(), values.data(), window, kvHeads, d);
    RotatingKVCache rotating(window);
    for (int t = 0; t < fed; ++t)
        rotating.append(keys.data() + std::size_t(t) * kvWidth, values.data() + std::size_t(t) * kvWidth, 1, kvHeads,
                        d);
    // Equal lengths are what the test depends on: a plan looked up by length alone would then be
    // taken for the wrong cache.
    ASSERT_EQ(rotating.length(), growing.length());
    layers::AttentionShape plain{
        .tokens = 1, .heads = heads, .kvHeads = kvHeads, .headDim = d, .firstPosition = window - 1, .scale = 0.25f};
    layers::AttentionShape windowed = plain;
    // The query moves to position 419, the newest one in the rotating cache. The window then hides
    // positions up to 119, which that cache no longer holds, so all 300 slots count.
    windowed.firstPosition = fed - 1;
    windowed.window = window;
    const auto fromGrowing = reference(q, growing, plain, 0), fromRotating = reference(q, rotating, windowed, 0);
    std::vector<float> out(q.size());
    // The second round is what puts a growing cache after a rotating one; the first covers only
    // the other order.
    for (int round = 0; round < 2; ++round) {
        layers::attention(q.data(), growing, plain, out.data());
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], fromGrowing[i], 2e-5f) << round << ", " << i;
        layers::attention(q.data(), rotating, windowed, out.data());
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], fromRotating[i], 2e-5f) << round << ", " << i;
    }
}

// RoPE by its definition: each angle's cosine and sine taken where it is used.
void ropeByDefinition(float* x, int tokens, int heads, int headDim, int offset, const std::vector<float>& frequencies,
                      float positionScale) {
    // Element k turns together with element k + half. Elements from 2 * half on stay as they are,
    // so a frequency list shorter than half the head turns only its front part.
    int half = int(frequencies.size());
    for (int t = 0; t < tokens; ++t) {
        float position = float(offset + t) * positionScale;
        for (int k = 0; k < half; ++k) {
            float angle = position * frequencies[std::size_t(k)];
            float c = std::cos(angle), s = std::sin(angle);
            for (int h = 0; h < heads; ++h) {
                float* v = x + (std::size_t(t) * heads + h) * headDim;
                // Both old values are read before either is written, since the second line still
                // needs the first one's old value.
                float a = v[k], b = v[k + half];
                v[k] = a * c - b * s;
                v[k + half] = a * s + b * c;
            }
        }
    }
}

// The angles are worked out once per step for all layers: rotating by them must be RoPE to the bit, and
// new positions, frequencies or scales must give new angles.
TEST(Rope, RotatingByAnglesWorkedOutOnceIsRopeToTheBit) {
    std::mt19937 random(9);
    const std::vector<float> frequencySets[] = {layers::ropeFrequencies(64, 1e6), layers::ropeFrequencies(32, 1e4)};
    // One object serves all the cases below, so angles left over from the previous offset, token
    // count, scale or frequency set would show up as a mismatch.
    layers::RopeAngles angles;
    for (const auto& frequencies : frequencySets) {
        for (float scale : {1.0f, 0.125f}) {
            for (int offset : {0, 37, 4095}) {
                for (int tokens : {1, 5}) {
                    auto x = normals(std::size_t(tokens) * 3 * 64, random);
                    // Both ways rotate in place, so the expected result starts from a copy taken
                    // first.
                    auto expected = x;
                    ropeByDefinition(expected.data(), tokens, 3, 64, offset, frequencies, scale);
                    angles.at(offset, tokens, frequencies, scale).rotate(x.data(), 3, 64);
                    ASSERT_EQ(x, expected) << offset << " " << tokens << " " << scale;
                }
            }
        }
    }
}

}  // namespace
}  // namespace murvel

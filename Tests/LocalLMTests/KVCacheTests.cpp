#include "LocalLM/ArrayOps.hpp"
#include "LocalLM/Error.hpp"
#include "LocalLM/KVCache.hpp"
#include "LocalLM/Memory.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace murvel {
namespace {

// Keys a + j/100 and values -(a + j/100) for token a: every number names its token.
KVState synthetic(const std::vector<int>& tokens) {
    std::vector<float> k, v;
    for (int a : tokens)
        for (int j = 0; j < 8; ++j) {
            k.push_back(float(a) + float(j) / 100.0f);
            v.push_back(-float(a) - float(j) / 100.0f);
        }
    Shape shape{1, 1, std::int64_t(tokens.size()), 8};
    return {Array::fromFloats(k, shape), Array::fromFloats(v, shape)};
}

KVState feed(KVCache& cache, const std::vector<int>& tokens) {
    auto kv = synthetic(tokens);
    return cache.update(kv.keys, kv.values);
}

std::vector<int> range(int from, int to) {
    std::vector<int> r;
    for (int i = from; i < to; ++i) r.push_back(i);
    return r;
}

std::vector<int> positions(const KVCache& cache) {
    std::vector<int> p;
    for (int s = 0; s < cache.length(); ++s) p.push_back(cache.slotPosition(s));
    return p;
}

// Extending a cache with generated tokens, trimming them and a few prompt tokens off again and
// re-feeding those must leave what a cold prefill of the prompt leaves.
TEST(KVCache, TrimAndRefeedMatchesAColdPrefillForEveryKind) {
    struct Kind {
        const char* name;
        std::function<std::shared_ptr<KVCache>()> make;
    };
    const Kind kinds[] = {
        {"growing", [] { return std::make_shared<GrowingKVCache>(); }},
        {"rotating 1024", [] { return std::make_shared<RotatingKVCache>(1024, 0, 256); }},
        {"rotating 512", [] { return std::make_shared<RotatingKVCache>(512, 0, 256); }},
    };
    struct Scenario {
        int prompt, generated, extraTrim;
    };
    const Scenario scenarios[] = {{18, 16, 0}, {18, 16, 1}, {18, 16, 3}, {300, 16, 1}};
    for (const auto& kind : kinds)
        for (const auto& s : scenarios) {
            SCOPED_TRACE(testing::Message() << kind.name << " p" << s.prompt << " t" << s.extraTrim);
            auto prompt = range(0, s.prompt);
            auto cold = kind.make();
            KVState coldKV = feed(*cold, prompt);
            auto warm = kind.make();
            feed(*warm, prompt);
            for (int n = 0; n < s.generated; ++n) feed(*warm, {900 + n});
            EXPECT_TRUE(warm->isTrimmable());
            EXPECT_EQ(warm->trim(s.generated), s.generated);
            EXPECT_EQ(warm->trim(s.extraTrim), s.extraTrim);
            std::vector<int> suffix(prompt.end() - s.extraTrim, prompt.end());
            KVState warmKV = suffix.empty() ? warm->state() : feed(*warm, suffix);
            EXPECT_EQ(warm->offset(), cold->offset());
            EXPECT_TRUE(arrayEqual(coldKV.keys, warmKV.keys));
            EXPECT_TRUE(arrayEqual(coldKV.values, warmKV.values));
        }
}

TEST(KVCache, GrowingCacheTrimsAtMostItsOffsetAndGrowsInSteps) {
    GrowingKVCache cache;
    feed(cache, range(0, 5));
    EXPECT_EQ(cache.capacity(), 256);
    EXPECT_EQ(cache.trim(2), 2);
    EXPECT_EQ(cache.trim(10), 3);
    EXPECT_EQ(cache.offset(), 0);
    feed(cache, range(0, 300));
    EXPECT_EQ(cache.capacity(), 512);
    EXPECT_TRUE(cache.isTrimmable());
    EXPECT_FALSE(cache.maxSize());
    EXPECT_THROW(cache.update(Array::zeros({1, 2, 1, 8}), Array::zeros({1, 2, 1, 8})), LocalLMError);
}

// A prompt that ends near a chunk's edge brings the next chunk with it: the completion's steps after it
// take no memory of their own.
TEST(KVCache, APromptMakesRoomForTheCompletionAfterIt) {
    GrowingKVCache cache;
    feed(cache, range(0, 250));
    EXPECT_EQ(cache.capacity(), 512);
    // Single tokens grow it only when they must.
    for (int t = 250; t < 512; ++t) feed(cache, {t});
    EXPECT_EQ(cache.capacity(), 512);
    feed(cache, {512});
    EXPECT_EQ(cache.capacity(), 768);
}

TEST(KVCache, RotatingCacheIsTrimmableOnlyBeforeItWraps) {
    RotatingKVCache cache(8, 0, 4);
    for (int t = 0; t < 7; ++t) feed(cache, {t});
    EXPECT_TRUE(cache.isTrimmable());
    EXPECT_EQ(cache.trim(2), 2);
    EXPECT_EQ(cache.offset(), 5);
    for (int t = 5; t < 8; ++t) feed(cache, {t});
    EXPECT_EQ(cache.offset(), 8);
    EXPECT_FALSE(cache.isTrimmable());
    EXPECT_EQ(cache.trim(1), 0);  // positions may already be overwritten
    EXPECT_EQ(cache.offset(), 8);
    for (int t = 8; t < 11; ++t) feed(cache, {t});
    auto p = positions(cache);
    std::sort(p.begin(), p.end());
    EXPECT_EQ(p, range(3, 11));
    // The slots hold exactly the tokens of those positions.
    auto keys = cache.state().keys.toFloats();
    for (int s = 0; s < cache.length(); ++s) EXPECT_EQ(keys[std::size_t(s) * 8], float(cache.slotPosition(s)));
}

TEST(KVCache, RotatingCacheKeepsLeadingTokensAndGivesChunksAFullWindow) {
    RotatingKVCache keeping(8, 2, 256);
    for (int t = 0; t < 12; ++t) feed(keeping, {t});
    auto p = positions(keeping);
    std::sort(p.begin(), p.end());
    EXPECT_EQ(p, (std::vector<int>{0, 1, 6, 7, 8, 9, 10, 11}));

    RotatingKVCache chunked(8, 0, 256);
    feed(chunked, range(0, 10));
    EXPECT_EQ(chunked.length(), 10);  // a chunk sees at least a window before each of its tokens
    feed(chunked, range(10, 14));
    EXPECT_EQ(positions(chunked), (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    feed(chunked, {14});
    p = positions(chunked);
    std::sort(p.begin(), p.end());
    EXPECT_EQ(p, range(7, 15));
}

// A prompt longer than the window reaches a fresh cache with kept tokens whole or token by token; either
// way the next token sees the kept ones and the latest window, and every slot holds its own token.
TEST(KVCache, RotatingCacheWithKeptTokensTakesAPromptLongerThanItsWindow) {
    for (bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole" : "token by token");
        RotatingKVCache cache(200, 4, 256);
        if (whole)
            feed(cache, range(0, 801));
        else
            for (int t = 0; t < 801; ++t) feed(cache, {t});
        feed(cache, {801});
        auto p = positions(cache);
        std::sort(p.begin(), p.end());
        std::vector<int> expected = range(0, 4);
        for (int t = 606; t < 802; ++t) expected.push_back(t);
        EXPECT_EQ(p, expected);
        auto keys = cache.state().keys.toFloats();
        for (int s = 0; s < cache.length(); ++s) EXPECT_EQ(keys[std::size_t(s) * 8], float(cache.slotPosition(s)));
    }
}

TEST(KVCache, WindowIsSetOnlyOnAFreshWindowedCache) {
    RotatingKVCache cache(16, 4, 256);
    EXPECT_EQ(cache.window(), 16);
    EXPECT_TRUE(cache.canSetWindow());
    cache.setWindow(1024);
    EXPECT_EQ(cache.window(), 1024);
    EXPECT_EQ(cache.maxSize(), 1024);
    EXPECT_THROW(cache.setWindow(4), LocalLMError);  // not above keep
    feed(cache, {1});
    EXPECT_FALSE(cache.canSetWindow());
    EXPECT_THROW(cache.setWindow(2048), LocalLMError);
    EXPECT_EQ(cache.window(), 1024);

    GrowingKVCache growing;
    EXPECT_EQ(growing.window(), std::nullopt);
    EXPECT_FALSE(growing.canSetWindow());
    EXPECT_THROW(growing.setWindow(8), LocalLMError);
}

// Chunks of many caches share huge-page regions: each region counts whole while any chunk of it lives and
// leaves the figures with its last chunk; a cache's rows stay where they are, and keep their values, while
// it and its neighbours grow. Rows of 40 floats make chunks of 40 kB, 51 to a region, a size no other
// test uses, so the count starts from no region.
TEST(KVCache, ChunksShareHugePageRegionsCountedWholeWhileAnyLives) {
    const std::uint64_t before = activeMemory();
    const std::uint64_t region = std::uint64_t(2) << 20;
    std::vector<std::unique_ptr<GrowingKVCache>> caches;
    std::vector<const float*> first;
    for (int c = 0; c < 60; ++c) {
        caches.push_back(std::make_unique<GrowingKVCache>());
        std::vector<float> k(40, float(c)), v(40, -float(c));
        caches.back()->append(k.data(), v.data(), 1, 1, 40);
        first.push_back(caches.back()->storage().key(0, 0));
    }
    EXPECT_EQ(activeMemory() - before, 3 * region);  // 120 chunks: 51 + 51 + 18
    std::vector<float> rows(40 * 300, 7.0f);
    for (auto& cache : caches) cache->append(rows.data(), rows.data(), 300, 1, 40);
    for (int c = 0; c < 60; ++c) {
        const KVStorage& storage = caches[std::size_t(c)]->storage();
        EXPECT_EQ(storage.key(0, 0), first[std::size_t(c)]);
        EXPECT_EQ(storage.key(0, 0)[39], float(c));
        EXPECT_EQ(storage.value(0, 0)[0], -float(c));
        EXPECT_EQ(storage.keyChunk(0, 1) + 44 * 40, storage.key(0, 300));
    }
    EXPECT_EQ(activeMemory() - before, 5 * region);  // 240 chunks
    caches.erase(caches.begin(), caches.begin() + 59);
    EXPECT_EQ(activeMemory() - before, 2 * region);  // the last cache's chunks sit in the third and fifth
    caches.clear();
    EXPECT_EQ(activeMemory(), before);
}

TEST(KVCache, PromptCacheTrimsOnlyWhenEveryLayerCan) {
    auto growing = std::make_shared<GrowingKVCache>();
    auto rotating = std::make_shared<RotatingKVCache>(4, 0, 4);
    KVCacheList list{growing, rotating};
    for (int t = 0; t < 3; ++t) {
        feed(*growing, {t});
        feed(*rotating, {t});
    }
    EXPECT_TRUE(canTrimPromptCache(list));
    EXPECT_EQ(trimPromptCache(list, 1), 1);
    feed(*growing, {2});
    feed(*rotating, {2});
    feed(*growing, {3});
    feed(*rotating, {3});
    EXPECT_FALSE(canTrimPromptCache(list));
    EXPECT_EQ(trimPromptCache(list, 1), 0);
    EXPECT_EQ(growing->offset(), 4);  // nothing trimmed in any layer
    KVCacheList empty;
    EXPECT_TRUE(canTrimPromptCache(empty));
    EXPECT_EQ(trimPromptCache(empty, 3), 0);
}

}  // namespace
}  // namespace murvel

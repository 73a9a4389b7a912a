/*
 * Runs the prompt-cache probe over its built-in cases and expects each to match a cold prefill,
 * then hands it a cache with a flawed trim. The second test shows that the probe can fail, and
 * pins the text in which it reports the shortfalls.
 */
#include "ModelRuntime/KVCacheProbe.hpp"

#include <gtest/gtest.h>

namespace murvel {

namespace {

// A growing cache whose trim forgets one token fewer than asked.
class ShortTrimmingCache final : public KVCache {
public:
    std::string kindName() const override { return "ShortTrimmingCache"; }
    int offset() const override { return inner_.offset(); }
    std::optional<int> maxSize() const override { return std::nullopt; }
    bool isTrimmable() const override { return true; }
    // A request for 16 drops 15 and a request for 1 drops none; the max keeps a request for 0 from
    // turning negative.
    int trim(int n) override { return inner_.trim(std::max(0, n - 1)); }
    void append(const float* k, const float* v, int tokens, int heads, int dim) override {
        inner_.append(k, v, tokens, heads, dim);
    }
    int length() const override { return inner_.length(); }
    const KVStorage& storage() const override { return inner_.storage(); }
    int slotPosition(int slot) const override { return inner_.slotPosition(slot); }

private:
    GrowingKVCache inner_;
};

}  // namespace

TEST(KVCacheProbe, AllTwelveCasesMatchColdPrefill) {
    auto cases = KVCacheProbe::run();
    // An assert, because the lookups by index below need all twelve entries.
    ASSERT_EQ(cases.size(), 12u);
    for (const auto& c : cases) {
        EXPECT_TRUE(c.ok) << c.label << ": " << c.detail;
        EXPECT_EQ(c.detail, "matches cold prefill") << c.label;
    }
    EXPECT_EQ(cases.front().label, "GrowingKVCache  append only");
    EXPECT_EQ(cases[5].label, "RotatingKVCache(1024)  trim 1");
    EXPECT_EQ(cases.back().label, "RotatingKVCache(512)  trim 1, long");
}

TEST(KVCacheProbe, ReportsAShortTrimInOrder) {
    auto result =
        KVCacheProbe::check("faulty  trim 1", 18, 16, 1, [] { return std::make_shared<ShortTrimmingCache>(); });
    EXPECT_FALSE(result.ok);
    // Each of the two trims leaves one token behind, so the offset ends at 18 + 2 = 20.
    EXPECT_EQ(result.detail, "tail trim 15/16, prefix trim 0/1, offset 20 vs 18");
}

}  // namespace murvel

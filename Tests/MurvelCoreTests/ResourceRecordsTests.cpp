/*
 * Checks the texts and limits built from resource measurements, along with the Secure Input
 * messages and DebugInfo equality. A ResourceSample is rendered as a short HUD line or a longer
 * report, and ResourceBudget compares an active and an idle sample with limits derived from a
 * model choice. The expected strings are exact, so a change in rounding, spacing or fallback
 * wording shows up here.
 */
#include "MurvelCore/DebugInfo.hpp"
#include "MurvelCore/ModelCatalog.hpp"
#include "MurvelCore/ResourceSample.hpp"
#include "MurvelCore/SecureInputState.hpp"

#include <gtest/gtest.h>

#include <clocale>

namespace murvel {
namespace {

// The 64-bit type keeps products such as 16 * 1024 * MiB, which is 2^34, from overflowing.
constexpr std::uint64_t MiB = 1048576;

// The unit is chosen from the raw byte count before rounding: one byte below 2^30 still prints as
// "1024 MB", and 2^30 itself switches to GB with two decimals.
TEST(ResourceSample, FormatBytes) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 MB"},           {1073741823ULL, "1024 MB"}, {1073741824ULL, "1.00 GB"}, {1610612736ULL, "1.50 GB"},
        {300 * MiB, "300 MB"},
    };
    for (const Case& c : cases) EXPECT_EQ(ResourceSample::formatBytes(c.bytes), c.text) << c.bytes;
}

TEST(ResourceSample, HudLineAndReport) {
    // The values are positional, so reordering the struct's fields changes what this sample means.
    // The HUD rounds 12.4 and 55.6 to whole percents, while the report keeps one decimal.
    ResourceSample sample{300 * MiB,    512 * MiB,    12.4,         55.6,         9,
                          std::nullopt, std::nullopt, std::nullopt, std::nullopt, false};
    EXPECT_EQ(sample.hudLine(), "mem 300 MB (peak 512 MB)  engine \u2014\ncpu 12% (pk 56)  thr 9  model idle");
    EXPECT_EQ(sample.report(),
              "Memory (footprint): 300 MB   peak 512 MB\n"
              "Engine memory: not loaded\n"
              "CPU: 12.4%   peak 55.6%\n"
              "Threads: 9\n"
              "Model weights resident: no");

    // Only the active engine figure is set here, so the HUD falls back to it for the peak and
    // shows the cache as 0 MB.
    sample.engineActiveBytes = 2048 * MiB;
    sample.modelResident = true;
    sample.fileDescriptorCount = 31;
    EXPECT_EQ(sample.hudLine(),
              "mem 300 MB (peak 512 MB)  engine 2.00 GB/2.00 GB (cache 0 MB)\ncpu 12% (pk 56)  thr 9  model resident");
    sample.enginePeakBytes = 3072 * MiB;
    sample.engineCacheBytes = 10 * MiB;
    EXPECT_EQ(sample.report(),
              "Memory (footprint): 300 MB   peak 512 MB\n"
              "Engine memory: active 2.00 GB, peak 3.00 GB, cache 10 MB\n"
              "CPU: 12.4%   peak 55.6%\n"
              "Threads: 9   Open files: 31\n"
              "Model weights resident: yes");
}

TEST(ResourceSample, TextsIgnoreTheProcessLocale) {
    // The name is copied because a later setlocale call may overwrite the string behind the
    // returned pointer.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    // A failed setlocale leaves the locale as it was, so the skip has nothing to restore.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
        GTEST_SKIP() << "the de_DE.UTF-8 locale (decimal comma) is not installed; generate it (locales "
                        "package, locale-gen) to run this check";
    // A locale-dependent formatter would print "1,50 GB" here. EXPECT lets the test go on after a
    // failure, so the next line still restores the locale for later tests.
    EXPECT_EQ(ResourceSample::formatBytes(1610612736ULL), "1.50 GB");
    std::setlocale(LC_NUMERIC, previous.c_str());
}

// The active limit is capped at 70% of the second argument. For 8 GiB that is 8589934592 * 0.7 =
// 6012954214.4, truncated; for 1000 it is 700. The 16 GiB case stays far below its cap, at 850
// MiB. When both size and memory are zero, the limit becomes UINT64_MAX.
TEST(ResourceBudget, ForModel) {
    const ModelChoice small("a/b", "b", 300, false);
    const ResourceBudget budget = ResourceBudget::forModel(small, 16 * 1024 * MiB);
    EXPECT_EQ(budget.maxActiveFootprintBytes, 891289600u);
    EXPECT_EQ(budget.maxIdleFootprintBytes, 314572800u);
    EXPECT_EQ(budget.maxIdleCPUPercent, 2.0);
    EXPECT_EQ(budget.maxReclaimResidualBytes, 209715200u);
    EXPECT_EQ(ResourceBudget::forModel(ModelCatalog::sevenB(), 8 * 1024 * MiB).maxActiveFootprintBytes, 6012954214u);
    EXPECT_EQ(ResourceBudget::forModel(ModelChoice("a/b", "b", 0, false), 0).maxActiveFootprintBytes, UINT64_MAX);
    EXPECT_EQ(ResourceBudget::forModel(ModelChoice("a/b", "b", -5, false), 1000).maxActiveFootprintBytes, 700u);
}

TEST(ResourceBudget, Breaches) {
    const ResourceBudget budget{1000 * MiB, 300 * MiB, 2.0, 200 * MiB};
    ResourceSample active;
    active.footprintPeakBytes = 1000 * MiB;
    ResourceSample idle;
    idle.footprintBytes = 300 * MiB;
    idle.cpuPercent = 2.0;
    // Values exactly at their limits are no breach; only going above one counts.
    EXPECT_TRUE(budget.breaches(active, idle, 200 * MiB).empty());

    // One extra byte is a breach although both sides print as "1000 MB", so the comparison uses
    // raw values and not their texts. The same holds for 2.05 against 2.0, since the double
    // nearest 2.05 lies just below it and prints as 2.0.
    active.footprintPeakBytes += 1;
    idle.footprintBytes = 301 * MiB;
    idle.cpuPercent = 2.05;
    const auto found = budget.breaches(active, idle, 201 * MiB);
    const std::vector<ResourceBudget::Breach> expected = {
        {"active footprint", "1000 MB", "1000 MB"},
        {"idle footprint", "300 MB", "301 MB"},
        {"idle CPU", "2.0%", "2.0%"},
        {"reclaim residual", "200 MB", "201 MB"},
    };
    EXPECT_EQ(found, expected);
}

TEST(SecureInputState, Texts) {
    EXPECT_FALSE(SecureInputState::inactive().menuLine().has_value());
    EXPECT_FALSE(SecureInputState::inactive().explanation().has_value());
    const SecureInputState unnamed{true, std::nullopt};
    EXPECT_EQ(unnamed.menuLine(), "Paused \u2014 another app has Secure Input on");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(unnamed.explanation()->rfind("Another app has a password or PIN field in focus: ", 0), 0u);
    const SecureInputState named{true, "Terminal"};
    EXPECT_EQ(named.menuLine(), "Paused \u2014 Terminal has Secure Input on");
    EXPECT_EQ(
        named.explanation(),
        "\u201CTerminal\u201D has a password or PIN field in focus: its keystrokes go straight to that field, "
        "and Murvel neither reads them nor suggests there. This is a privacy safeguard, not an error. Suggestions "
        "resume on their own once that field loses the focus \u2014 clicking into a normal text field, or "
        "switching to another window, usually does.");
}

TEST(DebugInfo, EqualityComparesEveryField) {
    DebugInfo a;
    a.caretRect = Rect{1, 2, 3, 4};
    DebugInfo b = a;
    EXPECT_EQ(a, b);
    b.caretRect->width = 9;
    EXPECT_NE(a, b);
    // Starting again from a leaves contextSource as the only difference.
    b = a;
    b.contextSource = ContextSource::accessibility;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace murvel

/*
 * Checks how a set of bench readings becomes a pass or fail verdict, and how that verdict is
 * written as text lines and as JSON. The tests start from readings that meet the limits, change a
 * few fields, and pass them with a model choice to evaluate; its verdict then goes to verdictLines
 * or json. A reading that is missing counts against the budget instead of being skipped, and this
 * rule is followed through the verdict, the text and the JSON.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "MurvelApp/Bench/BenchReport.hpp"

namespace murvel {
namespace {

constexpr uint64_t MiB = 1ull << 20;

// A run well inside the budget of a 300 MB model on a 16 GiB machine.
BenchReadings withinBudget() {
    BenchReadings r;
    r.modelID = "local/tiny";
    r.modelDisplay = "Tiny";
    r.physicalMemoryBytes = 16ull << 30;
    r.idleCPUPercent = 0.5;
    r.idleBaselineFootprintBytes = 40 * MiB;
    r.peakFootprintBytes = 500 * MiB;
    r.footprintAfterLoadBytes = 450 * MiB;
    r.activeCPUPercent = 380.0;
    r.afterUnloadFootprintBytes = 100 * MiB;
    // Equals the 100 MiB after unload minus the 40 MiB baseline. The evaluation takes this stored
    // value as it is, so a case that changes the after-unload footprint must set the residual
    // itself if it matters.
    r.reclaimResidualBytes = 60 * MiB;
    return r;
}

// The size of 300 MB is what leads to the 850 MB active limit expected throughout these tests;
// changing it changes those strings.
const ModelChoice kModel{"local/tiny", "Tiny", 300, false};

TEST(BenchReportTest, ReclaimResidualIsNeverNegative) {
    EXPECT_EQ(BenchReport::reclaimResidual(100, 40), 60u);
    // The values are unsigned, so a plain 40 - 100 would wrap to a huge number; the result stops
    // at zero instead.
    EXPECT_EQ(BenchReport::reclaimResidual(40, 100), 0u);
}

TEST(BenchReportTest, BudgetBreachesAtTheLimitsAndForUnavailableReadings) {
    using Breach = ResourceBudget::Breach;
    // One row per situation: change edits a fresh copy of the passing readings, and breaches lists
    // the expected metric, limit and actual texts in order. The lambdas capture nothing, which
    // lets them convert to plain function pointers.
    struct Case {
        const char* name;
        void (*change)(BenchReadings&);
        std::vector<Breach> breaches;
    };
    const Case cases[] = {
        {"within", [](BenchReadings&) {}, {}},
        {"at every limit",
         [](BenchReadings& r) {
             // Limits are inclusive: a reading equal to its limit is no breach. The residual of
             // 200 MiB is accepted although 300 - 40 would give 260, since it is not recomputed.
             r.peakFootprintBytes = 850 * MiB;
             r.afterUnloadFootprintBytes = 300 * MiB;
             r.idleCPUPercent = 2.0;
             r.reclaimResidualBytes = 200 * MiB;
         },
         {}},
        {"over every limit",
         [](BenchReadings& r) {
             // One byte over is a breach even though both sides print as 850 MB, so the comparison
             // uses raw bytes and not the rounded text.
             r.peakFootprintBytes = 850 * MiB + 1;
             r.afterUnloadFootprintBytes = 301 * MiB;
             // 2.05 is stored slightly below 2.05 and prints as 2.0%, yet it still exceeds the
             // limit of 2.0.
             r.idleCPUPercent = 2.05;
             // A breach shows 2 GiB as 2.00 GB, unlike formatMB, which stays in MB for large
             // sizes.
             r.reclaimResidualBytes = 2ull << 30;
         },
         {{"active footprint", "850 MB", "850 MB"},
          {"idle footprint", "300 MB", "301 MB"},
          {"idle CPU", "2.0%", "2.0%"},
          {"reclaim residual", "200 MB", "2.00 GB"}}},
        {"probe failures",
         [](BenchReadings& r) {
             // A probe that returned nothing must fail its limit; otherwise a broken probe would
             // look like a pass.
             r.peakFootprintBytes.reset();
             r.afterUnloadFootprintBytes.reset();
             r.idleCPUPercent.reset();
             r.reclaimResidualBytes.reset();
         },
         {{"active footprint", "850 MB", "unavailable"},
          {"idle footprint", "300 MB", "unavailable"},
          {"idle CPU", "2.0%", "unavailable"},
          {"reclaim residual", "200 MB", "unavailable"}}},
        {"installed memory unknown",
         [](BenchReadings& r) { r.physicalMemoryBytes.reset(); },
         {{"active footprint", "unavailable", "500 MB"}}},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row keeps one row's changes out of the next.
        auto readings = withinBudget();
        c.change(readings);
        const auto verdict = BenchReport::evaluate(readings, kModel);
        EXPECT_EQ(verdict.breaches, c.breaches) << c.name;
        EXPECT_EQ(verdict.pass(), c.breaches.empty()) << c.name;
    }
}

TEST(BenchReportTest, UncataloguedModelIsLimitedByMemoryAlone) {
    const auto verdict = BenchReport::evaluate(withinBudget(), ModelChoice::uncatalogued("local/x"));
    // 70% of 16 GiB is 12025908428.8 bytes, and the cast drops the fraction. With no known
    // download size, installed memory is the only basis for the limit.
    EXPECT_EQ(verdict.budget.maxActiveFootprintBytes, static_cast<uint64_t>((16ull << 30) * 0.7));
}

TEST(BenchReportTest, VerdictLines) {
    const auto pass = BenchReport::verdictLines(BenchReport::evaluate(withinBudget(), kModel));
    EXPECT_EQ(pass, (std::vector<std::string>{
                        "",
                        "Budget: PASS \u2713  (active \u2264 850 MB, idle \u2264 300 MB, idle CPU \u2264 2.0%, "
                        "reclaim residual \u2264 200 MB)"}));
    // CPU is set before the footprint here, but the lines below come out in the budget's own
    // order, footprint first.
    auto readings = withinBudget();
    readings.idleCPUPercent = 7.25;
    readings.afterUnloadFootprintBytes.reset();
    const auto fail = BenchReport::verdictLines(BenchReport::evaluate(readings, kModel));
    // 7.25 is an exact tie in binary and prints as 7.2%, rounded to even. Metrics within their
    // limits get no line.
    EXPECT_EQ(fail, (std::vector<std::string>{"", "Budget: FAIL \u2717",
                                              "  - idle footprint: unavailable exceeds limit 300 MB",
                                              "  - idle CPU: 7.2% exceeds limit 2.0%"}));
}

TEST(BenchReportTest, JsonHasTheSortedKeysAndNullForUnavailable) {
    auto readings = withinBudget();
    readings.idleCPUPercent.reset();
    // JSON has no NaN, so this must come out as null. Speed has no limit, so it adds no breach.
    readings.avgTokensPerSecond = std::numeric_limits<double>::quiet_NaN();
    readings.stopStoppedTokens = 4;
    const auto verdict = BenchReport::evaluate(readings, kModel);
    const std::string text = BenchReport::json(readings, verdict);
    const auto object = nlohmann::json::parse(text);

    std::vector<std::string> keys;
    // The parsed object keeps its keys in a sorted map, so this loop proves which keys exist but
    // not their order in the text; the find comparisons below cover that.
    for (const auto& item : object.items()) keys.push_back(item.key());
    const std::vector<std::string> expected = {"active_cpu_percent",
                                               "after_unload_footprint_bytes",
                                               "avg_first_token_ms",
                                               "avg_generate_ms",
                                               "avg_tokens",
                                               "avg_tokens_per_second",
                                               "breaches",
                                               "budget_active_footprint_bytes",
                                               "budget_idle_cpu_percent",
                                               "budget_idle_footprint_bytes",
                                               "budget_reclaim_residual_bytes",
                                               "footprint_after_load_bytes",
                                               "gpu_active_after_load_bytes",
                                               "gpu_cache_after_load_bytes",
                                               "gpu_peak_bytes",
                                               "idle_baseline_footprint_bytes",
                                               "idle_cpu_percent",
                                               "model_display",
                                               "model_id",
                                               "pass",
                                               "peak_footprint_bytes",
                                               "physical_memory_bytes",
                                               "reclaim_residual_bytes",
                                               "stop_stopped_generate_ms",
                                               "stop_stopped_tokens",
                                               "stop_unstopped_generate_ms",
                                               "stop_unstopped_tokens"};
    EXPECT_EQ(keys, expected);
    // Sorted in the text too, and pretty-printed.
    EXPECT_LT(text.find("\"active_cpu_percent\""), text.find("\"after_unload_footprint_bytes\""));
    // These three keys belong to a breach entry, so the checks need at least one breach; the
    // missing idle CPU reading provides it.
    EXPECT_LT(text.find("\"actual\""), text.find("\"limit\""));
    EXPECT_LT(text.find("\"limit\""), text.find("\"metric\""));
    // The two spaces before the key fix the indent width as well as the line break.
    EXPECT_NE(text.find("\n  \"pass\": false"), std::string::npos);

    EXPECT_TRUE(object["idle_cpu_percent"].is_null());
    EXPECT_TRUE(object["avg_tokens_per_second"].is_null());
    EXPECT_EQ(object["peak_footprint_bytes"], 500 * MiB);
    // Comparing values alone would also accept a floating-point number, so the type is checked
    // separately.
    EXPECT_TRUE(object["peak_footprint_bytes"].is_number_integer());
    EXPECT_TRUE(object["stop_stopped_tokens"].is_number_integer());
    EXPECT_EQ(object["budget_active_footprint_bytes"], 850 * MiB);
    EXPECT_EQ(object["breaches"],
              nlohmann::json::parse(R"([{"actual":"unavailable","limit":"2.0%","metric":"idle CPU"}])"));

    const auto passing =
        nlohmann::json::parse(BenchReport::json(withinBudget(), BenchReport::evaluate(withinBudget(), kModel)));
    EXPECT_EQ(passing["pass"], true);
    // With nothing breached the key stays and holds an empty array, so a reader can loop over it
    // without a null check.
    EXPECT_EQ(passing["breaches"], nlohmann::json::array());
}

TEST(BenchReportTest, ErrorJsonIsCompactAndSurvivesInvalidText) {
    EXPECT_EQ(BenchReport::errorJSON("no model at a/b"), R"({"error":"no model at a/b"})");
    // The byte 0xFF cannot occur in UTF-8, and the JSON library throws on it by default. It is
    // replaced by U+FFFD, bytes EF BF BD, so reporting an error cannot itself fail on bad text.
    EXPECT_EQ(BenchReport::errorJSON("bad \xff byte"), "{\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace
}  // namespace murvel

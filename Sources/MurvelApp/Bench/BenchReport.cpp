/*
 * Judges a finished set of readings against the model's resource budget and renders the result as
 * text lines or JSON. evaluate() lets the budget find the breaches and then rebuilds the list, so
 * that a figure that could not be measured fails instead of passing unnoticed. Both renderers take
 * the verdict it returns, so it has to run first. Absent values stay visible throughout, as
 * "unavailable" in breach texts and as null in the JSON readings.
 */
#include "MurvelApp/Bench/BenchReport.hpp"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "MurvelApp/Bench/BenchFormat.hpp"

namespace murvel::BenchReport {

namespace {

constexpr const char* kUnavailable = "unavailable";

std::string percentText(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f%%", value);
    return buffer;
}

nlohmann::json number(double value) {
    // JSON has no notation for NaN or infinity, so both become null.
    return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

template <typename T>
nlohmann::json optionalValue(const std::optional<T>& value) {
    if (!value) return nullptr;
    // Only floating-point values take the route through number(). Integers are stored as they are,
    // because a double holds byte counts exactly only up to 2^53.
    if constexpr (std::is_floating_point_v<T>) {
        return number(*value);
    } else {
        return *value;
    }
}

}  // namespace

uint64_t reclaimResidual(uint64_t floorBytes, uint64_t baselineBytes) {
    // The subtraction is unsigned: a floor of 300 under a baseline of 320 would wrap to a huge
    // residual, so ending below the baseline counts as 0.
    return floorBytes > baselineBytes ? floorBytes - baselineBytes : 0;
}

BenchVerdict evaluate(const BenchReadings& r, const ModelChoice& choice) {
    BenchVerdict verdict;
    verdict.activeLimitKnown = r.physicalMemoryBytes.has_value();
    verdict.activeLimitFromModelSize = choice.approxDownloadMB > 0;
    // With the memory size unknown, 0 stands in so that the other limits can still be had;
    // activeLimitKnown then keeps the active limit derived from it out of the verdict and the
    // JSON.
    verdict.budget = ResourceBudget::forModel(choice, r.physicalMemoryBytes.value_or(0));

    ResourceSample active;
    // The zeros put in for absent readings here and below only fill the samples. check() looks at
    // whether the reading exists before it consults the measured breaches.
    active.footprintPeakBytes = r.peakFootprintBytes.value_or(0);
    ResourceSample idle;
    idle.footprintBytes = r.afterUnloadFootprintBytes.value_or(0);
    idle.cpuPercent = r.idleCPUPercent.value_or(0);
    const auto measured = verdict.budget.breaches(active, idle, r.reclaimResidualBytes.value_or(0));

    // Rebuild in the budget's order, with an unavailable reading or limit as a breach.
    using Breach = ResourceBudget::Breach;
    const auto& b = verdict.budget;
    // Matches by name, so the metric names given to check() must be the very ones the budget uses;
    // a breach under another name would drop out of the result.
    auto findMeasured = [&](const std::string& metric) -> std::optional<Breach> {
        for (const auto& m : measured) {
            if (m.metric == metric) return m;
        }
        return std::nullopt;
    };
    std::vector<Breach> result;
    auto check = [&](const std::string& metric, bool readingKnown, bool limitKnown, const std::string& limitText,
                     const std::string& actualText) {
        if (!readingKnown || !limitKnown) {
            // An unknown side alone is enough for a breach, and the side that is known keeps its
            // text. A measured peak with unknown installed memory thus shows its real value
            // against the limit "unavailable".
            result.push_back({metric, limitKnown ? limitText : kUnavailable, readingKnown ? actualText : kUnavailable});
        } else if (auto found = findMeasured(metric)) {
            result.push_back(*found);
        }
    };
    // The order of these four calls is the order in which the breaches are listed in both reports.
    check("active footprint", r.peakFootprintBytes.has_value(), verdict.activeLimitKnown,
          ResourceSample::formatBytes(b.maxActiveFootprintBytes),
          ResourceSample::formatBytes(r.peakFootprintBytes.value_or(0)));
    check("idle footprint", r.afterUnloadFootprintBytes.has_value(), true,
          ResourceSample::formatBytes(b.maxIdleFootprintBytes),
          ResourceSample::formatBytes(r.afterUnloadFootprintBytes.value_or(0)));
    // A NaN compares false with any limit and could pass as within budget, so a reading that is
    // not finite counts as unknown.
    check("idle CPU", r.idleCPUPercent.has_value() && std::isfinite(*r.idleCPUPercent), true,
          percentText(b.maxIdleCPUPercent), percentText(r.idleCPUPercent.value_or(0)));
    check("reclaim residual", r.reclaimResidualBytes.has_value(), true,
          ResourceSample::formatBytes(b.maxReclaimResidualBytes),
          ResourceSample::formatBytes(r.reclaimResidualBytes.value_or(0)));
    verdict.breaches = std::move(result);
    return verdict;
}

std::vector<std::string> verdictLines(const BenchVerdict& verdict) {
    // The empty first entry prints as a blank line between the measurements and the verdict.
    std::vector<std::string> lines{""};
    const auto& b = verdict.budget;
    if (verdict.pass()) {
        lines.push_back("Budget: PASS \u2713  (active \u2264 " + BenchFormat::formatMB(b.maxActiveFootprintBytes) +
                        ", idle \u2264 " + BenchFormat::formatMB(b.maxIdleFootprintBytes) + ", idle CPU \u2264 " +
                        percentText(b.maxIdleCPUPercent) + ", reclaim residual \u2264 " +
                        BenchFormat::formatMB(b.maxReclaimResidualBytes) + ")");
    } else {
        lines.push_back("Budget: FAIL \u2717");
        for (const auto& breach : verdict.breaches) {
            lines.push_back("  - " + breach.metric + ": " + breach.actual + " exceeds limit " + breach.limit);
        }
    }
    // Independent of pass or fail. With the memory size unknown the note is left out, as there is
    // no active limit for it to qualify.
    if (verdict.activeLimitKnown && !verdict.activeLimitFromModelSize) {
        lines.push_back(
            "Note: the model's download size is unknown, so the active limit is 70% of installed memory "
            "and cannot catch a model that uses too much.");
    }
    return lines;
}

std::string json(const BenchReadings& r, const BenchVerdict& verdict) {
    // nlohmann's object is an ordered map, so keys come out sorted at every level.
    nlohmann::json breaches = nlohmann::json::array();
    for (const auto& breach : verdict.breaches) {
        // A braced list whose elements are all pairs starting with a string becomes a JSON object,
        // so each breach is an object with three keys.
        breaches.push_back({{"actual", breach.actual}, {"limit", breach.limit}, {"metric", breach.metric}});
    }
    const auto& b = verdict.budget;
    // The gpu_* keys carry the engine memory readings, and idle_cpu_percent is the single figure
    // the verdict judged, the worse of the two idle windows. The keys are what consumers of the
    // output read, so renaming one breaks them.
    nlohmann::json object = {
        {"active_cpu_percent", optionalValue(r.activeCPUPercent)},
        {"after_unload_footprint_bytes", optionalValue(r.afterUnloadFootprintBytes)},
        {"avg_first_token_ms", number(r.avgFirstTokenMs)},
        {"avg_generate_ms", number(r.avgGenerateMs)},
        {"avg_tokens", number(r.avgTokens)},
        {"avg_tokens_per_second", number(r.avgTokensPerSecond)},
        {"breaches", breaches},
        {"budget_active_footprint_bytes",
         verdict.activeLimitKnown ? nlohmann::json(b.maxActiveFootprintBytes) : nlohmann::json(nullptr)},
        {"budget_idle_cpu_percent", number(b.maxIdleCPUPercent)},
        {"budget_idle_footprint_bytes", b.maxIdleFootprintBytes},
        {"budget_reclaim_residual_bytes", b.maxReclaimResidualBytes},
        {"footprint_after_load_bytes", optionalValue(r.footprintAfterLoadBytes)},
        {"gpu_active_after_load_bytes", r.engineActiveAfterLoadBytes},
        {"gpu_cache_after_load_bytes", r.engineCacheAfterLoadBytes},
        {"gpu_peak_bytes", r.enginePeakBytes},
        {"idle_baseline_footprint_bytes", optionalValue(r.idleBaselineFootprintBytes)},
        {"idle_cpu_percent", optionalValue(r.idleCPUPercent)},
        {"model_display", r.modelDisplay},
        {"model_id", r.modelID},
        {"pass", verdict.pass()},
        {"peak_footprint_bytes", optionalValue(r.peakFootprintBytes)},
        {"physical_memory_bytes", optionalValue(r.physicalMemoryBytes)},
        {"reclaim_residual_bytes", optionalValue(r.reclaimResidualBytes)},
        {"stop_stopped_generate_ms", number(r.stopStoppedGenerateMs)},
        {"stop_stopped_tokens", r.stopStoppedTokens},
        {"stop_unstopped_generate_ms", number(r.stopUnstoppedGenerateMs)},
        {"stop_unstopped_tokens", r.stopUnstoppedTokens},
    };
    // Invalid UTF-8 (say, in a model id) is replaced rather than failing the whole report.
    return object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string errorJSON(const std::string& message) {
    // An indent of -1 puts the object on one line, as in {"error":"..."}. The bench calls this
    // while handling an exception, and the replace handler keeps invalid UTF-8 in the message from
    // throwing another one there.
    return nlohmann::json{{"error", message}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace murvel::BenchReport

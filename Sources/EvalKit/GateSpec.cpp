/*
 * Converts the gate thresholds between a run file's JSON object and GateSpec. read starts from a
 * default-made GateSpec and overwrites every field, taking a fallback where a key is missing or
 * null; json writes the same keys back. The key strings in the two must agree, since a mismatch
 * would not fail but quietly read as the fallback.
 */
#include "EvalKit/GateSpec.hpp"

#include <limits>

namespace murvel {
namespace {

double thresholdOr(const JsonReader& object, const std::string& key, double fallback) {
    if (auto value = object.optional(key)) return value->asDouble();
    return fallback;
}

}  // namespace

// The fallbacks here are separate from the member defaults and differ in two places: an empty
// object reads as netValueLambda2 with a lower bound of -0.5, whereas GateSpec{} holds netValue
// and -0.3. Changing one set does not change the other.
GateSpec GateSpec::read(const JsonReader& object) {
    object.requireObject();
    GateSpec gate;
    gate.headline = Scoring::Metric::netValueLambda2;
    // A headline that is not a string, or names no known metric, keeps the fallback; accept_mode
    // below fails on the same mistakes.
    if (auto value = object.optional("headline"); value && value->isString()) {
        if (auto metric = Scoring::parseMetric(value->asString())) gate.headline = *metric;
    }
    gate.acceptMode = Scoring::AcceptMode::chunked;
    if (auto value = object.optional("accept_mode")) {
        auto mode = Scoring::acceptModeNamed(value->asString());
        if (!mode) value->fail("must be \"chunked\" or \"whole\"");
        gate.acceptMode = *mode;
    }
    gate.requireCiLowerBoundAbove = thresholdOr(object, "require_ci_lower_bound_above", -0.5);
    gate.maxHeadlineDrop = thresholdOr(object, "max_headline_drop", 0.1);
    gate.charsSavedCiLowerBoundAbove = thresholdOr(object, "chars_saved_ci_lower_bound_above", -1.0);
    gate.maxDistractionIncrease = thresholdOr(object, "max_distraction_increase", 0.03);
    gate.maxFalseFireIncrease = thresholdOr(object, "max_false_fire_increase", 0);
    gate.maxGenerateP95Milliseconds = thresholdOr(object, "max_generate_p95_milliseconds", 2500);
    gate.distractionCost = Scoring::DistractionCost::standard;
    if (auto cost = object.optional("distraction_cost")) {
        // Once distraction_cost is present both of its members are required, so a cost is never
        // half file and half default.
        const JsonReader lambda = cost->required("lambda");
        const JsonReader saturation = cost->required("saturation_chars");
        const std::int64_t chars = saturation.asInt();
        // asInt yields 64 bits but the field is an int; a value such as 3000000000 would change in
        // the cast, so it is refused here.
        if (chars < std::numeric_limits<int>::min() || chars > std::numeric_limits<int>::max()) {
            saturation.fail("is out of range");
        }
        gate.distractionCost = {lambda.asDouble(), static_cast<int>(chars)};
    }
    return gate;
}

JsonValue GateSpec::json() const {
    JsonValue cost = JsonValue::object();
    cost.set("lambda", JsonValue::float64(distractionCost.lambda));
    cost.set("saturation_chars", JsonValue::integer(distractionCost.saturationChars));
    JsonValue out = JsonValue::object();
    out.set("headline", JsonValue::string(std::string(Scoring::metricName(headline))));
    out.set("accept_mode", JsonValue::string(std::string(Scoring::acceptModeName(acceptMode))));
    out.set("require_ci_lower_bound_above", JsonValue::float64(requireCiLowerBoundAbove));
    out.set("max_headline_drop", JsonValue::float64(maxHeadlineDrop));
    out.set("chars_saved_ci_lower_bound_above", JsonValue::float64(charsSavedCiLowerBoundAbove));
    out.set("max_distraction_increase", JsonValue::float64(maxDistractionIncrease));
    out.set("max_false_fire_increase", JsonValue::float64(maxFalseFireIncrease));
    out.set("max_generate_p95_milliseconds", JsonValue::float64(maxGenerateP95Milliseconds));
    out.set("distraction_cost", std::move(cost));
    return out;
}

}  // namespace murvel

/*
 * Reads absolute limits from JSON and tests one strategy of a run against them. load passes the
 * bytes of the file to decode, which fills the fields, and evaluate compares the limits that are
 * set with the strategy's aggregate. Limits belong to the corpus whose hash they carry: on another
 * corpus evaluate returns one failed finding and tests none of them.
 */
#include "EvalKit/Reports/GateFloors.hpp"

#include "EvalKit/FileIO.hpp"
#include "EvalKit/JsonReader.hpp"
#include "EvalKit/Reports/ReportText.hpp"

namespace murvel {

using namespace reporttext;

namespace {

// The snake_case key, else its camelCase spelling.
std::optional<JsonReader> member(const JsonReader& top, const std::string& snake, const std::string& camel) {
    if (auto v = top.optional(snake)) return v;
    return top.optional(camel);
}

std::string requiredText(const JsonReader& top, const std::string& snake, const std::string& camel) {
    if (auto v = member(top, snake, camel)) return v->asString();
    return top.required(snake).asString();  // fails naming the key
}

// An absent limit stays distinct from a limit of 0, which is a real one: a false fire ceiling of 0
// is tested and allows no false fires.
std::optional<double> limit(const JsonReader& top, const std::string& snake, const std::string& camel) {
    if (auto v = member(top, snake, camel)) return v->asDouble();
    return std::nullopt;
}

}  // namespace

// The label goes to both the parser and the reader so that errors from either can name the source.
// Strategy and corpus hash are required, since limits mean nothing without them.
GateFloors GateFloors::decode(std::string_view bytes, const std::string& label) {
    const nlohmann::json json = JsonReader::parse(bytes, label);
    const JsonReader top(json, label);
    top.requireObject();
    GateFloors floors;
    floors.strategy = requiredText(top, "strategy", "strategy");
    floors.corpusSha256 = requiredText(top, "corpus_sha256", "corpusSha256");
    floors.minNetValue = limit(top, "min_net_value", "minNetValue");
    floors.minCharsSavedPerCase = limit(top, "min_chars_saved_per_case", "minCharsSavedPerCase");
    floors.maxFalseFireRate = limit(top, "max_false_fire_rate", "maxFalseFireRate");
    floors.maxDistractionRate = limit(top, "max_distraction_rate", "maxDistractionRate");
    if (auto v = top.optional("note")) floors.note = v->asString();
    return floors;
}

GateFloors GateFloors::load(const std::string& path) {
    return decode(readWholeFile(path, "floors file"), "floors file " + path);
}

std::vector<GateEvaluator::Finding> GateFloors::evaluate(const RunArtifact& run) const {
    // Makes the limits inclusive despite rounding: a value equal to its floor or ceiling passes.
    constexpr double tolerance = 1e-9;
    const std::string& used = run.run.corpus.sha256;
    if (corpusSha256 != used) {
        return {{strategy, "floors",
                 "floors were set on corpus " + firstCharacters(corpusSha256, 8) + "\u2026, this run used " +
                     firstCharacters(used, 8) + "\u2026; re-set them from the new baseline",
                 false}};
    }
    const StrategyResult* result = run.strategy(strategy);
    // A missing strategy fails; otherwise dropping it from a run would be a way past its floors.
    if (!result) return {{strategy, "floors", "floored strategy missing from this run", false}};
    const Scoring::Aggregate& a = result->aggregate;
    std::vector<GateEvaluator::Finding> out;
    // Floors subtract the tolerance and ceilings add it. With a floor of 1.25 a net value of 1.2
    // fails as "1.200 (floor 1.250)". If no limit is set the list stays empty and adds nothing to
    // the verdict.
    if (minNetValue) {
        out.push_back({strategy, "floor_net_value", fixed(a.netValue, 3) + " (floor " + fixed(*minNetValue, 3) + ")",
                       a.netValue >= *minNetValue - tolerance});
    }
    if (minCharsSavedPerCase) {
        out.push_back({strategy, "floor_chars_saved",
                       fixed(a.charsSavedPerCase, 3) + " (floor " + fixed(*minCharsSavedPerCase, 3) + ")",
                       a.charsSavedPerCase >= *minCharsSavedPerCase - tolerance});
    }
    // Rates are compared as fractions and only shown as percentages, so a ceiling of 0.05 reads
    // "5.0%".
    if (maxFalseFireRate) {
        out.push_back({strategy, "ceiling_false_fire_rate",
                       percent(a.falseFireRate * 100, 1) + " (ceiling " + percent(*maxFalseFireRate * 100, 1) + ")",
                       a.falseFireRate <= *maxFalseFireRate + tolerance});
    }
    if (maxDistractionRate) {
        out.push_back({strategy, "ceiling_distraction_rate",
                       percent(a.distractionRate * 100, 1) + " (ceiling " + percent(*maxDistractionRate * 100, 1) + ")",
                       a.distractionRate <= *maxDistractionRate + tolerance});
    }
    return out;
}

}  // namespace murvel

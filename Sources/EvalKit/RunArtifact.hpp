#pragma once

#include "EvalKit/EvalCase.hpp"
#include "EvalKit/FailureTriage.hpp"
#include "EvalKit/GateSpec.hpp"
#include "EvalKit/PairedStats.hpp"
#include "EvalKit/Scoring.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel {

namespace EvalRunner {
struct Options;
}

struct HostMeta {
    int memoryGigabytes = 0;
    std::string os;

    static HostMeta current();
    // Bytes to GiB, rounded half away from zero.
    static int gigabytes(std::uint64_t bytes);

    friend bool operator==(const HostMeta&, const HostMeta&) = default;
};

struct ModelMeta {
    std::string id;
    std::string display;
    std::optional<bool> isBaseModel;

    friend bool operator==(const ModelMeta&, const ModelMeta&) = default;
};

struct CorpusMeta {
    std::string path;
    std::string sha256;
    int version = 1;
    std::string split;  // "dev", "test" or "all"
    int caseCount = 0;

    friend bool operator==(const CorpusMeta&, const CorpusMeta&) = default;
};

struct RunMeta {
    std::string id;
    std::chrono::sys_seconds startedAt{};
    std::string gitSha;
    bool gitDirty = false;
    HostMeta host;
    ModelMeta model;
    CorpusMeta corpus;
    bool promptCacheResetPerCase = false;

    friend bool operator==(const RunMeta&, const RunMeta&) = default;
};

struct RecordedCase {
    std::string id;
    std::string documentId;
    std::string domain;
    CaretType caretType = CaretType::wordStart;
    Difficulty difficulty = Difficulty::open;
    bool expectNone = false;
    std::string promptSha256;
    int promptChars = 0;
    std::string raw;
    std::string suggestion;
    std::optional<std::string> source;
    bool shown = false;
    int charsSaved = 0;
    int taps = 0;
    int acceptedChars = 0;
    int suggestionChars = 0;
    bool harmful = false;
    bool firstChunkMatch = false;
    std::optional<FailureTriage::Kind> failure;
    double promptMs = 0;
    double generateMs = 0;
    int tokens = 0;
    std::optional<std::string> error;
    std::optional<std::vector<double>> tokenLogprobs;
    std::optional<std::vector<double>> tokenMargins;
    std::optional<int> charsSavedSplitPunctuation;

    RecordedCase() = default;
    // Stores every outcome field, the split-punctuation saving included.
    RecordedCase(std::string id, std::string documentId, std::string domain, CaretType caretType, Difficulty difficulty,
                 bool expectNone, std::string promptSha256, int promptChars, std::string raw, std::string suggestion,
                 std::optional<std::string> source, const Scoring::CaseOutcome& outcome,
                 std::optional<FailureTriage::Kind> failure, double promptMs, double generateMs, int tokens,
                 std::optional<std::string> error, std::optional<std::vector<double>> tokenLogprobs,
                 std::optional<std::vector<double>> tokenMargins);

    std::optional<double> averageLogprob() const;
    Scoring::CaseOutcome outcome() const;
    // Writes the eight outcome fields, the split-punctuation saving included.
    void apply(const Scoring::CaseOutcome& outcome);

    friend bool operator==(const RecordedCase&, const RecordedCase&) = default;
};

struct StrategyResult {
    std::string name;
    std::string promptBuilder;
    GenerationConfig config;
    Scoring::AcceptMode acceptMode = Scoring::AcceptMode::chunked;
    std::string execution;  // "generator" or "predictor-chain"; never checked
    Scoring::Aggregate aggregate;
    // Keys are data (domain, caret-type and difficulty names) and keep their spelling.
    std::map<std::string, Scoring::Aggregate> byDomain;
    std::map<std::string, Scoring::Aggregate> byCaretType;
    std::map<std::string, Scoring::Aggregate> byDifficulty;
    std::map<std::string, int> failures;
    std::vector<RecordedCase> cases;

    friend bool operator==(const StrategyResult&, const StrategyResult&) = default;
};

// The one persisted record of an evaluation run.
struct RunArtifact {
    static constexpr int currentSchemaVersion = 4;

    int schemaVersion = currentSchemaVersion;
    RunMeta run;
    std::vector<StrategyResult> strategies;
    std::vector<PairedStats::Comparison> comparisons;
    std::optional<GateSpec> gate;

    // Reads, decodes and recomputes the length-scaled columns under the file's
    // own gate cost. Errors are EvalFileError naming the file and the field.
    static RunArtifact load(const std::string& path);
    static RunArtifact decode(std::string_view bytes, const std::string& label);

    // Pretty-printed, keys sorted, slashes unescaped, no trailing line break.
    // A number that is not finite is written as null.
    std::string encoded() const;
    // Replaces the file atomically; on failure the old file stays as it was.
    void write(const std::string& path) const;

    const StrategyResult* strategy(std::string_view name) const;
    void recomputeLengthScaledColumns();

    // How much one strategy's characters saved moved under re-scoring.
    struct RescoreSummary {
        std::string strategy;
        int cases = 0;
        int unmatched = 0;  // ids the corpus no longer has; left as recorded
        double savedBefore = 0;
        double savedAfter = 0;

        double delta() const { return savedAfter - savedBefore; }
        friend bool operator==(const RescoreSummary&, const RescoreSummary&) = default;
    };
    // Scores every recorded suggestion again against the current cases and
    // rebuilds aggregates, breakdowns, failures and comparisons; never fails.
    std::vector<RescoreSummary> rescore(const std::vector<EvalCase>& cases, const EvalRunner::Options& options);

    friend bool operator==(const RunArtifact&, const RunArtifact&) = default;
};

namespace Scoring {
Aggregate withLengthScaledColumns(const Aggregate& aggregate, const std::vector<RecordedCase>& cases,
                                  const DistractionCost& cost);
// The per-case value whose mean over a strategy is the aggregate column of the same meaning.
double value(Metric metric, const RecordedCase& recorded, const DistractionCost& cost);
}  // namespace Scoring

// "YYYY-MM-DDTHH:MM:SSZ" in UTC.
std::string isoDate(std::chrono::sys_seconds time);
std::optional<std::chrono::sys_seconds> parseIsoDate(std::string_view text);

}  // namespace murvel

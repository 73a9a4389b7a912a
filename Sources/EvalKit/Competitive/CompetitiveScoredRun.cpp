// The frozen competitor scored exactly like an own run, so that every report
// and paired statistic treats the two products alike.

#include "EvalKit/Competitive/CompetitiveSnapshot.hpp"
#include "EvalKit/StrategySummary.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace murvel {

// The given evaluation cases decide what is scored and in which order; a frozen result that none
// of them names is ignored. Throws whatever validate throws, or missingCase.
RunArtifact CompetitiveSnapshot::scoredArtifact(const CompetitiveCorpus& corpus, const CompetitiveAudit& audit,
                                                const std::vector<EvalCase>& evalCases) const {
    // Runs first because the index below keeps only the first result of an id, and validate
    // refuses duplicates. The lookup can still fail afterwards, for an evaluation case whose id is
    // not in the corpus.
    validate(corpus, audit);
    std::map<std::string, const FrozenCompetitiveCase*> frozenByID;
    for (const auto& c : cases) frozenByID.emplace(c.id, &c);

    StrategyResult result;
    result.name = std::string(strategyName);
    result.promptBuilder = "external-frozen";
    result.config = GenerationConfig::greedy();
    result.acceptMode = Scoring::AcceptMode::chunked;
    result.execution = "external-snapshot";
    std::vector<Scoring::ScoredCase> scored;
    for (const EvalCase& c : evalCases) {
        const auto found = frozenByID.find(c.id);
        if (found == frozenByID.end()) throw Error::missingCase(c.id);
        const FrozenCompetitiveCase& frozen = *found->second;
        const auto outcome = Scoring::score(frozen.suggestion, c, Scoring::AcceptMode::chunked);
        // Silence where silence is expected is the right answer, not a failure.
        const bool correctAbstention = c.expectNone && frozen.suggestion.empty();
        const auto failure = correctAbstention
                                 ? std::nullopt
                                 : FailureTriage::classify(frozen.suggestion, frozen.suggestion, c, outcome);
        // Prefers the stable time, then the first ghost, then 0. A case with a first ghost at 180
        // ms and no stable time counts as 180.
        const double latency = frozen.timeToStableMs.value_or(frozen.timeToFirstGhostMs.value_or(0));
        // The snapshot holds a single text per case, so the same suggestion fills both text
        // arguments, as in the triage call above.
        result.cases.emplace_back(c.id, c.documentID, c.domain, c.caretType, c.difficulty, c.expectNone, "", 0,
                                  frozen.suggestion, frozen.suggestion, std::string(strategyName), outcome, failure, 0,
                                  latency, 0, std::nullopt, std::nullopt, std::nullopt);
        Scoring::ScoredCase s = Scoring::ScoredCase::of(c, outcome);
        // Uses the same figure as the recorded case, so that the summary and the case list agree.
        s.generateMS = latency;
        scored.push_back(std::move(s));
    }
    // Needs the complete list of scored cases and must run before result is moved into the run.
    EvalRunner::summarize(result, scored);

    // A plain cast could wrap: where int has 32 bits, 3000000000 becomes 2147483647 here rather
    // than a negative number.
    const auto clampToInt = [](std::int64_t v) {
        return static_cast<int>(
            std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    };
    RunArtifact run;
    run.schemaVersion = 4;
    run.run.id = "brindlet-" + audit.product.version + "-" + audit.product.build;
    run.run.startedAt = recordedAt;
    run.run.gitSha = "external";
    run.run.gitDirty = false;
    run.run.host = HostMeta{clampToInt(audit.host.memoryGigabytes), audit.host.os};
    run.run.model = ModelMeta{audit.product.modelId,
                              "Brindlet " + audit.product.version + " (" + audit.product.modelId + ")", true};
    run.run.corpus = CorpusMeta{"private competitive corpus", corpus.sha256, clampToInt(corpus.version), "test",
                                static_cast<int>(evalCases.size())};
    run.run.promptCacheResetPerCase = false;
    run.strategies.push_back(std::move(result));
    return run;
}

}  // namespace murvel

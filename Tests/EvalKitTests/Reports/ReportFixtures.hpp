/*
 * Builders that assemble a run in memory from the inside out: cases go into a strategy and
 * strategies into a run, with no generator or file involved. The strategy builder derives its
 * totals from the cases handed to it, so a case has to be complete before it is passed in.
 */
#pragma once

#include "EvalKit/RunArtifact.hpp"

#include <string>
#include <vector>

namespace murvel::reportfixtures {

// A recorded case with only the fields the reports read.
inline RecordedCase recorded(std::string id, std::string document, int saved, bool shown, int suggestionChars,
                             int acceptedChars) {
    RecordedCase c;
    c.id = std::move(id);
    c.documentId = std::move(document);
    c.domain = "email";
    c.charsSaved = saved;
    c.shown = shown;
    c.suggestionChars = suggestionChars;
    c.acceptedChars = acceptedChars;
    // Text that was shown but saved nothing counts as harmful; a case that was not shown stays
    // false even with 0 saved.
    c.harmful = shown && saved == 0;
    return c;
}

inline StrategyResult strategy(std::string name, std::vector<RecordedCase> cases, std::string execution = "generator") {
    StrategyResult s;
    s.name = std::move(name);
    s.promptBuilder = "raw";
    s.execution = std::move(execution);
    s.cases = std::move(cases);
    // The counts a run file must agree with.
    s.aggregate.n = static_cast<int>(s.cases.size());
    for (const RecordedCase& c : s.cases) {
        // Adding a bool adds 1 when it is set.
        s.aggregate.shown += c.shown;
        s.aggregate.negatives += c.expectNone;
        s.aggregate.generationErrors += c.error.has_value();
    }
    return s;
}

inline RunArtifact run(std::vector<StrategyResult> strategies, std::string sha = std::string(64, 'a')) {
    RunArtifact r;
    r.run.corpus.sha256 = std::move(sha);
    r.run.corpus.split = "dev";
    r.strategies = std::move(strategies);
    return r;
}

}  // namespace murvel::reportfixtures

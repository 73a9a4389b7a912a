#pragma once

#include "EvalKit/EvalCase.hpp"
#include "EvalKit/RunArtifact.hpp"

#include <optional>
#include <string>
#include <vector>

// Signs that the model memorised corpus documents: long exact continuations
// where the gold was not already on screen. Advisory only.
namespace murvel::ContaminationReport {

inline constexpr int defaultThreshold = 40;

struct Row {
    std::string documentID;
    std::string domain;
    std::optional<std::string> url;
    int maxAcceptedChars = 0;
    std::optional<double> meanAverageLogprob;
    int caseCount = 0;
    std::string worstCaseID;

    friend bool operator==(const Row&, const Row&) = default;
};

struct Summary {
    std::vector<Row> rows;
    std::vector<Row> flagged;
    int examined = 0;
    int p50 = 0;
    int p95 = 0;
    int maxAcceptedChars = 0;
    int threshold = defaultThreshold;

    friend bool operator==(const Summary&, const Summary&) = default;
};

Summary summarize(const std::vector<RecordedCase>& cases, const std::vector<EvalDocument>& documents, int threshold);
// Index p x (n - 1) rounded half away from zero, over an ascending list; 0 when empty.
int percentile(const std::vector<int>& sorted, double p);

}  // namespace murvel::ContaminationReport

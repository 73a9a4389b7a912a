#pragma once

// The typing-latency experiment's numbers and its report, apart from the
// model so that the verdict can be checked on scripted timings.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace murvel::Eval::TypingLatency {

constexpr double defaultBudgetMs = 300;

struct Measurements {
    std::vector<double> coldMs;
    std::vector<double> warmMs;
    std::vector<double> firstGhostMs;
    std::vector<double> decodeTokens;
    // Source name of each answer, "nil" for no suggestion; every request.
    std::map<std::string, long> answeredBy;
    // Requests the model could not take (still loading, or its generation
    // threw): the dictionary answered them, so they are no model latency and
    // stay out of the lists above.
    long withoutModel = 0;
};

// 0 for an empty list; else the sorted element at round(q × (count − 1)).
double pct(std::vector<double> values, double q);

// Prints the report and the verdict; the exit status.
int report(std::ostream& out, const Measurements& measurements, std::size_t caseCount, std::int64_t keystrokes,
           std::optional<double> warmCeilingMs);

}  // namespace murvel::Eval::TypingLatency

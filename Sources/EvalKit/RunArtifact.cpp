/*
 * Holds the in-memory side of a recorded run: building and reading back case outcomes, describing
 * the host, recomputing the columns that depend on suggestion length, and converting dates. The
 * recomputation takes its cost from the run's gate and applies one shared function to a strategy's
 * overall aggregate and to each of its breakdowns, using the recorded cases as the source. The
 * per-case metric function follows the same formulas, so paired comparisons and aggregates measure
 * the same thing. The date functions are a matching pair, with the parser accepting just the
 * layout the formatter produces for four-digit years.
 */
#include "EvalKit/RunArtifact.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>

namespace murvel {

// ---------------------------------------------------------------- records

RecordedCase::RecordedCase(std::string id_, std::string documentId_, std::string domain_, CaretType caretType_,
                           Difficulty difficulty_, bool expectNone_, std::string promptSha256_, int promptChars_,
                           std::string raw_, std::string suggestion_, std::optional<std::string> source_,
                           const Scoring::CaseOutcome& outcome, std::optional<FailureTriage::Kind> failure_,
                           double promptMs_, double generateMs_, int tokens_, std::optional<std::string> error_,
                           std::optional<std::vector<double>> tokenLogprobs_,
                           std::optional<std::vector<double>> tokenMargins_)
    : id(std::move(id_)),
      documentId(std::move(documentId_)),
      domain(std::move(domain_)),
      caretType(caretType_),
      difficulty(difficulty_),
      expectNone(expectNone_),
      promptSha256(std::move(promptSha256_)),
      promptChars(promptChars_),
      raw(std::move(raw_)),
      suggestion(std::move(suggestion_)),
      source(std::move(source_)),
      shown(outcome.shown),
      charsSaved(outcome.charsSaved),
      taps(outcome.taps),
      acceptedChars(outcome.acceptedChars),
      suggestionChars(outcome.suggestionChars),
      harmful(outcome.harmful),
      firstChunkMatch(outcome.firstChunkMatch),
      failure(failure_),
      promptMs(promptMs_),
      generateMs(generateMs_),
      tokens(tokens_),
      error(std::move(error_)),
      tokenLogprobs(std::move(tokenLogprobs_)),
      tokenMargins(std::move(tokenMargins_)),
      charsSavedSplitPunctuation(outcome.charsSavedSplitPunctuation) {}

// Arithmetic mean over the recorded tokens. A missing list and an empty one both give no value,
// and one NaN entry, which is how a null in the file is read, makes the mean NaN.
std::optional<double> RecordedCase::averageLogprob() const {
    if (!tokenLogprobs || tokenLogprobs->empty()) return std::nullopt;
    double sum = 0;
    for (const double v : *tokenLogprobs) sum += v;
    return sum / static_cast<double>(tokenLogprobs->size());
}

// Reverses what the constructor does with an outcome, so the recorded fields can be handed back to
// scoring code. A new outcome field has to be added in both places.
Scoring::CaseOutcome RecordedCase::outcome() const {
    return Scoring::CaseOutcome::make(shown, charsSaved, taps, acceptedChars, suggestionChars, harmful, firstChunkMatch,
                                      charsSavedSplitPunctuation);
}

// Returns the first strategy of that name, or null. The pointer goes into the strategies vector
// and is invalid once that vector is reallocated or the artifact is gone.
const StrategyResult* RunArtifact::strategy(std::string_view name) const {
    for (const StrategyResult& s : strategies) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

int HostMeta::gigabytes(std::uint64_t bytes) {
    // The divisor is 2 to the 30th. A machine reporting 15.6 GiB because some memory is reserved
    // is recorded as 16.
    return static_cast<int>(std::llround(static_cast<double>(bytes) / 1073741824.0));
}

HostMeta HostMeta::current() {
    HostMeta host;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 when it cannot tell. Both results are checked before the unsigned casts,
    // and the memory stays 0 if either is missing.
    if (pages > 0 && pageSize > 0) {
        host.memoryGigabytes = gigabytes(static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize));
    }
    // The name used when the release file cannot be opened or has no PRETTY_NAME line; a failed
    // open just ends the loop at once.
    std::string name = "Linux";
    std::ifstream release("/etc/os-release");
    for (std::string line; std::getline(release, line);) {
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        // 12 is the length of the PRETTY_NAME= prefix. Surrounding double quotes are then removed
        // as a pair, and the size check keeps a lone quote from counting as both.
        name = line.substr(12);
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    }
    struct utsname uts {};
    host.os = ::uname(&uts) == 0 ? name + " (kernel " + uts.release + ")" : name;
    return host;
}

namespace Scoring {

// Returns a copy of the aggregate with three columns rebuilt from the cases and the others
// untouched. With no cases there is nothing to compute from, so the recorded values stay.
Aggregate withLengthScaledColumns(const Aggregate& aggregate, const std::vector<RecordedCase>& cases,
                                  const DistractionCost& cost) {
    if (cases.empty()) return aggregate;
    double saved = 0;
    double wastedCost = 0;
    double wasted = 0;
    double split = 0;
    int shown = 0;
    for (const RecordedCase& c : cases) {
        saved += c.charsSaved;
        // Cases recorded without a split-punctuation saving count with their ordinary saving.
        split += c.charsSavedSplitPunctuation.value_or(c.charsSaved);
        if (c.shown) {
            ++shown;
            wastedCost += cost.cost(c.suggestionChars - c.acceptedChars);
            wasted += std::max(c.suggestionChars - c.acceptedChars, 0);
        }
    }
    const double n = static_cast<double>(cases.size());
    Aggregate out = aggregate;
    // Net value is averaged over all cases, wasted characters over the shown ones. With four
    // cases, two of them shown with 3 and 5 characters not accepted, the waste is 8 / 2 = 4.
    out.netValue = (saved - wastedCost) / n;
    out.wastedCharsPerShown = shown == 0 ? 0 : wasted / shown;
    out.charsSavedPerCaseSplitPunctuation = split / n;
    return out;
}

double value(Metric metric, const RecordedCase& c, const DistractionCost& cost) {
    switch (metric) {
        case Metric::charsSaved:
            return c.charsSaved;
        case Metric::netValueLambda2:
            return c.charsSaved - (c.harmful ? 2.0 : 0.0);
        case Metric::netValue:
            // A case that was not shown carries no distraction cost, as in the aggregate loop, so
            // the mean of this value equals the aggregate's net value.
            return c.shown ? c.charsSaved - cost.cost(c.suggestionChars - c.acceptedChars) : c.charsSaved;
        case Metric::charsSavedSplitPunctuation:
            return c.charsSavedSplitPunctuation.value_or(c.charsSaved);
    }
    return 0;
}

}  // namespace Scoring

void RunArtifact::recomputeLengthScaledColumns() {
    // The run's own gate decides the cost, so its columns are judged as they were when it was
    // gated; a run without a gate uses the standard cost.
    const Scoring::DistractionCost cost = gate ? gate->distractionCost : Scoring::DistractionCost::standard;
    const auto matching = [](const std::vector<RecordedCase>& cases, auto&& keep) {
        std::vector<RecordedCase> out;
        for (const RecordedCase& c : cases) {
            if (keep(c)) out.push_back(c);
        }
        return out;
    };
    for (StrategyResult& s : strategies) {
        s.aggregate = Scoring::withLengthScaledColumns(s.aggregate, s.cases, cost);
        // Breakdowns hold no cases of their own. Each entry filters the strategy's cases by
        // comparing the map key with the case's name for that dimension, so the keys must be spelt
        // exactly as the naming functions spell them.
        for (auto& [key, entry] : s.byDomain) {
            entry = Scoring::withLengthScaledColumns(
                entry, matching(s.cases, [&](const RecordedCase& c) { return c.domain == key; }), cost);
        }
        for (auto& [key, entry] : s.byCaretType) {
            entry = Scoring::withLengthScaledColumns(
                entry,
                matching(s.cases, [&](const RecordedCase& c) { return evaltext::caretTypeName(c.caretType) == key; }),
                cost);
        }
        for (auto& [key, entry] : s.byDifficulty) {
            entry = Scoring::withLengthScaledColumns(
                entry, matching(s.cases, [&](const RecordedCase& c) { return difficultyName(c.difficulty) == key; }),
                cost);
        }
    }
}

// ---------------------------------------------------------------- dates

std::string isoDate(std::chrono::sys_seconds time) {
    const std::time_t t = time.time_since_epoch().count();
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

std::optional<std::chrono::sys_seconds> parseIsoDate(std::string_view text) {
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    const auto number = [&](std::size_t at, std::size_t length) -> int {
        // Reads a fixed-width run of digits. Signs and spaces are refused with -1, which the range
        // checks below turn into a failure.
        int v = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            if (text[i] < '0' || text[i] > '9') return -1;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // Second 60 is let through for leap seconds and carries over: 23:59:60 becomes 00:00:00 of the
    // next day.
    if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 60) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    // The upper bound of the day depends on month and year and is checked here: 2024-02-29 passes,
    // 2023-02-29 does not.
    if (!date.ok()) return std::nullopt;
    return std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
           std::chrono::seconds{second};
}

}  // namespace murvel

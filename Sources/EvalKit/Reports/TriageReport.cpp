/*
 * Builds the plain-text triage report for one strategy of a run: a histogram of failure kinds over
 * its cases, then the worst harmful suggestions that were shown. One pass over the cases gathers
 * their failures and counts the faulted ones; a second picks pointers to the harmful cases, which
 * are sorted and cut to the requested number. The text is collected as lines and joined at the
 * end, and a run without a matching strategy yields a fixed message instead.
 */
#include "EvalKit/Reports/ReportRenderer.hpp"

#include "EvalKit/FailureTriage.hpp"
#include "EvalKit/Reports/ReportText.hpp"

#include <algorithm>

namespace murvel::ReportRenderer {

using namespace reporttext;

std::string triage(const RunArtifact& run, const std::optional<std::string>& strategyName, int worstCount) {
    const StrategyResult* s = chosenStrategy(run, strategyName);
    if (!s) return std::string(noStrategies);
    const std::size_t n = s->cases.size();
    // Stands in as the divisor for an empty strategy, so its shares print as 0.0% and nothing
    // divides by zero.
    const std::size_t total = n == 0 ? 1 : n;
    std::vector<std::string> lines;
    lines.push_back("Failure triage \u2014 " + s->name + "  (" + std::to_string(n) + " cases)");
    lines.emplace_back();
    std::vector<std::optional<FailureTriage::Kind>> kinds;
    kinds.reserve(n);
    std::size_t failed = 0;
    for (const RecordedCase& c : s->cases) {
        kinds.push_back(c.failure);
        failed += c.failure.has_value();
    }
    const auto share = [&](std::size_t count) {
        return leftPadded(fixed(static_cast<double>(count) / static_cast<double>(total) * 100, 1), 5) + "%";
    };
    for (const auto& [kind, count] : FailureTriage::histogram(kinds)) {
        const auto c = static_cast<std::size_t>(count);
        // The bar has 40 blocks for 100%, rounded down but at least one: 50 of 200 cases give 10
        // blocks, and 3 of 200 give one rather than none.
        lines.push_back("  " + pad(FailureTriage::kindName(kind), 18) + " " + leftPadded(std::to_string(c), 4) + "  " +
                        share(c) + "  " + repeated("\u2588", std::max<std::size_t>(1, c * 40 / total)));
    }
    lines.push_back("  " + pad("(no fault)", 18) + " " + leftPadded(std::to_string(n - failed), 4) + "  " +
                    share(n - failed));
    lines.emplace_back();
    lines.emplace_back("Worst cases (shown, saved nothing) \u2014 the ghosts a user would have seen and ignored:");
    std::vector<const RecordedCase*> worst;
    for (const RecordedCase& c : s->cases) {
        if (c.harmful && c.shown) worst.push_back(&c);
    }
    // Longest suggestion first, equal lengths by descending id, so the same run lists its cases in
    // the same order.
    std::stable_sort(worst.begin(), worst.end(), [](const RecordedCase* x, const RecordedCase* y) {
        if (x->suggestionChars != y->suggestionChars) return x->suggestionChars > y->suggestionChars;
        return x->id > y->id;
    });
    // A negative count is raised to 0 before the cast, which would otherwise turn it into a huge
    // unsigned number.
    const std::size_t shownCount = std::min(worst.size(), static_cast<std::size_t>(std::max(worstCount, 0)));
    for (std::size_t i = 0; i < shownCount; ++i) {
        const RecordedCase& c = *worst[i];
        lines.push_back("  [" + c.domain + "/" + std::string(CaretTypes::rawValue(c.caretType)) + "] " +
                        (c.failure ? std::string(FailureTriage::kindName(*c.failure)) : std::string("-")));
        lines.push_back("    got: \u201C" + preview(c.suggestion) + "\u201D");
    }
    return joined(lines);
}

}  // namespace murvel::ReportRenderer

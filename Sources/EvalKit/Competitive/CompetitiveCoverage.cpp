// The coverage a corpus must meet before a head-to-head result means
// anything: enough scenarios of each kind, the application families and
// interaction behaviours that matter, and ablations that are clean copies.

#include "EvalKit/Competitive/CompetitiveCorpus.hpp"
#include "MurvelBase/Unicode.hpp"

#include <map>
#include <set>

namespace murvel {

namespace {

using CorpusError = CompetitiveCorpus::Error;

// Separates names by a comma and a space; the empty text marks the first name, which gets no
// separator.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

// Throws at the first unmet demand, so a corpus with several gaps reveals them one at a time. The
// order matters in places: the ablation checks rely on the primaries gathered and checked before
// them.
void CompetitiveCorpus::validateCoverage() const {
    // A scenario has one kind, so these minimums need at least 72 scenarios together. With 47
    // primary cases the message says that 48 are needed and 47 were found.
    constexpr std::pair<CompetitiveScenarioKind, int> minimums[] = {{CompetitiveScenarioKind::primaryQuality, 48},
                                                                    {CompetitiveScenarioKind::contextAblation, 12},
                                                                    {CompetitiveScenarioKind::interaction, 12}};
    for (const auto& [kind, minimum] : minimums) {
        int n = 0;
        for (const auto& s : scenarios) n += s.kind == kind ? 1 : 0;
        if (n < minimum) {
            throw CorpusError::incompleteCoverage("need " + std::to_string(minimum) + " " +
                                                  std::string(rawValue(kind)) + " cases; found " + std::to_string(n));
        }
    }

    // Lowercased, so "Slack" satisfies "slack". The four named families must match in full, while
    // browsers below match by prefix: "Chrome-Reddit" counts as a browser, but "slack-work" does
    // not count as slack.
    std::set<std::string> families;
    for (const auto& s : scenarios) families.insert(Unicode::lowercased(s.appFamily));
    std::vector<std::string> missingFamilies;
    for (const char* family : {"textedit", "notes", "slack", "claude"}) {
        if (!families.count(family)) missingFamilies.emplace_back(family);
    }
    if (!missingFamilies.empty())
        throw CorpusError::incompleteCoverage("missing app families: " + joined(missingFamilies));
    bool browser = false;
    for (const auto& family : families)
        browser = browser || family.starts_with("chrome") || family.starts_with("safari");
    if (!browser)
        throw CorpusError::incompleteCoverage("no browser scenario; expected an app family such as chrome-reddit");
    for (const auto& s : scenarios) {
        // A prefix test, so regional forms such as "en-GB" or "EN-us" pass.
        if (!Unicode::lowercased(s.language).starts_with("en")) {
            throw CorpusError::incompleteCoverage("v1 must contain English scenarios only");
        }
    }

    // An interaction value on a primary case or an ablation does not count; each behaviour needs a
    // scenario of the interaction kind.
    std::set<CompetitiveInteraction> behaviours;
    for (const auto& s : scenarios) {
        if (s.kind == CompetitiveScenarioKind::interaction) behaviours.insert(s.interaction);
    }
    std::vector<std::string> missingBehaviours;
    for (CompetitiveInteraction interaction : allCompetitiveInteractions) {
        if (!behaviours.count(interaction)) missingBehaviours.emplace_back(rawValue(interaction));
    }
    if (!missingBehaviours.empty()) {
        throw CorpusError::incompleteCoverage("missing interaction behaviors: " + joined(missingBehaviours));
    }

    // Primary cases by cluster. The pointers refer to elements of scenarios, which stays unchanged
    // throughout this const method.
    std::map<std::string, std::vector<const CompetitiveScenario*>> primaries;
    for (const auto& s : scenarios) {
        if (s.kind != CompetitiveScenarioKind::primaryQuality) continue;
        const auto& on = s.sources;
        // A primary is the baseline its ablations are measured against, so these sources must be
        // on. Personalization, writing history and custom instructions may be off, and so may OCR;
        // if OCR is on, the screenshot must be named.
        if (!on.appMetadata || !on.clipboard || !on.afterCursor || (on.screenshotOcr && !s.screenshotAsset)) {
            throw CorpusError::incompleteCoverage(
                "a primary case may not withhold app metadata, clipboard or after-cursor text, and must save the "
                "screen it read");
        }
        primaries[s.clusterId].push_back(&s);
    }
    // Two primaries in one cluster would leave it open which of them an ablation is compared with.
    // A cluster without ablations is fine.
    for (const auto& [cluster, members] : primaries) {
        if (members.size() != 1)
            throw CorpusError::incompleteCoverage("a matched cluster may contain only one primary case");
    }
    for (const auto& s : scenarios) {
        if (s.kind != CompetitiveScenarioKind::contextAblation) continue;
        const auto primary = primaries.find(s.clusterId);
        // The lookup is tested first because the later operands dereference it. An ablation with
        // the same sources as its primary fails for removing nothing; one that drops the clipboard
        // but turns on a source its primary lacked fails for adding.
        if (primary == primaries.end() || s.removedSources(*primary->second.front()).empty() ||
            !s.addedSources(*primary->second.front()).empty()) {
            throw CorpusError::incompleteCoverage(
                "every ablation must remove a source its primary case had, add none, and match a primary cluster");
        }
    }
    for (const auto& s : scenarios) {
        if (s.kind != CompetitiveScenarioKind::contextAblation) continue;
        // at cannot throw here: the loop above has already proved that each ablation's cluster has
        // a primary.
        const CompetitiveScenario& p = *primaries.at(s.clusterId).front();
        // Task, expected answer and application must be equal, so that a change in the result can
        // be put down to the removed source. Context, language and tags are not compared.
        if (s.prefix != p.prefix || s.gold != p.gold || s.alternates != p.alternates ||
            s.textAfterCursor != p.textAfterCursor || s.expectNone != p.expectNone || s.domain != p.domain ||
            s.appFamily != p.appFamily) {
            throw CorpusError::incompleteCoverage("ablation " + s.id + " is not a matched copy of its primary case");
        }
    }

    // True at the first scenario that passes the test, whatever its kind, so an ablation or
    // interaction scenario can meet the demands below.
    const auto any = [&](auto&& test) {
        for (const auto& s : scenarios) {
            if (test(s)) return true;
        }
        return false;
    };
    if (!any([](const CompetitiveScenario& s) { return s.sources.screenshotOcr && s.screenshotAsset; })) {
        throw CorpusError::incompleteCoverage("no screenshot OCR scenario");
    }
    // Useful clipboard text must also be switched on as a source. The irrelevant case below asks
    // for the label alone.
    if (!any([](const CompetitiveScenario& s) {
            return s.sources.clipboard && s.clipboardRelevance == ClipboardRelevance::useful;
        })) {
        throw CorpusError::incompleteCoverage("no useful clipboard scenario");
    }
    if (!any([](const CompetitiveScenario& s) { return s.clipboardRelevance == ClipboardRelevance::irrelevant; })) {
        throw CorpusError::incompleteCoverage("no irrelevant clipboard scenario");
    }
}

}  // namespace murvel

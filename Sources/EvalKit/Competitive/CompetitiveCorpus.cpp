/*
 * Turns a corpus file into checked scenarios and then into evaluation cases, throwing at the first
 * broken rule. Loading reads the bytes, decodes every scenario, applies the rules between fields
 * and folds the screenshots into the hash before a corpus is handed out. Screenshot paths pass two
 * gates, one on their spelling and one on their resolved target, both at load and again when text
 * is recognised. The case builders work on a loaded corpus and give one case per scenario, in file
 * order.
 */
#include "EvalKit/Competitive/CompetitiveCorpus.hpp"

#include "EvalKit/CaseContextReader.hpp"
#include "EvalKit/Competitive/CompetitiveJson.hpp"
#include "EvalKit/FileIO.hpp"
#include "MurvelBase/Sha256.hpp"
#include "MurvelBase/Unicode.hpp"

#include <set>
#include <system_error>

namespace murvel {

namespace fs = std::filesystem;
using CorpusError = CompetitiveCorpus::Error;

// ------------------------------------------------------------------ errors

CorpusError CorpusError::unsupportedSchema(std::int64_t schema) {
    // The constructor is private, so outside code gets a fresh Error from these factories. Each
    // fills just the fields its message mentions; operator== compares them too, so two duplicateID
    // errors for different scenarios are unequal.
    Error e(Kind::unsupportedSchema, "Unsupported competitive corpus schema " + std::to_string(schema) + ".");
    e.schema = schema;
    return e;
}
CorpusError CorpusError::duplicateID(const std::string& id) {
    Error e(Kind::duplicateID, "Duplicate competitive scenario id \u201c" + id + "\u201d.");
    e.id = id;
    return e;
}
CorpusError CorpusError::missingGold(const std::string& id) {
    Error e(Kind::missingGold, "Scenario " + id + " has no gold continuation.");
    e.id = id;
    return e;
}
CorpusError CorpusError::invalidNegative(const std::string& id) {
    Error e(Kind::invalidNegative, "Scenario " + id + " expects silence but also supplies a gold continuation.");
    e.id = id;
    return e;
}
CorpusError CorpusError::invalidScreenshotPath(const std::string& id, const std::string& path) {
    Error e(Kind::invalidScreenshotPath, "Scenario " + id + " has an unsafe screenshot path: " + path + ".");
    e.id = id;
    e.path = path;
    return e;
}
CorpusError CorpusError::screenshotRequired(const std::string& id) {
    Error e(Kind::screenshotRequired, "Scenario " + id + " enables screenshot OCR but has no saved screenshot.");
    e.id = id;
    return e;
}
CorpusError CorpusError::missingScreenshot(const std::string& id, const std::string& path) {
    Error e(Kind::missingScreenshot, "Scenario " + id + " is missing screenshot asset " + path + ".");
    e.id = id;
    e.path = path;
    return e;
}
CorpusError CorpusError::ocrReturnedNoText(const std::string& id) {
    Error e(Kind::ocrReturnedNoText,
            "Scenario " + id + " enables screenshot OCR but the saved image produced no text.");
    e.id = id;
    return e;
}
CorpusError CorpusError::invalidSelection(const std::string& id) {
    Error e(Kind::invalidSelection, "Scenario " + id + " has an invalid selected range.");
    e.id = id;
    return e;
}
CorpusError CorpusError::invalidClipboard(const std::string& id) {
    Error e(Kind::invalidClipboard, "Scenario " + id + " has clipboard data inconsistent with its relevance label.");
    e.id = id;
    return e;
}
CorpusError CorpusError::incompleteCoverage(const std::string& reason) {
    Error e(Kind::incompleteCoverage, "Incomplete competitive coverage: " + reason + ".");
    e.reason = reason;
    return e;
}
CorpusError CorpusError::emptyCorpus() {
    return CorpusError(Kind::emptyCorpus, "The competitive corpus has no scenarios.");
}

// ---------------------------------------------------------------- decoding

namespace {

// The match is exact, letter case included. The names gathered along the way matter only when
// nothing matches: the failure then lists the accepted values in the array's order.
template <class Enum, std::size_t N>
Enum enumValue(const JsonReader& value, const std::array<Enum, N>& all) {
    const std::string text = value.asString();
    std::string names;
    for (Enum candidate : all) {
        if (rawValue(candidate) == text) return candidate;
        names += (names.empty() ? "" : ", ") + std::string(rawValue(candidate));
    }
    value.fail("must be one of " + names);
}

// The same context fields as the evaluation corpus, under snake_case keys.
CaseContext decodeContext(const JsonReader& value) {
    const competitivejson::Object o(value);
    return readCaseContext([&](const std::string& field) { return o.optional(field); });
}

// A source left out or null counts as on, so an empty object enables all seven. That includes
// screenshotOcr, and checkScenario then demands a screenshotAsset; a scenario without a screenshot
// must therefore switch it off explicitly.
CompetitiveContextSources decodeSources(const JsonReader& value) {
    const competitivejson::Object o(value);
    const auto on = [&](std::string_view field) {
        auto v = o.optional(field);
        return v ? v->asBool() : true;
    };
    CompetitiveContextSources s;
    s.screenshotOcr = on("screenshotOcr");
    s.clipboard = on("clipboard");
    s.personalization = on("personalization");
    s.writingHistory = on("writingHistory");
    s.appMetadata = on("appMetadata");
    s.afterCursor = on("afterCursor");
    s.customInstructions = on("customInstructions");
    return s;
}

// Only presence and type are checked here; rules between fields wait for checkScenario. A required
// field must be written even when it has nothing to say: a scenario expecting silence still needs
// an empty gold string, and one without alternates an empty array.
CompetitiveScenario decodeScenario(const JsonReader& value) {
    const competitivejson::Object o(value);
    CompetitiveScenario s;
    s.id = o.string("id");
    s.clusterId = o.string("clusterId");
    s.kind = enumValue(o.required("kind"), allCompetitiveScenarioKinds);
    s.interaction = enumValue(o.required("interaction"), allCompetitiveInteractions);
    s.domain = o.string("domain");
    s.appFamily = o.string("appFamily");
    s.language = o.string("language");
    s.prefix = o.string("prefix");
    s.gold = o.string("gold");
    s.alternates = o.strings("alternates");
    s.textAfterCursor = o.string("textAfterCursor");
    s.expectNone = o.boolean("expectNone");
    s.context = decodeContext(o.required("context"));
    if (auto range = o.optional("selectedRange")) {
        const competitivejson::Object r(*range);
        s.selectedRange = CompetitiveSelectedRange{r.integer("location"), r.integer("length")};
    }
    // stringMap insists on its field, so it is called only once the field is known to be there;
    // otherwise the member keeps its default.
    if (o.optional("fieldProperties")) s.fieldProperties = o.stringMap("fieldProperties");
    s.appInstructions = o.optionalString("appInstructions");
    s.screenshotAsset = o.optionalString("screenshotAsset");
    s.clipboardRelevance = enumValue(o.required("clipboardRelevance"), allClipboardRelevances);
    s.sources = decodeSources(o.required("sources"));
    s.tags = o.strings("tags");
    return s;
}

// The rules every screenshot path must meet before any file is touched.
bool lexicallySafe(const std::string& asset, const fs::path& root) {
    if (asset.empty() || asset.front() == '/') return false;
    // Splits at each slash and refuses a component that is exactly "..": "a/../b.png" fails while
    // "a/..b.png" passes. After the last slash, end is the text's size and start steps beyond it,
    // which ends the loop.
    std::size_t start = 0;
    while (start <= asset.size()) {
        const std::size_t end = std::min(asset.find('/', start), asset.size());
        if (asset.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    // The closing slash keeps a sibling with a longer name out: with the root /data/corpus, a path
    // under /data/corpus2 must not pass as a prefix match.
    std::string rootText = root.string();
    if (rootText.empty() || rootText.back() != '/') rootText += '/';
    return (root / asset).lexically_normal().string().starts_with(rootText);
}

// A comparison of text, so both paths must be resolved beforehand. The folder itself does not
// count as lying inside, because its own text lacks the closing slash.
bool lies(const fs::path& inside, const fs::path& folder) {
    std::string folderText = folder.string();
    if (folderText.empty() || folderText.back() != '/') folderText += '/';
    return inside.string().starts_with(folderText);
}

// Gold and silence exclude each other and one of them must hold. Gold is tested untrimmed, whereas
// the clipboard below is trimmed first.
void checkScenario(const CompetitiveScenario& s) {
    if (s.expectNone && !s.gold.empty()) throw CorpusError::invalidNegative(s.id);
    if (!s.expectNone && s.gold.empty()) throw CorpusError::missingGold(s.id);
    if (s.selectedRange) {
        const bool hasSelection = s.context.selectedText && !s.context.selectedText->empty();
        const auto& r = *s.selectedRange;
        // A range and the selected text must agree on whether anything is selected: length 5
        // without text is refused, and so is length 0 with text. Location 0 with length 0 and no
        // text passes as a bare cursor. The length is not measured against the text.
        if (r.location < 0 || r.length < 0 || (r.length > 0 && !hasSelection) || (r.length == 0 && hasSelection)) {
            throw CorpusError::invalidSelection(s.id);
        }
    }
    if (s.sources.screenshotOcr && !s.screenshotAsset) throw CorpusError::screenshotRequired(s.id);
    const bool hasClipboard = !Unicode::trimmed(s.context.clipboard.value_or("")).empty();
    // Refuses both mismatches in one comparison: the label absent with clipboard text (true ==
    // true), and another label with none (false == false). A clipboard of white space alone counts
    // as none.
    if ((s.clipboardRelevance == ClipboardRelevance::absent) == hasClipboard) throw CorpusError::invalidClipboard(s.id);
}

}  // namespace

std::optional<fs::path> CompetitiveCorpus::screenshotLocation(const std::string& asset) const {
    if (!lexicallySafe(asset, rootDirectory)) return std::nullopt;
    // A symbolic link inside the folder may point anywhere: compare where the
    // path really leads, not only how it is spelt.
    std::error_code error;
    // The root is resolved as well, since it may itself be reached through a link; comparing a
    // resolved target with an unresolved root would refuse valid screenshots.
    const fs::path realRoot = fs::weakly_canonical(rootDirectory, error);
    if (error) return std::nullopt;
    // weakly_canonical accepts a path whose last parts do not exist, so an absent file still gets
    // a location here and load can report it as missing rather than as an invalid path.
    const fs::path target = fs::weakly_canonical(rootDirectory / asset, error);
    if (error || !lies(target, realRoot)) return std::nullopt;
    return target;
}

CompetitiveCorpus CompetitiveCorpus::load(const std::string& path, bool requireFullCoverage) {
    const fs::path file = fs::absolute(path).lexically_normal();
    const std::string bytes = readWholeFile(file.string(), "Competitive corpus");
    const std::string label = "Competitive corpus " + file.string();
    const nlohmann::json document = JsonReader::parse(bytes, label);
    const competitivejson::Object top{JsonReader(document, label)};
    const std::int64_t schema = top.integer("schemaVersion");
    const std::int64_t version = top.integer("version");
    std::vector<CompetitiveScenario> scenarios;
    for (const JsonReader& item : top.required("scenarios").asArray()) scenarios.push_back(decodeScenario(item));

    // Judged after decoding, so a file of another schema whose scenarios do not decode ends in a
    // decode failure, not in unsupportedSchema.
    if (schema != 1) throw CorpusError::unsupportedSchema(schema);
    if (scenarios.empty()) throw CorpusError::emptyCorpus();

    CompetitiveCorpus corpus;
    corpus.path = file.string();
    corpus.version = version;
    corpus.rootDirectory = file.parent_path().lexically_normal();
    // The hash starts from the file's exact bytes, so even a change of white space gives the
    // corpus a new identity.
    std::string hashInput = bytes;
    std::set<std::string> seen;
    for (const CompetitiveScenario& s : scenarios) {
        if (!seen.insert(s.id).second) throw CorpusError::duplicateID(s.id);
        checkScenario(s);
        // What counts is that a screenshot is named, not that OCR is on: a named screenshot must
        // exist and enters the hash even when its source is switched off.
        if (!s.screenshotAsset) continue;
        const std::string& asset = *s.screenshotAsset;
        const auto location = corpus.screenshotLocation(asset);
        if (!location) throw CorpusError::invalidScreenshotPath(s.id, asset);
        std::error_code error;
        // With an error code, exists returns false instead of throwing, so a location that cannot
        // be examined is reported as missing too.
        if (!fs::exists(*location, error)) throw CorpusError::missingScreenshot(s.id, asset);
        // The path goes in as written, not as resolved, so moving the whole folder keeps the hash.
        // Assets follow scenario order, and one shared by two scenarios is added twice; changing
        // either habit would change the hash of existing corpora.
        hashInput += "\nasset:" + asset + "\n";
        hashInput += readWholeFile(location->string(), "Competitive screenshot");
    }
    corpus.sha256 = sha256Hex(hashInput);
    corpus.scenarios = std::move(scenarios);
    // Comes last because coverage reads the scenarios just moved into the corpus.
    if (requireFullCoverage) corpus.validateCoverage();
    return corpus;
}

// Recognised text replaces the scenario's own screenText where OCR is on and a screenshot is
// named; other scenarios keep theirs. The first failure throws, so no partial list is returned.
std::vector<EvalCase> CompetitiveCorpus::materializeCases(const Recognizer& ocr) const {
    std::vector<EvalCase> cases;
    cases.reserve(scenarios.size());
    for (const CompetitiveScenario& s : scenarios) {
        if (!s.sources.screenshotOcr || !s.screenshotAsset) {
            cases.push_back(s.evalCase(s.context.screenText));
            continue;
        }
        // Resolved anew instead of remembered from load, as links on disk may have changed in
        // between.
        const auto location = screenshotLocation(*s.screenshotAsset);
        if (!location) throw CorpusError::invalidScreenshotPath(s.id, *s.screenshotAsset);
        const std::optional<std::string> text = ocr(*location);
        // Trimming serves only this test; the case receives the recogniser's text untouched.
        if (!text || Unicode::trimmed(*text).empty()) throw CorpusError::ocrReturnedNoText(s.id);
        cases.push_back(s.evalCase(text));
    }
    return cases;
}

// Does not touch the screenshots: a scenario with OCR on gets whatever screenText the file holds,
// possibly none.
std::vector<EvalCase> CompetitiveCorpus::casesWithoutOCR() const {
    std::vector<EvalCase> cases;
    cases.reserve(scenarios.size());
    for (const CompetitiveScenario& s : scenarios) cases.push_back(s.evalCase(s.context.screenText));
    return cases;
}

}  // namespace murvel

/*
 * Stores the frozen competitor results and decides whether they may be compared. Reading and
 * writing check only the form of the file; validate judges the content, since that takes the
 * corpus and the audit as well. It stops at the first violation and throws an error built by one
 * of the factories, which keeps the ids or field names beside the message so that a caller need
 * not parse the text.
 */
#include "EvalKit/Competitive/CompetitiveSnapshot.hpp"

#include "EvalKit/Competitive/CompetitiveJson.hpp"
#include "EvalKit/FileIO.hpp"
#include "MurvelBase/Unicode.hpp"

#include <map>
#include <set>

namespace murvel {

using SnapshotError = CompetitiveSnapshot::Error;

namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Shortens a hash for the message only; the error's own fields keep both hashes in full.
std::string shortHash(const std::string& hash) {
    return std::string(Unicode::prefix(hash, 12)) + "\u2026";
}

}  // namespace

// ------------------------------------------------------------------ errors

SnapshotError SnapshotError::unsupportedSchema(std::int64_t schema) {
    Error e(Kind::unsupportedSchema, "Unsupported competitive snapshot schema " + std::to_string(schema) +
                                         "; re-record with the current harness.");
    e.schema = schema;
    return e;
}
// The corpus hash goes first and the snapshot's second. Both are strings, so swapped arguments
// would compile and merely reverse the message.
SnapshotError SnapshotError::corpusMismatch(const std::string& expected, const std::string& actual) {
    Error e(Kind::corpusMismatch,
            "Competitive snapshot corpus mismatch (" + shortHash(expected) + " vs " + shortHash(actual) + ").");
    e.first = expected;
    e.second = actual;
    return e;
}
SnapshotError SnapshotError::duplicateID(const std::string& id) {
    Error e(Kind::duplicateID, "Duplicate frozen result for scenario " + id + ".");
    e.first = id;
    return e;
}
SnapshotError SnapshotError::duplicateSession(const std::string& id) {
    Error e(Kind::duplicateSession, "Duplicate capture session " + id + ".");
    e.first = id;
    return e;
}
SnapshotError SnapshotError::missingCase(const std::string& id) {
    Error e(Kind::missingCase, "Frozen snapshot is missing scenario " + id + ".");
    e.first = id;
    return e;
}
SnapshotError SnapshotError::unknownCase(const std::string& id) {
    Error e(Kind::unknownCase, "Frozen snapshot contains unknown scenario " + id + ".");
    e.first = id;
    return e;
}
// For errors that name two things, the scenario goes into first and the session or source into
// second.
SnapshotError SnapshotError::unknownSession(const std::string& scenario, const std::string& session) {
    Error e(Kind::unknownSession,
            "Frozen result " + scenario + " names capture session " + session + ", which is not recorded.");
    e.first = scenario;
    e.second = session;
    return e;
}
SnapshotError SnapshotError::unverifiedCase(const std::string& id) {
    Error e(Kind::unverifiedCase, "Frozen result " + id + " was not manually verified.");
    e.first = id;
    return e;
}
SnapshotError SnapshotError::invalidInteraction(const std::string& id) {
    Error e(Kind::invalidInteraction, "Frozen interaction result is invalid for scenario " + id + ".");
    e.first = id;
    return e;
}
SnapshotError SnapshotError::productChanged(const std::string& session, const std::vector<std::string>& fields) {
    Error e(Kind::productChanged, "Capture session " + session + " ran a different Brindlet than the audit (" +
                                      joined(fields) + "). Re-audit or re-record.");
    e.first = session;
    e.fields = fields;
    return e;
}
SnapshotError SnapshotError::offPower(const std::string& session) {
    Error e(Kind::offPower, "Capture session " + session + " ran off AC power or in Low Power Mode.");
    e.first = session;
    return e;
}
SnapshotError SnapshotError::configurationChanged(const std::string& scenario, const std::vector<std::string>& fields) {
    Error e(Kind::configurationChanged, "Scenario " + scenario +
                                            " was recorded under a configuration that differs from the audit in " +
                                            joined(fields) + ", which its ablation does not explain.");
    e.first = scenario;
    e.fields = fields;
    return e;
}
SnapshotError SnapshotError::mislabelledSource(const std::string& scenario, const std::string& source) {
    Error e(Kind::mislabelledSource,
            "Scenario " + scenario + " labels \u201c" + source + "\u201d in a way its capture session contradicts.");
    e.first = scenario;
    e.second = source;
    return e;
}
SnapshotError SnapshotError::uncontrollableAblation(const std::string& scenario, const std::string& source) {
    Error e(Kind::uncontrollableAblation, "Scenario " + scenario + " ablates \u201c" + source +
                                              "\u201d, which the harness cannot withhold from Brindlet.");
    e.first = scenario;
    e.second = source;
    return e;
}

// ------------------------------------------------------------ file format

namespace {

// A missing number stays empty instead of becoming 0, because 0 is a latency that validation
// accepts.
std::optional<double> optionalNumber(const competitivejson::Object& o, std::string_view field) {
    if (auto v = o.optional(field)) return v->asDouble();
    return std::nullopt;
}

// Fields are requested in camelCase while encodeCase writes snake_case, so reading a written file
// back depends on the name lookup in competitivejson::Object. A new or renamed field has to be
// changed in both functions.
FrozenCompetitiveCase decodeCase(const JsonReader& value) {
    const competitivejson::Object o(value);
    FrozenCompetitiveCase c;
    c.id = o.string("id");
    c.sessionId = o.string("sessionId");
    c.suggestion = o.string("suggestion");
    c.timeToFirstGhostMs = optionalNumber(o, "timeToFirstGhostMs");
    c.timeToStableMs = optionalNumber(o, "timeToStableMs");
    c.fullAcceptedText = o.optionalString("fullAcceptedText");
    c.partialAcceptChunks = o.strings("partialAcceptChunks");
    c.resuggestion = o.optionalString("resuggestion");
    c.manuallyVerified = o.boolean("manuallyVerified");
    c.note = o.optionalString("note");
    return c;
}

// An empty optional is left out rather than written as null, so it is again absent when read. The
// chunk list is written even when it is empty.
JsonValue encodeCase(const FrozenCompetitiveCase& c) {
    JsonValue o = JsonValue::object();
    o.set("id", JsonValue::string(c.id));
    o.set("session_id", JsonValue::string(c.sessionId));
    o.set("suggestion", JsonValue::string(c.suggestion));
    if (c.timeToFirstGhostMs) o.set("time_to_first_ghost_ms", JsonValue::float64(*c.timeToFirstGhostMs));
    if (c.timeToStableMs) o.set("time_to_stable_ms", JsonValue::float64(*c.timeToStableMs));
    if (c.fullAcceptedText) o.set("full_accepted_text", JsonValue::string(*c.fullAcceptedText));
    JsonValue chunks = JsonValue::array();
    for (const auto& chunk : c.partialAcceptChunks) chunks.push(JsonValue::string(chunk));
    o.set("partial_accept_chunks", std::move(chunks));
    if (c.resuggestion) o.set("resuggestion", JsonValue::string(*c.resuggestion));
    o.set("manually_verified", JsonValue::boolean(c.manuallyVerified));
    if (c.note) o.set("note", JsonValue::string(*c.note));
    return o;
}

}  // namespace

// The version is probed before any other field is read, so a file of another schema is reported as
// such and not as a missing or malformed field. Duplicates and unknown ids pass here; validate
// finds them.
CompetitiveSnapshot CompetitiveSnapshot::decode(std::string_view bytes, const std::string& label) {
    const nlohmann::json document = JsonReader::parse(bytes, label);
    const std::int64_t version = competitivejson::probeSchemaVersion(document, label);
    if (version != schema) throw Error::unsupportedSchema(version);
    const competitivejson::Object o{JsonReader(document, label)};
    CompetitiveSnapshot snapshot;
    snapshot.schemaVersion = version;
    snapshot.recordedAt = o.date("recordedAt");
    snapshot.corpusSha256 = o.string("corpusSha256");
    for (const JsonReader& item : o.required("sessions").asArray()) {
        snapshot.sessions.push_back(competitivejson::decodeSession(item));
    }
    for (const JsonReader& item : o.required("cases").asArray()) snapshot.cases.push_back(decodeCase(item));
    return snapshot;
}

CompetitiveSnapshot CompetitiveSnapshot::load(const std::string& path) {
    return decode(readWholeFile(path, "Competitive snapshot"), "Competitive snapshot " + path);
}

std::string CompetitiveSnapshot::encoded() const {
    JsonValue sessionList = JsonValue::array();
    for (const auto& session : sessions) sessionList.push(competitivejson::encode(session));
    JsonValue caseList = JsonValue::array();
    for (const auto& c : cases) caseList.push(encodeCase(c));
    JsonValue o = JsonValue::object();
    o.set("schema_version", JsonValue::integer(schemaVersion));
    o.set("recorded_at", JsonValue::string(isoDate(recordedAt)));
    o.set("corpus_sha256", JsonValue::string(corpusSha256));
    o.set("sessions", std::move(sessionList));
    o.set("cases", std::move(caseList));
    return o.pretty();
}

// The text is complete before the writer is called, so a failure while encoding leaves an existing
// file untouched.
void CompetitiveSnapshot::write(const std::string& path) const {
    writeWholeFileAtomically(path, encoded(), "Competitive snapshot");
}

// --------------------------------------------------------------- validation

namespace {

// Judges one result by itself: first its times, then the evidence that the scenario's kind of
// interaction calls for.
bool validInteraction(const FrozenCompetitiveCase& c, const CompetitiveScenario& scenario) {
    for (const auto& latency : {c.timeToFirstGhostMs, c.timeToStableMs}) {
        // Written as a negated comparison so that NaN is refused along with negative times; a
        // plain "less than 0" test would let NaN through.
        if (latency && !(*latency >= 0)) return false;
    }
    // Text cannot settle before it appears: a first ghost at 200 and a stable time of 150 are
    // refused, while equal times pass.
    if (c.timeToFirstGhostMs && c.timeToStableMs && *c.timeToFirstGhostMs > *c.timeToStableMs) return false;
    // Without a suggestion there is nothing to accept, so no chunks or re-suggestion are demanded.
    // The time checks above still apply.
    if (c.suggestion.empty()) return true;
    switch (scenario.interaction) {
        case CompetitiveInteraction::resuggestAfterAccept:
            // A re-suggestion recorded as an empty string is enough; only an absent one fails.
            return c.resuggestion.has_value();
        case CompetitiveInteraction::partialAccept: {
            std::string whole;
            for (const auto& chunk : c.partialAcceptChunks) whole += chunk;
            // The chunks must rebuild the suggestion exactly, spaces included: "see you" and "
            // soon" match "see you soon", but "see you" and "soon" do not. An empty chunk list
            // fails too, as the suggestion is not empty here.
            return whole == c.suggestion;
        }
        default:
            return true;
    }
}

// Works in two steps. The scenario's source labels must first agree with what the capture session
// had switched on; then the session's configuration must equal the audit's, apart from settings
// that an ablation withholds. Without the second step, results from differently configured runs
// could be mixed in one comparison.
void check(const CompetitiveScenario& scenario, const CompetitiveConfig& recorded, const CompetitiveConfig& frozen) {
    // uses is what the scenario allows and had is what the session had on. harnessCanWithhold
    // marks a source that may stay on in the session although the scenario excludes it.
    struct Row {
        const char* label;
        bool uses;
        bool had;
        bool harnessCanWithhold;
    };
    const CompetitiveContextSources& s = scenario.sources;
    // The order of the rows decides which conflict is reported first. App context and the text
    // after the caret count as present in every session, so using them never conflicts.
    const Row rows[] = {
        {"ocr", s.screenshotOcr, recorded.screenshotContext, false},
        {"clipboard", s.clipboard, recorded.clipboardContext, true},
        {"personalization", s.personalization, recorded.personalization, false},
        {"writing-history", s.writingHistory, recorded.typingHistory, false},
        {"app-context", s.appMetadata, true, false},
        {"after-cursor", s.afterCursor, true, true},
        {"instructions", s.customInstructions, recorded.hasInstructions(), false},
    };
    for (const Row& row : rows) {
        if (row.uses && !row.had) throw SnapshotError::mislabelledSource(scenario.id, row.label);
        // With the clipboard on in the session but off in the scenario, the row passes, because
        // the harness can withhold it; the same combination for "ocr" is an error.
        if (row.had && !row.uses && !row.harnessCanWithhold) {
            // Since this source counts as present and cannot be withheld, any scenario that
            // switches it off ends here. It gets its own error because no other session setting
            // would resolve it.
            if (std::string_view(row.label) == "app-context") {
                throw SnapshotError::uncontrollableAblation(scenario.id, row.label);
            }
            throw SnapshotError::mislabelledSource(scenario.id, row.label);
        }
    }
    // Starts from the audit and takes over the recorded value only for what an ablation withholds.
    // If the audit has screenshots on and an "ocr" ablation was recorded with them off, the
    // expected value becomes off and no difference remains. Other scenario kinds get no allowance.
    CompetitiveConfig expected = frozen;
    if (scenario.kind == CompetitiveScenarioKind::contextAblation) {
        if (!s.screenshotOcr) expected.screenshotContext = recorded.screenshotContext;
        if (!s.clipboard) expected.clipboardContext = recorded.clipboardContext;
        // Persona and per-application instructions move together because one source switch covers
        // both. Personalization and typing history have no such branch, so withholding them does
        // not excuse a departure from the audit.
        if (!s.customInstructions) {
            expected.persona = recorded.persona;
            expected.appInstructions = recorded.appInstructions;
        }
    }
    const auto fields = recorded.differences(expected);
    if (!fields.empty()) throw SnapshotError::configurationChanged(scenario.id, fields);
}

}  // namespace

// Goes from the whole to the parts: schema and corpus, then sessions, then cases, then
// completeness. The order matters, because each case is checked against its session and scenario,
// and those would mean little for a different corpus.
void CompetitiveSnapshot::validate(const CompetitiveCorpus& corpus, const CompetitiveAudit& audit) const {
    if (schemaVersion != schema) throw Error::unsupportedSchema(schemaVersion);
    if (corpusSha256 != corpus.sha256) throw Error::corpusMismatch(corpus.sha256, corpusSha256);

    std::map<std::string, const CompetitiveCaptureSession*> sessionsByID;
    for (const auto& session : sessions) {
        if (sessionsByID.count(session.id)) throw Error::duplicateSession(session.id);
        // Applies to every session, even one that no case refers to, so a leftover session from
        // another product build makes the whole snapshot fail.
        if (const auto fields = session.product.differences(audit.product); !fields.empty()) {
            throw Error::productChanged(session.id, fields);
        }
        // The power source is compared as exact text, so an empty or differently spelled value is
        // refused as well.
        if (session.host.powerSource != "AC Power" || session.host.lowPowerMode) throw Error::offPower(session.id);
        sessionsByID.emplace(session.id, &session);
    }

    std::map<std::string, const CompetitiveScenario*> scenariosByID;
    for (const auto& scenario : corpus.scenarios) scenariosByID.emplace(scenario.id, &scenario);
    std::set<std::string> seen;
    for (const auto& c : cases) {
        // One set serves two purposes: it exposes a repeated id here and shows at the end which
        // scenarios have no result.
        if (!seen.insert(c.id).second) throw Error::duplicateID(c.id);
        const auto scenario = scenariosByID.find(c.id);
        if (scenario == scenariosByID.end()) throw Error::unknownCase(c.id);
        if (!c.manuallyVerified) throw Error::unverifiedCase(c.id);
        if (!validInteraction(c, *scenario->second)) throw Error::invalidInteraction(c.id);
        const auto session = sessionsByID.find(c.sessionId);
        if (session == sessionsByID.end()) throw Error::unknownSession(c.id, c.sessionId);
        // Comes last because it needs both the scenario and the session to have been found.
        check(*scenario->second, session->second->config, audit.config);
    }
    // In corpus order, so the same files always name the same scenario.
    for (const auto& scenario : corpus.scenarios) {
        // Unknown ids were refused above, so passing this loop means that the snapshot and the
        // corpus hold the same set of ids.
        if (!seen.count(scenario.id)) throw Error::missingCase(scenario.id);
    }
}

}  // namespace murvel

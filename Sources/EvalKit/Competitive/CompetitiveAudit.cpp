/*
 * Decodes, checks and re-encodes the record of how the competing product was set up when it was
 * recorded. Loading probes the schema version, decodes the product, config, provenance and host
 * through the shared JSON helpers, and ends in validate, which throws a typed refusal at the first
 * rule the audit breaks. The decoders and encoders for product, config, host and session are free
 * functions, so other records can reuse them. The differences methods name the fields in which two
 * products or configs disagree.
 */
#include "EvalKit/Competitive/CompetitiveAudit.hpp"

#include "EvalKit/Competitive/CompetitiveJson.hpp"
#include "EvalKit/RunArtifact.hpp"
#include "MurvelCore/CompletionLength.hpp"
#include "MurvelBase/Unicode.hpp"

namespace murvel {

using AuditError = CompetitiveAudit::Error;

// validate looks these names up as provenance keys, which load takes from the file verbatim, so
// they must keep this snake_case spelling. The array size is written out: with one initialiser
// fewer, the last name would be empty and validate would demand a provenance entry for it.
const std::array<std::string_view, 9> CompetitiveAudit::configFields{"tier",
                                                                     "completion_length",
                                                                     "persona",
                                                                     "app_instructions",
                                                                     "screenshot_context",
                                                                     "clipboard_context",
                                                                     "midline_completions",
                                                                     "personalization",
                                                                     "typing_history"};

// Each factory sets the kind, the message and the offending value, because Error equality compares
// kind, payload and schema but not the message. This is the one refusal that carries a number, so
// it fills schema and leaves payload empty.
AuditError AuditError::unsupportedSchema(std::int64_t schema) {
    Error e(Kind::unsupportedSchema,
            "Unsupported competitive audit schema " + std::to_string(schema) + "; re-run the harness's `audit`.");
    e.schema = schema;
    return e;
}
AuditError AuditError::notBrindlet(const std::string& name) {
    Error e(Kind::notBrindlet, "The audit describes " + name + ", not Brindlet.");
    e.payload = name;
    return e;
}
AuditError AuditError::invalidHash(const std::string& which) {
    Error e(Kind::invalidHash, "The audit's " + which + " is not a SHA-256.");
    e.payload = which;
    return e;
}
AuditError AuditError::unknownCompletionLength(const std::string& value) {
    Error e(Kind::unknownCompletionLength,
            "The audit's completion length \u201c" + value + "\u201d has no Murvel equivalent.");
    e.payload = value;
    return e;
}
AuditError AuditError::missingProvenance(const std::string& setting) {
    Error e(Kind::missingProvenance, "The audit does not say where \u201c" + setting + "\u201d came from.");
    e.payload = setting;
    return e;
}
// The argument must read on from "was taken", as "on Battery Power" or "in Low Power Mode" do.
AuditError AuditError::recordedOffPower(const std::string& how) {
    Error e(Kind::recordedOffPower, "The audit was taken " + how + "; Brindlet behaves differently off AC power.");
    e.payload = how;
    return e;
}

// Covers every field of the struct, so the list is empty exactly when the two compare equal. The
// defaulted equality picks up a new field by itself; this list needs a line added for it.
std::vector<std::string> CompetitiveProductIdentity::differences(const CompetitiveProductIdentity& other) const {
    std::vector<std::string> names;
    if (name != other.name) names.emplace_back("name");
    if (version != other.version) names.emplace_back("version");
    if (build != other.build) names.emplace_back("build");
    if (executableSha256 != other.executableSha256) names.emplace_back("executable");
    if (modelId != other.modelId) names.emplace_back("model");
    if (modelSha256 != other.modelSha256) names.emplace_back("model weights");
    return names;
}

bool CompetitiveConfig::hasInstructions() const {
    if (!persona.empty()) return true;
    for (const auto& [app, text] : appInstructions) {
        // An application listed with an empty text gives no instruction, so a map holding only
        // such entries still counts as none.
        if (!text.empty()) return true;
    }
    return false;
}

CompetitiveContextSources CompetitiveConfig::offeredSources() const {
    // The values are passed by position, so their order must follow what CompetitiveContextSources
    // expects. The two fixed true values stand for sources that no config switch turns off, and
    // midlineCompletions is left out because it is no source.
    return CompetitiveContextSources{screenshotContext, clipboardContext, personalization, typingHistory, true, true,
                                     hasInstructions()};
}

// Uses the same spelling and order as configFields and the encoded keys, so a reported name can be
// found directly in the JSON.
std::vector<std::string> CompetitiveConfig::differences(const CompetitiveConfig& other) const {
    std::vector<std::string> names;
    if (tier != other.tier) names.emplace_back("tier");
    if (completionLength != other.completionLength) names.emplace_back("completion_length");
    if (persona != other.persona) names.emplace_back("persona");
    if (appInstructions != other.appInstructions) names.emplace_back("app_instructions");
    if (screenshotContext != other.screenshotContext) names.emplace_back("screenshot_context");
    if (clipboardContext != other.clipboardContext) names.emplace_back("clipboard_context");
    if (midlineCompletions != other.midlineCompletions) names.emplace_back("midline_completions");
    if (personalization != other.personalization) names.emplace_back("personalization");
    if (typingHistory != other.typingHistory) names.emplace_back("typing_history");
    return names;
}

std::string_view rawValue(CompetitiveProvenance provenance) {
    switch (provenance) {
        case CompetitiveProvenance::preferences:
            return "preferences";
        case CompetitiveProvenance::settingsWindow:
            return "settings-window";
        case CompetitiveProvenance::operatorDeclared:
            return "operator";
    }
    // Reached only when the value is none of the enumerators; leaving default out of the switch
    // lets the compiler warn about an unhandled one.
    return "preferences";
}

// Searches through rawValue so that the spellings live in one place. The match is exact:
// "settings-window" is found, "settingsWindow" is not.
std::optional<CompetitiveProvenance> competitiveProvenanceNamed(std::string_view raw) {
    for (CompetitiveProvenance p : allCompetitiveProvenances) {
        if (rawValue(p) == raw) return p;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- JSON forms

namespace competitivejson {

CompetitiveProductIdentity decodeProduct(const JsonReader& value) {
    const Object o(value);
    // Filled by position, and all six members are strings, so two swapped reads would compile and
    // silently exchange values. Keep the order of the struct.
    return CompetitiveProductIdentity{o.string("name"),    o.string("version"),
                                      o.string("build"),   o.string("executableSha256"),
                                      o.string("modelId"), o.string("modelSha256")};
}

CompetitiveConfig decodeConfig(const JsonReader& value) {
    const Object o(value);
    CompetitiveConfig c;
    c.tier = o.string("tier");
    c.completionLength = o.string("completionLength");
    c.persona = o.string("persona");
    c.appInstructions = o.stringMap("appInstructions");
    c.screenshotContext = o.boolean("screenshotContext");
    c.clipboardContext = o.boolean("clipboardContext");
    c.midlineCompletions = o.boolean("midlineCompletions");
    c.personalization = o.boolean("personalization");
    c.typingHistory = o.boolean("typingHistory");
    return c;
}

CompetitiveHost decodeHost(const JsonReader& value) {
    const Object o(value);
    // Also positional: the order here must follow the member order of CompetitiveHost.
    return CompetitiveHost{o.string("machine"), o.string("chip"),        o.integer("memoryGigabytes"),
                           o.string("os"),      o.string("powerSource"), o.boolean("lowPowerMode")};
}

CompetitiveCaptureSession decodeSession(const JsonReader& value) {
    const Object o(value);
    CompetitiveCaptureSession s;
    s.id = o.string("id");
    s.startedAt = o.date("startedAt");
    s.endedAt = o.date("endedAt");
    s.product = decodeProduct(o.required("product"));
    s.config = decodeConfig(o.required("config"));
    s.host = decodeHost(o.required("host"));
    return s;
}

// The encoders write snake_case keys while the decoders ask for the same fields in camelCase, so
// renaming a field means changing both sides.
JsonValue encode(const CompetitiveProductIdentity& p) {
    JsonValue o = JsonValue::object();
    o.set("name", JsonValue::string(p.name));
    o.set("version", JsonValue::string(p.version));
    o.set("build", JsonValue::string(p.build));
    o.set("executable_sha256", JsonValue::string(p.executableSha256));
    o.set("model_id", JsonValue::string(p.modelId));
    o.set("model_sha256", JsonValue::string(p.modelSha256));
    return o;
}

JsonValue encode(const CompetitiveConfig& c) {
    JsonValue instructions = JsonValue::object();
    // Application identifiers are data rather than field names, so they are written unchanged, in
    // the sorted order of the map.
    for (const auto& [app, text] : c.appInstructions) instructions.set(app, JsonValue::string(text));
    JsonValue o = JsonValue::object();
    o.set("tier", JsonValue::string(c.tier));
    o.set("completion_length", JsonValue::string(c.completionLength));
    o.set("persona", JsonValue::string(c.persona));
    o.set("app_instructions", std::move(instructions));
    o.set("screenshot_context", JsonValue::boolean(c.screenshotContext));
    o.set("clipboard_context", JsonValue::boolean(c.clipboardContext));
    o.set("midline_completions", JsonValue::boolean(c.midlineCompletions));
    o.set("personalization", JsonValue::boolean(c.personalization));
    o.set("typing_history", JsonValue::boolean(c.typingHistory));
    return o;
}

JsonValue encode(const CompetitiveHost& h) {
    JsonValue o = JsonValue::object();
    o.set("machine", JsonValue::string(h.machine));
    o.set("chip", JsonValue::string(h.chip));
    o.set("memory_gigabytes", JsonValue::integer(h.memoryGigabytes));
    o.set("os", JsonValue::string(h.os));
    o.set("power_source", JsonValue::string(h.powerSource));
    o.set("low_power_mode", JsonValue::boolean(h.lowPowerMode));
    return o;
}

// The nested records go through the overloads above, so a session carries its product, config and
// host in the same form as those records have on their own.
JsonValue encode(const CompetitiveCaptureSession& s) {
    JsonValue o = JsonValue::object();
    o.set("id", JsonValue::string(s.id));
    o.set("started_at", JsonValue::string(isoDate(s.startedAt)));
    o.set("ended_at", JsonValue::string(isoDate(s.endedAt)));
    o.set("product", encode(s.product));
    o.set("config", encode(s.config));
    o.set("host", encode(s.host));
    return o;
}

}  // namespace competitivejson

// ------------------------------------------------------------------- audit

CompetitiveAudit CompetitiveAudit::load(const std::string& path) {
    const std::string label = "Competitive audit " + path;
    const nlohmann::json document = competitivejson::parseFile(path, "Competitive audit");
    // The version is read before any other field, so a file with another layout is refused with
    // the advice to re-run the audit instead of failing on some missing or renamed member.
    const std::int64_t version = competitivejson::probeSchemaVersion(document, label);
    if (version != schema) throw Error::unsupportedSchema(version);

    const competitivejson::Object o{JsonReader(document, label)};
    CompetitiveAudit audit;
    audit.schemaVersion = version;
    audit.auditedAt = o.date("auditedAt");
    audit.product = competitivejson::decodeProduct(o.required("product"));
    audit.config = competitivejson::decodeConfig(o.required("config"));
    // Settings outside configFields are kept as well, since validate only asks that the known ones
    // be present.
    for (const auto& [setting, value] : o.required("provenance").asMembers()) {
        const auto provenance = competitiveProvenanceNamed(value.asString());
        // The optional is dereferenced on the next line, so this relies on fail leaving by
        // exception.
        if (!provenance) value.fail("must be \"preferences\", \"settings-window\" or \"operator\"");
        audit.provenance.emplace(setting, *provenance);
    }
    audit.host = competitivejson::decodeHost(o.required("host"));
    audit.evidence = o.strings("evidence");
    // Runs last because its rules span product, config, provenance and host, which must all be
    // filled in by now.
    audit.validate();
    return audit;
}

// The order of the checks decides which refusal is seen when several rules are broken: schema and
// product identity come first, the power state last.
void CompetitiveAudit::validate() const {
    // Repeated from load because an audit can also be built or changed in memory and validated
    // directly.
    if (schemaVersion != schema) throw Error::unsupportedSchema(schemaVersion);
    // Letter case is ignored, so "BRINDLET" passes, but surrounding spaces are not; the refusal
    // quotes the name as it was recorded.
    if (Unicode::lowercased(product.name) != "brindlet") throw Error::notBrindlet(product.name);
    if (!competitivejson::isSha256Text(product.executableSha256)) throw Error::invalidHash("executable hash");
    if (!competitivejson::isSha256Text(product.modelSha256)) throw Error::invalidHash("model hash");
    // Only a length that converts to one of Murvel's own is accepted, as otherwise there is no
    // setting to match it with.
    if (!completionLengthFromRawValue(config.completionLength)) {
        throw Error::unknownCompletionLength(config.completionLength);
    }
    for (std::string_view field : configFields) {
        if (!provenance.count(std::string(field))) throw Error::missingProvenance(std::string(field));
    }
    // The text must match exactly, so an empty or differently written source is refused too;
    // "Battery Power" yields "was taken on Battery Power".
    if (host.powerSource != "AC Power") throw Error::recordedOffPower("on " + host.powerSource);
    // Checked separately because the mode can be on while the machine runs on AC power.
    if (host.lowPowerMode) throw Error::recordedOffPower("in Low Power Mode");
}

}  // namespace murvel

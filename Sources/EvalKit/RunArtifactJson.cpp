// The run file's JSON form: every field written under its snake_case key and
// read back with errors that name the file and the field.

#include "EvalKit/RunArtifact.hpp"

#include "EvalKit/EvalError.hpp"
#include "EvalKit/FileIO.hpp"
#include "EvalKit/JsonReader.hpp"
#include "EvalKit/JsonWriter.hpp"

#include <cmath>
#include <limits>

namespace murvel {

// ---------------------------------------------------------------- encoding

namespace {

JsonValue str(const std::string& v) {
    return JsonValue::string(v);
}
// A value that is not finite ends up as null in the file. In the token lists null is read back as
// NaN, so an infinity does not keep its sign or kind across a round trip.
JsonValue num(double v) {
    return JsonValue::float64(v);
}
// Takes 64 bits so that the int counters widen without loss; readInt narrows them again with a
// range check.
JsonValue integer(std::int64_t v) {
    return JsonValue::integer(v);
}
JsonValue flag(bool v) {
    return JsonValue::boolean(v);
}

JsonValue percentilesJson(const Scoring::Percentiles& p) {
    JsonValue o = JsonValue::object();
    o.set("p50", num(p.p50));
    o.set("p95", num(p.p95));
    return o;
}

// Writes each column unconditionally, including the three length-scaled ones that readAggregate
// accepts as missing. A key changed here must be changed there too, since nothing else ties the
// two lists together.
JsonValue aggregateJson(const Scoring::Aggregate& a) {
    JsonValue o = JsonValue::object();
    o.set("n", integer(a.n));
    o.set("shown", integer(a.shown));
    o.set("negatives", integer(a.negatives));
    o.set("coverage", num(a.coverage));
    o.set("chars_saved_per_case", num(a.charsSavedPerCase));
    o.set("chars_saved_per_shown", num(a.charsSavedPerShown));
    o.set("chars_saved_total", integer(a.charsSavedTotal));
    o.set("distraction_rate", num(a.distractionRate));
    o.set("precision", num(a.precision));
    o.set("first_chunk_match_rate", num(a.firstChunkMatchRate));
    o.set("false_fire_rate", num(a.falseFireRate));
    o.set("mean_suggestion_chars", num(a.meanSuggestionChars));
    o.set("net_value_lambda2", num(a.netValueLambda2));
    o.set("net_value", num(a.netValue));
    o.set("wasted_chars_per_shown", num(a.wastedCharsPerShown));
    o.set("chars_saved_per_case_split_punctuation", num(a.charsSavedPerCaseSplitPunctuation));
    o.set("generation_errors", integer(a.generationErrors));
    o.set("prompt_latency_ms", percentilesJson(a.promptLatencyMs));
    o.set("generate_latency_ms", percentilesJson(a.generateLatencyMs));
    return o;
}

// The map keys become member names as they are. An empty breakdown is written as an empty object,
// because the reader requires the member itself.
JsonValue aggregateMapJson(const std::map<std::string, Scoring::Aggregate>& map) {
    JsonValue o = JsonValue::object();
    for (const auto& [key, a] : map) o.set(key, aggregateJson(a));
    return o;
}

JsonValue configJson(const GenerationConfig& c) {
    JsonValue o = JsonValue::object();
    o.set("max_tokens", integer(c.maxTokens));
    // Handed over as a 32-bit value. Widened to double first, 0.7f would become 0.699999988079071
    // and be stored with digits that carry no meaning.
    o.set("temperature", JsonValue::float32(c.temperature));
    o.set("top_p", JsonValue::float32(c.topP));
    // An optional value that is not finite has nothing to say; leave it out.
    if (c.repetitionPenalty && std::isfinite(*c.repetitionPenalty)) {
        o.set("repetition_penalty", JsonValue::float32(*c.repetitionPenalty));
    }
    // Seeds use the full unsigned 64-bit range, so values above 9223372036854775807 would not
    // survive the signed integer helper.
    if (c.seed) o.set("seed", JsonValue::unsignedInteger(*c.seed));
    JsonValue stops = JsonValue::array();
    for (const std::string& s : c.stopStrings) stops.push(str(s));
    o.set("stop_strings", std::move(stops));
    return o;
}

JsonValue doublesJson(const std::vector<double>& values) {
    JsonValue a = JsonValue::array();
    for (const double v : values) a.push(num(v));
    return a;
}

// The optional fields are left out when they have no value instead of being written as null. An
// absent error, for instance, stays distinct from an empty error text, and readCase restores both
// as they were.
JsonValue caseJson(const RecordedCase& c) {
    JsonValue o = JsonValue::object();
    o.set("id", str(c.id));
    o.set("document_id", str(c.documentId));
    o.set("domain", str(c.domain));
    // Enums are stored by name, so reordering the enumerators leaves existing files readable,
    // while renaming one does not. The same names are the keys of the caret-type and difficulty
    // breakdowns.
    o.set("caret_type", str(std::string(evaltext::caretTypeName(c.caretType))));
    o.set("difficulty", str(std::string(difficultyName(c.difficulty))));
    o.set("expect_none", flag(c.expectNone));
    o.set("prompt_sha256", str(c.promptSha256));
    o.set("prompt_chars", integer(c.promptChars));
    o.set("raw", str(c.raw));
    o.set("suggestion", str(c.suggestion));
    if (c.source) o.set("source", str(*c.source));
    o.set("shown", flag(c.shown));
    o.set("chars_saved", integer(c.charsSaved));
    o.set("taps", integer(c.taps));
    o.set("accepted_chars", integer(c.acceptedChars));
    o.set("suggestion_chars", integer(c.suggestionChars));
    o.set("harmful", flag(c.harmful));
    o.set("first_chunk_match", flag(c.firstChunkMatch));
    if (c.failure) o.set("failure", str(std::string(FailureTriage::kindName(*c.failure))));
    o.set("prompt_ms", num(c.promptMs));
    o.set("generate_ms", num(c.generateMs));
    o.set("tokens", integer(c.tokens));
    if (c.error) o.set("error", str(*c.error));
    // An empty list is still written, which keeps a case recorded with zero tokens apart from one
    // where no log probabilities were recorded.
    if (c.tokenLogprobs) o.set("token_logprobs", doublesJson(*c.tokenLogprobs));
    if (c.tokenMargins) o.set("token_margins", doublesJson(*c.tokenMargins));
    if (c.charsSavedSplitPunctuation) o.set("chars_saved_split_punctuation", integer(*c.charsSavedSplitPunctuation));
    return o;
}

// Aggregates and breakdowns are stored next to the cases they summarise. Loading recomputes just
// the length-scaled columns from the cases; the other columns are taken from the file as written.
JsonValue strategyJson(const StrategyResult& s) {
    JsonValue o = JsonValue::object();
    o.set("name", str(s.name));
    o.set("prompt_builder", str(s.promptBuilder));
    o.set("config", configJson(s.config));
    o.set("accept_mode", str(std::string(Scoring::acceptModeName(s.acceptMode))));
    o.set("execution", str(s.execution));
    o.set("aggregate", aggregateJson(s.aggregate));
    o.set("by_domain", aggregateMapJson(s.byDomain));
    o.set("by_caret_type", aggregateMapJson(s.byCaretType));
    o.set("by_difficulty", aggregateMapJson(s.byDifficulty));
    // Counts are keyed by failure kind name, and the reader checks each key against the known
    // kinds. Kinds missing from the map are simply not written.
    JsonValue failures = JsonValue::object();
    for (const auto& [key, count] : s.failures) failures.set(key, integer(count));
    o.set("failures", std::move(failures));
    JsonValue cases = JsonValue::array();
    for (const RecordedCase& c : s.cases) cases.push(caseJson(c));
    o.set("cases", std::move(cases));
    return o;
}

JsonValue comparisonJson(const PairedStats::Comparison& c) {
    JsonValue o = JsonValue::object();
    o.set("a", str(c.a));
    o.set("b", str(c.b));
    o.set("metric", str(c.metric));
    o.set("n", integer(c.n));
    o.set("n_discordant", integer(c.nDiscordant));
    o.set("wins", integer(c.wins));
    o.set("losses", integer(c.losses));
    o.set("ties", integer(c.ties));
    o.set("delta", num(c.delta));
    o.set("ci95_low", num(c.ci95Low));
    o.set("ci95_high", num(c.ci95High));
    o.set("p_permutation", num(c.pPermutation));
    o.set("p_sign", num(c.pSign));
    o.set("mde", num(c.mde));
    o.set("underpowered", flag(c.underpowered));
    o.set("clusters", integer(c.clusters));
    o.set("design_effect", num(c.designEffect));
    o.set("resamples", integer(c.resamples));
    // Unsigned for the same reason as the generation seed, so that the resampling seed comes back
    // bit for bit.
    o.set("seed", JsonValue::unsignedInteger(c.seed));
    return o;
}

// The three nested objects are built first and then moved into the outer one, so each must be
// complete before its set call.
JsonValue runJson(const RunMeta& r) {
    JsonValue host = JsonValue::object();
    host.set("memory_gigabytes", integer(r.host.memoryGigabytes));
    host.set("os", str(r.host.os));
    JsonValue model = JsonValue::object();
    model.set("id", str(r.model.id));
    model.set("display", str(r.model.display));
    // Left out when unknown, so that unknown is not read back as false.
    if (r.model.isBaseModel) model.set("is_base_model", flag(*r.model.isBaseModel));
    JsonValue corpus = JsonValue::object();
    corpus.set("path", str(r.corpus.path));
    corpus.set("sha256", str(r.corpus.sha256));
    corpus.set("version", integer(r.corpus.version));
    corpus.set("split", str(r.corpus.split));
    corpus.set("case_count", integer(r.corpus.caseCount));
    JsonValue o = JsonValue::object();
    o.set("id", str(r.id));
    // The start time is held in whole seconds, so the text form loses nothing and parses back to
    // the same instant.
    o.set("started_at", str(isoDate(r.startedAt)));
    o.set("git_sha", str(r.gitSha));
    o.set("git_dirty", flag(r.gitDirty));
    o.set("host", std::move(host));
    o.set("model", std::move(model));
    o.set("corpus", std::move(corpus));
    o.set("prompt_cache_reset_per_case", flag(r.promptCacheResetPerCase));
    return o;
}

// ---------------------------------------------------------------- decoding

int readInt(const JsonReader& value) {
    // Read at 64 bits first so that a large number is reported against its field instead of
    // wrapping: 3000000000 is refused, 2147483647 is the largest accepted.
    const std::int64_t v = value.asInt();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) value.fail("is out of range");
    return static_cast<int>(v);
}

int intField(const JsonReader& o, const std::string& key) {
    return readInt(o.required(key));
}
// Goes through requiredDoubleOrNaN rather than asDouble, because num may have written null for a
// value that was not finite. A missing key is a different matter from a null one.
double doubleField(const JsonReader& o, const std::string& key) {
    return requiredDoubleOrNaN(o, key);
}
std::string stringField(const JsonReader& o, const std::string& key) {
    return o.required(key).asString();
}
bool boolField(const JsonReader& o, const std::string& key) {
    return o.required(key).asBool();
}

// A value beyond the 32-bit range would become infinity; refuse it instead.
float float32(const JsonReader& value) {
    const double v = value.asDouble();
    // The comparison is made in double, before the cast. 1e39 is refused here, while values up to
    // about 3.4e38 pass and are rounded to the nearest float.
    if (std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
        value.fail("is out of range for a 32-bit number");
    }
    return static_cast<float>(v);
}

Scoring::Percentiles readPercentiles(const JsonReader& o) {
    o.requireObject();
    // The members are filled by position, so p50 has to come before p95 here.
    return {doubleField(o, "p50"), doubleField(o, "p95")};
}

// Columns are required unless a fallback is given below, so a file missing an ordinary column
// fails with that column's key instead of yielding a silent zero.
Scoring::Aggregate readAggregate(const JsonReader& o) {
    o.requireObject();
    Scoring::Aggregate a;
    a.n = intField(o, "n");
    a.shown = intField(o, "shown");
    a.negatives = intField(o, "negatives");
    a.coverage = doubleField(o, "coverage");
    a.charsSavedPerCase = doubleField(o, "chars_saved_per_case");
    a.charsSavedPerShown = doubleField(o, "chars_saved_per_shown");
    a.charsSavedTotal = intField(o, "chars_saved_total");
    a.distractionRate = doubleField(o, "distraction_rate");
    a.precision = doubleField(o, "precision");
    a.firstChunkMatchRate = doubleField(o, "first_chunk_match_rate");
    a.falseFireRate = doubleField(o, "false_fire_rate");
    a.meanSuggestionChars = doubleField(o, "mean_suggestion_chars");
    a.netValueLambda2 = doubleField(o, "net_value_lambda2");
    // Net value and wasted characters may be absent. The 0.0 is provisional when the file is read
    // through load, which recomputes both from the cases; it remains if the strategy has no cases
    // or if decode is called directly.
    a.netValue = o.optional("net_value") ? doubleField(o, "net_value") : 0.0;
    a.wastedCharsPerShown = o.optional("wasted_chars_per_shown") ? doubleField(o, "wasted_chars_per_shown") : 0.0;
    // Without this column, the plain saving per case is the closest figure, matching how a case
    // without a split-punctuation saving is counted. It relies on charsSavedPerCase having been
    // read above.
    a.charsSavedPerCaseSplitPunctuation = o.optional("chars_saved_per_case_split_punctuation")
                                              ? doubleField(o, "chars_saved_per_case_split_punctuation")
                                              : a.charsSavedPerCase;
    a.generationErrors = intField(o, "generation_errors");
    a.promptLatencyMs = readPercentiles(o.required("prompt_latency_ms"));
    a.generateLatencyMs = readPercentiles(o.required("generate_latency_ms"));
    return a;
}

std::map<std::string, Scoring::Aggregate> readAggregateMap(const JsonReader& o) {
    std::map<std::string, Scoring::Aggregate> out;
    for (const auto& [key, value] : o.asMembers()) out[key] = readAggregate(value);
    return out;
}

// Token limit, temperature and top-p are required. The optional settings keep the defaults of
// GenerationConfig when their keys are absent, as configJson leaves out an unset penalty or seed.
GenerationConfig readConfig(const JsonReader& o) {
    o.requireObject();
    GenerationConfig c;
    c.maxTokens = intField(o, "max_tokens");
    c.temperature = float32(o.required("temperature"));
    c.topP = float32(o.required("top_p"));
    if (auto v = o.optional("repetition_penalty")) c.repetitionPenalty = float32(*v);
    if (auto v = o.optional("seed")) c.seed = v->asUInt64();
    if (auto v = o.optional("stop_strings")) {
        for (const JsonReader& item : v->asArray()) c.stopStrings.push_back(item.asString());
    }
    return c;
}

// A null entry stands for a value that was not finite when written.
std::vector<double> readDoubles(const JsonReader& array) {
    std::vector<double> out;
    for (const JsonReader& item : array.asArray()) {
        out.push_back(item.isNull() ? std::numeric_limits<double>::quiet_NaN() : item.asDouble());
    }
    return out;
}

template <typename T, typename Lookup>
T readEnum(const JsonReader& value, Lookup lookup, const char* what) {
    // Looks the text up through the function passed in and reports an unknown name against its own
    // field, for example as "names no caret type". No return follows the failure, so the function
    // depends on fail leaving by exception.
    const std::string name = value.asString();
    if (auto parsed = lookup(name)) return *parsed;
    value.fail(std::string("names no ") + what);
}

// Counterpart of caseJson, key for key. Values are taken as recorded: a saving or a harmful flag
// is not checked against the suggestion text, and scoring the text again is left to rescore.
RecordedCase readCase(const JsonReader& o) {
    o.requireObject();
    RecordedCase c;
    c.id = stringField(o, "id");
    c.documentId = stringField(o, "document_id");
    c.domain = stringField(o, "domain");
    c.caretType = readEnum<CaretType>(o.required("caret_type"), evaltext::caretTypeNamed, "caret type");
    c.difficulty = readEnum<Difficulty>(o.required("difficulty"), difficultyNamed, "difficulty");
    c.expectNone = boolField(o, "expect_none");
    c.promptSha256 = stringField(o, "prompt_sha256");
    c.promptChars = intField(o, "prompt_chars");
    c.raw = stringField(o, "raw");
    c.suggestion = stringField(o, "suggestion");
    if (auto v = o.optional("source")) c.source = v->asString();
    c.shown = boolField(o, "shown");
    c.charsSaved = intField(o, "chars_saved");
    c.taps = intField(o, "taps");
    c.acceptedChars = intField(o, "accepted_chars");
    c.suggestionChars = intField(o, "suggestion_chars");
    c.harmful = boolField(o, "harmful");
    c.firstChunkMatch = boolField(o, "first_chunk_match");
    // An absent key means the case had no fault, while a present but unknown name is an error.
    // Treating the unknown name as absent would move the case into the no-fault row of the triage
    // report.
    if (auto v = o.optional("failure")) {
        c.failure = readEnum<FailureTriage::Kind>(*v, FailureTriage::kindNamed, "failure kind");
    }
    c.promptMs = doubleField(o, "prompt_ms");
    c.generateMs = doubleField(o, "generate_ms");
    c.tokens = intField(o, "tokens");
    if (auto v = o.optional("error")) c.error = v->asString();
    if (auto v = o.optional("token_logprobs")) c.tokenLogprobs = readDoubles(*v);
    if (auto v = o.optional("token_margins")) c.tokenMargins = readDoubles(*v);
    // When absent, the field stays empty rather than being set to charsSaved. The scoring
    // functions apply that fallback themselves, and encoding the case again does not invent a
    // value.
    if (auto v = o.optional("chars_saved_split_punctuation")) c.charsSavedSplitPunctuation = readInt(*v);
    return c;
}

StrategyResult readStrategy(const JsonReader& o) {
    o.requireObject();
    StrategyResult s;
    s.name = stringField(o, "name");
    s.promptBuilder = stringField(o, "prompt_builder");
    s.config = readConfig(o.required("config"));
    // An unknown acceptance rule stops the load, since falling back to the default rule would
    // mislabel how the savings were counted.
    s.acceptMode =
        readEnum<Scoring::AcceptMode>(o.required("accept_mode"), Scoring::acceptModeNamed, "acceptance rule");
    s.execution = stringField(o, "execution");
    s.aggregate = readAggregate(o.required("aggregate"));
    s.byDomain = readAggregateMap(o.required("by_domain"));
    s.byCaretType = readAggregateMap(o.required("by_caret_type"));
    s.byDifficulty = readAggregateMap(o.required("by_difficulty"));
    for (const auto& [key, value] : o.required("failures").asMembers()) {
        // The map keeps the name as text, so the lookup serves purely as a check. The error is
        // raised on the value, whose position in the file identifies the offending key.
        if (!FailureTriage::kindNamed(key)) value.fail("is no failure kind");
        s.failures[key] = readInt(value);
    }
    for (const JsonReader& item : o.required("cases").asArray()) s.cases.push_back(readCase(item));
    return s;
}

// The strategy names and the metric are read as plain text. They are not matched against the
// strategies in the same file or against the known metrics, so code that looks them up must cope
// with a name that is not found.
PairedStats::Comparison readComparison(const JsonReader& o) {
    o.requireObject();
    PairedStats::Comparison c;
    c.a = stringField(o, "a");
    c.b = stringField(o, "b");
    c.metric = stringField(o, "metric");
    c.n = intField(o, "n");
    c.nDiscordant = intField(o, "n_discordant");
    c.wins = intField(o, "wins");
    c.losses = intField(o, "losses");
    c.ties = intField(o, "ties");
    c.delta = doubleField(o, "delta");
    c.ci95Low = doubleField(o, "ci95_low");
    c.ci95High = doubleField(o, "ci95_high");
    c.pPermutation = doubleField(o, "p_permutation");
    c.pSign = doubleField(o, "p_sign");
    c.mde = doubleField(o, "mde");
    c.underpowered = boolField(o, "underpowered");
    c.clusters = intField(o, "clusters");
    c.designEffect = doubleField(o, "design_effect");
    c.resamples = intField(o, "resamples");
    c.seed = o.required("seed").asUInt64();
    return c;
}

RunMeta readRun(const JsonReader& o) {
    o.requireObject();
    RunMeta r;
    r.id = stringField(o, "id");
    // The reader for this field is kept so that a malformed date is reported at started_at and not
    // at the whole run object.
    const JsonReader started = o.required("started_at");
    const auto date = parseIsoDate(started.asString());
    if (!date) started.fail("must be a date like 2024-05-01T09:30:00Z");
    r.startedAt = *date;
    r.gitSha = stringField(o, "git_sha");
    r.gitDirty = boolField(o, "git_dirty");
    const JsonReader host = o.required("host");
    // Each nested value is checked to be an object before its fields are read, so a wrong type is
    // reported for host itself rather than as a missing field inside it.
    host.requireObject();
    r.host.memoryGigabytes = intField(host, "memory_gigabytes");
    r.host.os = stringField(host, "os");
    const JsonReader model = o.required("model");
    model.requireObject();
    r.model.id = stringField(model, "id");
    r.model.display = stringField(model, "display");
    if (auto v = model.optional("is_base_model")) r.model.isBaseModel = v->asBool();
    const JsonReader corpus = o.required("corpus");
    corpus.requireObject();
    r.corpus.path = stringField(corpus, "path");
    r.corpus.sha256 = stringField(corpus, "sha256");
    r.corpus.version = intField(corpus, "version");
    r.corpus.split = stringField(corpus, "split");
    r.corpus.caseCount = intField(corpus, "case_count");
    r.promptCacheResetPerCase = boolField(o, "prompt_cache_reset_per_case");
    return r;
}

}  // namespace

// The order of the set calls has no effect on the text, because the keys are sorted on output. The
// order of strategies, cases and comparisons is data and is kept as in the vectors.
std::string RunArtifact::encoded() const {
    JsonValue top = JsonValue::object();
    // Writes the artifact's own version and not the current constant, so a run decoded from an
    // earlier schema keeps its number when written again.
    top.set("schema_version", integer(schemaVersion));
    top.set("run", runJson(run));
    JsonValue list = JsonValue::array();
    for (const StrategyResult& s : strategies) list.push(strategyJson(s));
    top.set("strategies", std::move(list));
    JsonValue comparisonList = JsonValue::array();
    for (const auto& c : comparisons) comparisonList.push(comparisonJson(c));
    top.set("comparisons", std::move(comparisonList));
    // The key is absent for an ungated run, and the length-scaled columns are then recomputed
    // under the standard cost on loading.
    if (gate) top.set("gate", gate->json());
    return top.pretty();
}

void RunArtifact::write(const std::string& path) const {
    // The text is encoded once, and the bytes tested below are the very bytes written. The decoded
    // copy is dropped: the test shows that the file can be read, not that each value came back
    // equal, since a non-finite measurement may return as NaN.
    const std::string bytes = encoded();
    // A value the reader refuses (a setting that is not finite) would make the
    // file unreadable: refuse to write rather than record a run that is lost.
    try {
        (void)decode(bytes, "run file " + path);
    } catch (const EvalFileError& error) {
        throw EvalFileError(std::string("not written, it could not be read back: ") + error.what());
    }
    // Reached only after the trial decode has succeeded, so a refused run leaves an existing file
    // at this path untouched.
    writeWholeFileAtomically(path, bytes, "run file");
}

// Parses and checks the structure without recomputing anything, so the columns are those stored in
// the bytes. The label goes to both the parser and the reader, so syntax errors and field errors
// name the same source. The first error ends the decode and no partial artifact is returned.
RunArtifact RunArtifact::decode(std::string_view bytes, const std::string& label) {
    const nlohmann::json json = JsonReader::parse(bytes, label);
    const JsonReader top(json, label);
    top.requireObject();
    RunArtifact artifact;
    artifact.schemaVersion = intField(top, "schema_version");
    artifact.run = readRun(top.required("run"));
    for (const JsonReader& item : top.required("strategies").asArray()) {
        artifact.strategies.push_back(readStrategy(item));
    }
    for (const JsonReader& item : top.required("comparisons").asArray()) {
        artifact.comparisons.push_back(readComparison(item));
    }
    if (auto gate = top.optional("gate")) artifact.gate = GateSpec::read(*gate);
    return artifact;
}

RunArtifact RunArtifact::load(const std::string& path) {
    // The file's bytes are a temporary that lives until the end of this statement, long enough for
    // decode to work on a view of them.
    RunArtifact artifact = decode(readWholeFile(path, "run file"), "run file " + path);
    // Has to follow the decode, as it needs both the cases and the gate. It fills the columns that
    // older files lack and brings stored ones in line with the current formulas.
    artifact.recomputeLengthScaledColumns();
    return artifact;
}

}  // namespace murvel

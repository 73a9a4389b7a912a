#include "EvalKit/RunArtifact.hpp"

#include "EvalKit/EvalError.hpp"
#include "EvalKit/FileIO.hpp"
#include "EvalKit/JsonReader.hpp"
#include "EvalKit/JsonWriter.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>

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

std::optional<double> RecordedCase::averageLogprob() const {
    if (!tokenLogprobs || tokenLogprobs->empty()) return std::nullopt;
    double sum = 0;
    for (const double v : *tokenLogprobs) sum += v;
    return sum / static_cast<double>(tokenLogprobs->size());
}

Scoring::CaseOutcome RecordedCase::outcome() const {
    return Scoring::CaseOutcome::make(shown, charsSaved, taps, acceptedChars, suggestionChars, harmful, firstChunkMatch,
                                      charsSavedSplitPunctuation);
}

const StrategyResult* RunArtifact::strategy(std::string_view name) const {
    for (const StrategyResult& s : strategies) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

int HostMeta::gigabytes(std::uint64_t bytes) {
    return static_cast<int>(std::llround(static_cast<double>(bytes) / 1073741824.0));
}

HostMeta HostMeta::current() {
    HostMeta host;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && pageSize > 0) {
        host.memoryGigabytes = gigabytes(static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize));
    }
    std::string name = "Linux";
    std::ifstream release("/etc/os-release");
    for (std::string line; std::getline(release, line);) {
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        name = line.substr(12);
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    }
    struct utsname uts {};
    host.os = ::uname(&uts) == 0 ? name + " (kernel " + uts.release + ")" : name;
    return host;
}

namespace Scoring {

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
        split += c.charsSavedSplitPunctuation.value_or(c.charsSaved);
        if (c.shown) {
            ++shown;
            wastedCost += cost.cost(c.suggestionChars - c.acceptedChars);
            wasted += std::max(c.suggestionChars - c.acceptedChars, 0);
        }
    }
    const double n = static_cast<double>(cases.size());
    Aggregate out = aggregate;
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
            return c.shown ? c.charsSaved - cost.cost(c.suggestionChars - c.acceptedChars) : c.charsSaved;
        case Metric::charsSavedSplitPunctuation:
            return c.charsSavedSplitPunctuation.value_or(c.charsSaved);
    }
    return 0;
}

}  // namespace Scoring

void RunArtifact::recomputeLengthScaledColumns() {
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
        int v = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            if (text[i] < '0' || text[i] > '9') return -1;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 60) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok()) return std::nullopt;
    return std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
           std::chrono::seconds{second};
}

// ---------------------------------------------------------------- encoding

namespace {

JsonValue str(const std::string& v) {
    return JsonValue::string(v);
}
JsonValue num(double v) {
    return JsonValue::float64(v);
}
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

JsonValue aggregateMapJson(const std::map<std::string, Scoring::Aggregate>& map) {
    JsonValue o = JsonValue::object();
    for (const auto& [key, a] : map) o.set(key, aggregateJson(a));
    return o;
}

JsonValue configJson(const GenerationConfig& c) {
    JsonValue o = JsonValue::object();
    o.set("max_tokens", integer(c.maxTokens));
    o.set("temperature", JsonValue::float32(c.temperature));
    o.set("top_p", JsonValue::float32(c.topP));
    // An optional value that is not finite has nothing to say; leave it out.
    if (c.repetitionPenalty && std::isfinite(*c.repetitionPenalty)) {
        o.set("repetition_penalty", JsonValue::float32(*c.repetitionPenalty));
    }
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

JsonValue caseJson(const RecordedCase& c) {
    JsonValue o = JsonValue::object();
    o.set("id", str(c.id));
    o.set("document_id", str(c.documentId));
    o.set("domain", str(c.domain));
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
    if (c.tokenLogprobs) o.set("token_logprobs", doublesJson(*c.tokenLogprobs));
    if (c.tokenMargins) o.set("token_margins", doublesJson(*c.tokenMargins));
    if (c.charsSavedSplitPunctuation) o.set("chars_saved_split_punctuation", integer(*c.charsSavedSplitPunctuation));
    return o;
}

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
    o.set("seed", JsonValue::unsignedInteger(c.seed));
    return o;
}

JsonValue runJson(const RunMeta& r) {
    JsonValue host = JsonValue::object();
    host.set("memory_gigabytes", integer(r.host.memoryGigabytes));
    host.set("os", str(r.host.os));
    JsonValue model = JsonValue::object();
    model.set("id", str(r.model.id));
    model.set("display", str(r.model.display));
    if (r.model.isBaseModel) model.set("is_base_model", flag(*r.model.isBaseModel));
    JsonValue corpus = JsonValue::object();
    corpus.set("path", str(r.corpus.path));
    corpus.set("sha256", str(r.corpus.sha256));
    corpus.set("version", integer(r.corpus.version));
    corpus.set("split", str(r.corpus.split));
    corpus.set("case_count", integer(r.corpus.caseCount));
    JsonValue o = JsonValue::object();
    o.set("id", str(r.id));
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
    const std::int64_t v = value.asInt();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) value.fail("is out of range");
    return static_cast<int>(v);
}

int intField(const JsonReader& o, const std::string& key) {
    return readInt(o.required(key));
}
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
    if (std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
        value.fail("is out of range for a 32-bit number");
    }
    return static_cast<float>(v);
}

Scoring::Percentiles readPercentiles(const JsonReader& o) {
    o.requireObject();
    return {doubleField(o, "p50"), doubleField(o, "p95")};
}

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
    a.netValue = o.optional("net_value") ? doubleField(o, "net_value") : 0.0;
    a.wastedCharsPerShown = o.optional("wasted_chars_per_shown") ? doubleField(o, "wasted_chars_per_shown") : 0.0;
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
    const std::string name = value.asString();
    if (auto parsed = lookup(name)) return *parsed;
    value.fail(std::string("names no ") + what);
}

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
    if (auto v = o.optional("failure")) {
        c.failure = readEnum<FailureTriage::Kind>(*v, FailureTriage::kindNamed, "failure kind");
    }
    c.promptMs = doubleField(o, "prompt_ms");
    c.generateMs = doubleField(o, "generate_ms");
    c.tokens = intField(o, "tokens");
    if (auto v = o.optional("error")) c.error = v->asString();
    if (auto v = o.optional("token_logprobs")) c.tokenLogprobs = readDoubles(*v);
    if (auto v = o.optional("token_margins")) c.tokenMargins = readDoubles(*v);
    if (auto v = o.optional("chars_saved_split_punctuation")) c.charsSavedSplitPunctuation = readInt(*v);
    return c;
}

StrategyResult readStrategy(const JsonReader& o) {
    o.requireObject();
    StrategyResult s;
    s.name = stringField(o, "name");
    s.promptBuilder = stringField(o, "prompt_builder");
    s.config = readConfig(o.required("config"));
    s.acceptMode =
        readEnum<Scoring::AcceptMode>(o.required("accept_mode"), Scoring::acceptModeNamed, "acceptance rule");
    s.execution = stringField(o, "execution");
    s.aggregate = readAggregate(o.required("aggregate"));
    s.byDomain = readAggregateMap(o.required("by_domain"));
    s.byCaretType = readAggregateMap(o.required("by_caret_type"));
    s.byDifficulty = readAggregateMap(o.required("by_difficulty"));
    for (const auto& [key, value] : o.required("failures").asMembers()) {
        if (!FailureTriage::kindNamed(key)) value.fail("is no failure kind");
        s.failures[key] = readInt(value);
    }
    for (const JsonReader& item : o.required("cases").asArray()) s.cases.push_back(readCase(item));
    return s;
}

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
    const JsonReader started = o.required("started_at");
    const auto date = parseIsoDate(started.asString());
    if (!date) started.fail("must be a date like 2024-05-01T09:30:00Z");
    r.startedAt = *date;
    r.gitSha = stringField(o, "git_sha");
    r.gitDirty = boolField(o, "git_dirty");
    const JsonReader host = o.required("host");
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

std::string RunArtifact::encoded() const {
    JsonValue top = JsonValue::object();
    top.set("schema_version", integer(schemaVersion));
    top.set("run", runJson(run));
    JsonValue list = JsonValue::array();
    for (const StrategyResult& s : strategies) list.push(strategyJson(s));
    top.set("strategies", std::move(list));
    JsonValue comparisonList = JsonValue::array();
    for (const auto& c : comparisons) comparisonList.push(comparisonJson(c));
    top.set("comparisons", std::move(comparisonList));
    if (gate) top.set("gate", gate->json());
    return top.pretty();
}

void RunArtifact::write(const std::string& path) const {
    const std::string bytes = encoded();
    // A value the reader refuses (a setting that is not finite) would make the
    // file unreadable: refuse to write rather than record a run that is lost.
    try {
        (void)decode(bytes, "run file " + path);
    } catch (const EvalFileError& error) {
        throw EvalFileError(std::string("not written, it could not be read back: ") + error.what());
    }
    writeWholeFileAtomically(path, bytes, "run file");
}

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
    RunArtifact artifact = decode(readWholeFile(path, "run file"), "run file " + path);
    artifact.recomputeLengthScaledColumns();
    return artifact;
}

}  // namespace murvel

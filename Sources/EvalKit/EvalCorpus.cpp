/*
 * Turns the bytes of a corpus file into a list of evaluation cases. The read functions each decode
 * one JSON object and check its values, and decode drives them: settings and documents first, then
 * the hand-written cases, and only then the slicing, which needs both the settings and the
 * documents. Sliced cases come first in the final list, in document order, followed by the curated
 * ones. load adds only the file reading and an absolute path for the record.
 */
#include "EvalKit/EvalCorpus.hpp"

#include "EvalKit/CaseContextReader.hpp"
#include "EvalKit/CorpusSlicer.hpp"
#include "EvalKit/EvalError.hpp"
#include "EvalKit/FileIO.hpp"
#include "EvalKit/JsonReader.hpp"
#include "MurvelBase/Sha256.hpp"
#include "EvalKit/SplitMix64.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

namespace murvel {
namespace {

std::optional<std::string> optionalString(const JsonReader& object, const std::string& key) {
    if (auto member = object.optional(key)) return member->asString();
    return std::nullopt;
}

// Relies on fail not returning: there is no Split to hand back for any other spelling.
Split readSplit(const JsonReader& value) {
    if (auto split = splitNamed(value.asString())) return *split;
    value.fail("must be \"dev\" or \"test\"");
}

int readInt(const JsonReader& value) {
    const std::int64_t v = value.asInt();
    // The range is checked on the 64-bit value before narrowing. With a 32-bit int, 3000000000 is
    // refused here, where the cast alone would change it to a different number.
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) value.fail("is out of range");
    return static_cast<int>(v);
}

int readAtLeast(const JsonReader& value, int least) {
    const int v = readInt(value);
    if (v < least) value.fail(least == 0 ? "must not be negative" : "must be at least " + std::to_string(least));
    return v;
}

std::map<std::string, int> readQuota(const JsonReader& value) {
    std::map<std::string, int> quota;
    // Keys are stored as written and not compared with the caret type names. A count of 0 is valid
    // and means no cases of that type.
    for (const auto& [key, entry] : value.asMembers()) quota[key] = readAtLeast(entry, 0);
    return quota;
}

CaseContext readContext(const JsonReader& object) {
    object.requireObject();
    return readCaseContext([&](const std::string& field) { return object.optional(field); });
}

DocumentSource readSource(const JsonReader& object) {
    object.requireObject();
    DocumentSource s;
    s.adapter = optionalString(object, "adapter");
    s.url = optionalString(object, "url");
    s.createdAt = optionalString(object, "createdAt");
    s.retrievedAt = optionalString(object, "retrievedAt");
    s.author = optionalString(object, "author");
    s.title = optionalString(object, "title");
    s.license = optionalString(object, "license");
    return s;
}

SlicingSpec readSlicing(const JsonReader& object) {
    object.requireObject();
    SlicingSpec spec;
    if (auto v = object.optional("seed")) spec.seed = v->asUInt64();
    // Settings that would slice nothing or walk backwards are refused, not obeyed.
    if (auto v = object.optional("goldChars")) spec.goldChars = readAtLeast(*v, 1);
    if (auto v = object.optional("minSeparation")) spec.minSeparation = readAtLeast(*v, 0);
    // The map from the file replaces the defaults as a whole and is not merged with them. With
    // {"wordStart": 6}, midWord falls to 0 instead of the default 3, unless a document sets its
    // own quota.
    if (auto v = object.optional("quotaPerDocument")) spec.quotaPerDocument = readQuota(*v);
    if (auto v = object.optional("difficultyReserve")) spec.difficultyReserve = readAtLeast(*v, 0);
    return spec;
}

EvalDocument readDocument(const JsonReader& object) {
    object.requireObject();
    EvalDocument d;
    d.id = object.required("id").asString();
    d.domain = object.required("domain").asString();
    d.split = readSplit(object.required("split"));
    d.text = object.required("text").asString();
    d.context = readContext(object.required("context"));
    if (auto v = object.optional("quota")) d.quota = readQuota(*v);
    if (auto v = object.optional("source")) d.source = readSource(*v);
    return d;
}

EvalCorpus::CuratedCase readCurated(const JsonReader& object) {
    object.requireObject();
    EvalCorpus::CuratedCase c;
    c.id = optionalString(object, "id");
    c.domain = object.required("domain").asString();
    if (auto v = object.optional("split")) c.split = readSplit(*v);
    c.prefix = object.required("prefix").asString();
    c.gold = optionalString(object, "gold");
    if (auto v = object.optional("alternates")) {
        std::vector<std::string> alternates;
        for (const JsonReader& item : v->asArray()) alternates.push_back(item.asString());
        c.alternates = std::move(alternates);
    }
    c.textAfterCursor = optionalString(object, "textAfterCursor");
    // Optional members stay unset here instead of taking a default, so the decoded case still
    // tells an absent value from an explicit one. evalCase fills in the defaults later.
    if (auto v = object.optional("expectNone")) c.expectNone = v->asBool();
    if (auto v = object.optional("context")) c.context = readContext(*v);
    return c;
}

std::vector<EvalCorpus::CuratedCase> readCuratedList(const JsonReader& array) {
    std::vector<EvalCorpus::CuratedCase> out;
    for (const JsonReader& item : array.asArray()) out.push_back(readCurated(item));
    return out;
}

}  // namespace

std::string curatedCaseID(std::string_view domain, std::string_view prefix) {
    // The id depends on the domain and prefix alone, so editing the gold or the context keeps it,
    // while editing the prefix gives a new one.
    std::uint64_t hash = stableHash(prefix);
    std::string digits;
    do {
        // Digits come out lowest first and are reversed afterwards: a hash of 47 gives "b" (47 %
        // 36 = 11), then "1", and ends as "1b". The loop tests at its end so that a hash of 0
        // still yields the digit "0".
        digits.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[hash % 36]);
        hash /= 36;
    } while (hash != 0);
    std::reverse(digits.begin(), digits.end());
    return "cur-" + std::string(domain) + "-" + digits;
}

EvalCase EvalCorpus::CuratedCase::evalCase() const {
    EvalCase c;
    c.id = id ? *id : curatedCaseID(domain, prefix);
    // A curated case is not cut from a document, so it stands as its own document under its own
    // id.
    c.documentID = c.id;
    c.domain = domain;
    c.split = split.value_or(Split::dev);
    c.caretType = evaltext::classifyCaret(prefix);
    c.prefix = prefix;
    c.gold = gold.value_or("");
    // Must follow the assignments of prefix and gold, since it reads both from c. A missing gold
    // has become an empty string, which cannot be copyable, so the prefix alone decides.
    c.difficulty = classifyDifficulty(c.prefix, c.gold);
    c.alternates = alternates.value_or(std::vector<std::string>{});
    c.textAfterCursor = textAfterCursor.value_or("");
    c.expectNone = expectNone.value_or(false);
    c.context = context.value_or(CaseContext{});
    return c;
}

EvalCorpus EvalCorpus::decode(std::string_view bytes, const std::string& path) {
    const std::string label = "corpus file " + path;
    const nlohmann::json json = JsonReader::parse(bytes, label);
    const JsonReader top(json, label);
    top.requireObject();

    EvalCorpus corpus;
    corpus.path = path;
    if (auto v = top.optional("version")) corpus.version = readInt(*v);
    if (auto v = top.optional("slicing")) corpus.slicing = readSlicing(*v);
    if (auto v = top.optional("documents")) {
        for (const JsonReader& item : v->asArray()) corpus.documents.push_back(readDocument(item));
    }
    // "cases" is the older name; it is decoded (and so checked) even when
    // "curated" takes precedence.
    std::optional<std::vector<CuratedCase>> legacy;
    if (auto v = top.optional("cases")) legacy = readCuratedList(*v);
    std::vector<CuratedCase> curated;
    if (auto v = top.optional("curated"))
        curated = readCuratedList(*v);
    else if (legacy)
        curated = std::move(*legacy);
    for (const CuratedCase& c : curated) corpus.curated.push_back(c.evalCase());

    // Slicing waits until the whole file is decoded, so a bad curated case stops the load before
    // any document is cut.
    for (const EvalDocument& document : corpus.documents) {
        auto sliced = CorpusSlicer::slice(document, corpus.slicing);
        corpus.cases.insert(corpus.cases.end(), std::make_move_iterator(sliced.begin()),
                            std::make_move_iterator(sliced.end()));
    }
    // These are copied, not moved, because corpus.curated keeps its own list next to the combined
    // one.
    corpus.cases.insert(corpus.cases.end(), corpus.curated.begin(), corpus.curated.end());
    // The hash covers the raw bytes, so even a change of whitespace in the file changes it.
    corpus.sha256 = sha256Hex(bytes);
    return corpus;
}

EvalCorpus EvalCorpus::load(const std::string& path) {
    // Normalising is purely textual: "a/../b" becomes "b" without a look at the disk. The result
    // is only recorded and used in messages, while the file is opened by the path as given.
    const std::string absolute = std::filesystem::absolute(std::filesystem::path(path)).lexically_normal().string();
    const std::string bytes = readWholeFile(path, "corpus file");
    return decode(bytes, absolute);
}

std::vector<std::string> EvalCorpus::domains() const {
    std::vector<std::string> out;
    for (const EvalCase& c : cases) {
        // The linear search keeps the order of first appearance, which a sorted set would lose.
        if (std::find(out.begin(), out.end(), c.domain) == out.end()) out.push_back(c.domain);
    }
    return out;
}

std::vector<EvalCase> EvalCorpus::casesIn(std::optional<Split> split) const {
    // No split given means no filter, so the cases of both splits are returned.
    if (!split) return cases;
    std::vector<EvalCase> out;
    for (const EvalCase& c : cases) {
        if (c.split == *split) out.push_back(c);
    }
    return out;
}

}  // namespace murvel

// Reading tokenizer.json / tokenizer_config.json into the tables of Tokenizer::Impl.
#include "Tokenizers/Detail/ByteLevel.hpp"
#include "Tokenizers/Detail/JsonScanner.hpp"
#include "Tokenizers/Detail/TokenizerImpl.hpp"
#include "Tokenizers/Detail/Utf8.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <sstream>

namespace murvel {

namespace {

using json = nlohmann::json;

[[noreturn]] void malformed(const std::string& what) {
    throw TokenizerError(TokenizerError::Kind::malformedFile,
                         "The tokenizer file tokenizer.json is damaged: " + what + ".");
}

[[noreturn]] void unsupported(const std::string& what) {
    throw TokenizerError(TokenizerError::Kind::unsupported,
                         "The tokenizer file tokenizer.json uses " + what + ", which this library does not support.");
}

// Messages name files, fields and byte offsets, never the file's text: a
// component type is shown only when it looks like one.
std::string shownType(const std::string& type) {
    const bool identifier = !type.empty() && type.size() <= 40 && std::all_of(type.begin(), type.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
    return identifier ? "\"" + type + "\"" : "of an unknown type";
}

json parseJson(std::string_view text, const std::string& fileName, std::size_t base = 0,
               const std::string& field = {}) {
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::parse_error& e) {
        const std::string where = field.empty() ? std::string() : " in \"" + field + "\"";
        throw TokenizerError(TokenizerError::Kind::malformedFile,
                             "The tokenizer file " + fileName + " is not valid JSON" + where + " at byte " +
                                 std::to_string(base + (e.byte > 0 ? e.byte - 1 : 0)) + ".");
    } catch (const json::exception&) {
        throw TokenizerError(TokenizerError::Kind::malformedFile,
                             "The tokenizer file " + fileName + " is not valid JSON.");
    }
}

std::string join(const std::string& path, const char* key) {
    return path.empty() ? std::string(key) : path + "." + key;
}
std::string at(const std::string& path, std::size_t i) {
    return path + "[" + std::to_string(i) + "]";
}

std::string stringField(const json& obj, const char* key, const std::string& path, const std::string& fallback = {}) {
    if (!obj.is_object()) return fallback;
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    if (!it->is_string()) malformed("the field \"" + join(path, key) + "\" is not a string");
    return it->get<std::string>();
}

bool boolField(const json& obj, const char* key, const std::string& path, bool fallback) {
    if (!obj.is_object()) return fallback;
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) malformed("the field \"" + join(path, key) + "\" is not true or false");
    return it->get<bool>();
}

std::size_t countField(const json& obj, const char* key, const std::string& path) {
    if (!obj.is_object()) return 0;
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return 0;
    if (!it->is_number_unsigned() || it->get<unsigned long long>() > 1'000'000) {
        malformed("the field \"" + join(path, key) + "\" is not a small count");
    }
    return static_cast<std::size_t>(it->get<unsigned long long>());
}

std::string typeOf(const json& component, const std::string& path) {
    if (!component.is_object()) malformed("\"" + path + "\" is not an object");
    return stringField(component, "type", path);
}

const json& listField(const json& obj, const char* key, const std::string& path) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) malformed("the field \"" + join(path, key) + "\" is not a list");
    return *it;
}

// {"String": s} or {"Regex": r}
std::shared_ptr<const SplitPattern> patternOf(const json& p, const std::string& path) {
    if (!p.is_object()) malformed("\"" + path + "\" is not an object");
    if (p.contains("String")) return SplitPattern::literal(stringField(p, "String", path));
    if (p.contains("Regex")) {
        try {
            return SplitPattern::regex(stringField(p, "Regex", path));
        } catch (const TokenizerError& e) {
            if (e.kind() != TokenizerError::Kind::unsupported) throw;
            std::string m = e.message();
            if (!m.empty() && m.back() == '.') m.pop_back();
            throw TokenizerError(e.kind(), m + " (\"" + join(path, "Regex") + "\" in tokenizer.json).");
        }
    }
    malformed("\"" + path + "\" has neither \"String\" nor \"Regex\"");
}

std::string literalPattern(const json& p, const std::string& path, const char* what) {
    if (p.is_object() && p.contains("String")) return stringField(p, "String", path);
    unsupported(std::string("a regular-expression ") + what + " (\"" + path + "\")");
}

void addNormalizer(const json& n, std::vector<NormalizerStep>& out, const std::string& path) {
    if (n.is_null()) return;
    const std::string type = typeOf(n, path);
    using K = NormalizerStep::Kind;
    if (type == "Sequence") {
        const json& list = listField(n, "normalizers", path);
        for (std::size_t i = 0; i < list.size(); ++i) addNormalizer(list[i], out, at(join(path, "normalizers"), i));
    } else if (type == "NFC") {
        out.push_back({K::nfc, {}, {}});
    } else if (type == "NFD") {
        out.push_back({K::nfd, {}, {}});
    } else if (type == "NFKC") {
        out.push_back({K::nfkc, {}, {}});
    } else if (type == "NFKD") {
        out.push_back({K::nfkd, {}, {}});
    } else if (type == "Lowercase") {
        out.push_back({K::lowercase, {}, {}});
    } else if (type == "Replace") {
        out.push_back({K::replace,
                       literalPattern(n.value("pattern", json()), join(path, "pattern"), "Replace normalizer"),
                       stringField(n, "content", path)});
    } else if (type == "Prepend") {
        out.push_back({K::prepend, {}, stringField(n, "prepend", path)});
    } else if (type == "Strip") {
        NormalizerStep s{K::strip, {}, {}};
        s.stripLeft = boolField(n, "strip_left", path, true);
        s.stripRight = boolField(n, "strip_right", path, true);
        out.push_back(s);
    } else {
        unsupported("a normalizer " + shownType(type) + " (\"" + path + "\")");
    }
}

PreTokenizerStep::Behavior behaviorOf(const std::string& b, const std::string& path) {
    using B = PreTokenizerStep::Behavior;
    if (b == "Removed") return B::removed;
    if (b == "Isolated") return B::isolated;
    if (b == "MergedWithPrevious") return B::mergedWithPrevious;
    if (b == "MergedWithNext") return B::mergedWithNext;
    if (b == "Contiguous") return B::contiguous;
    malformed("the field \"" + join(path, "behavior") + "\" is not a known split behavior");
}

PreTokenizerStep::Prepend prependOf(const json& m, const std::string& path) {
    using P = PreTokenizerStep::Prepend;
    if (m.contains("prepend_scheme") && !m["prepend_scheme"].is_null()) {
        const std::string s = stringField(m, "prepend_scheme", path);
        if (s == "always") return P::always;
        if (s == "first") return P::first;
        if (s == "never") return P::never;
        malformed("the field \"" + join(path, "prepend_scheme") + "\" is not a known prepend scheme");
    }
    return boolField(m, "add_prefix_space", path, true) ? P::always : P::never;
}

void addPreTokenizer(const json& p, std::vector<PreTokenizerStep>& out, const std::string& path) {
    if (p.is_null()) return;
    const std::string type = typeOf(p, path);
    using K = PreTokenizerStep::Kind;
    if (type == "Sequence") {
        const json& list = listField(p, "pretokenizers", path);
        for (std::size_t i = 0; i < list.size(); ++i) addPreTokenizer(list[i], out, at(join(path, "pretokenizers"), i));
    } else if (type == "Split") {
        PreTokenizerStep s(K::split);
        s.pattern = patternOf(p.value("pattern", json()), join(path, "pattern"));
        s.behavior = behaviorOf(stringField(p, "behavior", path, "Isolated"), path);
        s.invert = boolField(p, "invert", path, false);
        out.push_back(std::move(s));
    } else if (type == "ByteLevel") {
        PreTokenizerStep s(K::byteLevel);
        s.addPrefixSpace = boolField(p, "add_prefix_space", path, true);
        if (boolField(p, "use_regex", path, true)) s.pattern = SplitPattern::regex(std::string(KnownSplitRegex::gpt2));
        out.push_back(std::move(s));
    } else if (type == "Metaspace") {
        PreTokenizerStep s(K::metaspace);
        s.replacement = stringField(p, "replacement", path, "\xE2\x96\x81");
        s.prepend = prependOf(p, path);
        s.splitOnReplacement = boolField(p, "split", path, true);
        out.push_back(std::move(s));
    } else if (type == "WhitespaceSplit") {
        out.push_back(PreTokenizerStep(K::whitespaceSplit));
    } else {
        unsupported("a pre-tokenizer " + shownType(type) + " (\"" + path + "\")");
    }
}

void addDecoder(const json& d, std::vector<DecoderStep>& out, const std::string& path) {
    if (d.is_null()) return;
    const std::string type = typeOf(d, path);
    using K = DecoderStep::Kind;
    if (type == "Sequence") {
        const json& list = listField(d, "decoders", path);
        for (std::size_t i = 0; i < list.size(); ++i) addDecoder(list[i], out, at(join(path, "decoders"), i));
    } else if (type == "ByteLevel") {
        out.push_back(DecoderStep(K::byteLevel));
    } else if (type == "Replace") {
        DecoderStep s(K::replace);
        s.pattern = literalPattern(d.value("pattern", json()), join(path, "pattern"), "Replace decoder");
        s.content = stringField(d, "content", path);
        out.push_back(s);
    } else if (type == "ByteFallback") {
        out.push_back(DecoderStep(K::byteFallback));
    } else if (type == "Fuse") {
        out.push_back(DecoderStep(K::fuse));
    } else if (type == "Strip") {
        DecoderStep s(K::strip);
        s.content = stringField(d, "content", path, " ");
        if (Utf8::sequenceLength(s.content, 0) != s.content.size())
            malformed("the field \"" + join(path, "content") + "\" is not one character");
        s.start = countField(d, "start", path);
        s.stop = countField(d, "stop", path);
        out.push_back(s);
    } else if (type == "Metaspace") {
        DecoderStep s(K::metaspace);
        s.content = stringField(d, "replacement", path, "\xE2\x96\x81");
        s.prependSpace = prependOf(d, path) != PreTokenizerStep::Prepend::never;
        out.push_back(s);
    } else {
        unsupported("a decoder " + shownType(type) + " (\"" + path + "\")");
    }
}

// An id the post-processor adds: one the tokenizer has, else the model would
// read outside its embedding table.
TokenId knownId(const Tokenizer::Impl& impl, const json& id, const std::string& path) {
    if (!id.is_number_integer()) malformed("the field \"" + path + "\" is not an integer");
    const long long v = id.get<long long>();
    if (v < 0 || static_cast<unsigned long long>(v) >= impl.idToText.size())
        malformed("the field \"" + path + "\" is not a token id of this tokenizer");
    return static_cast<TokenId>(v);
}

TokenId idOf(const Tokenizer::Impl& impl, const std::string& token, const std::string& path) {
    if (const TokenId a = impl.addedByText.find(token); a >= 0) return a;
    const TokenId v = impl.model.vocab.find(token);
    if (v < 0) malformed("the field \"" + path + "\" names a token that is not in the vocabulary");
    return v;
}

void addPostProcessor(const json& p, Tokenizer::Impl& impl, const std::string& path) {
    if (p.is_null()) return;
    const std::string type = typeOf(p, path);
    if (type == "Sequence") {
        const json& list = listField(p, "processors", path);
        for (std::size_t i = 0; i < list.size(); ++i) addPostProcessor(list[i], impl, at(join(path, "processors"), i));
    } else if (type == "ByteLevel") {
        // offsets only
    } else if (type == "TemplateProcessing") {
        const json& single = listField(p, "single", path);
        json specials = p.value("special_tokens", json::object());
        if (!specials.is_object()) malformed("the field \"" + join(path, "special_tokens") + "\" is not an object");
        bool seenSequence = false;
        for (std::size_t i = 0; i < single.size(); ++i) {
            const json& item = single[i];
            const std::string itemPath = at(join(path, "single"), i);
            if (item.contains("Sequence")) {
                seenSequence = true;
                continue;
            }
            if (!item.contains("SpecialToken"))
                malformed("\"" + itemPath + "\" is neither a sequence nor a special token");
            const std::string name = stringField(item.at("SpecialToken"), "id", join(itemPath, "SpecialToken"));
            std::vector<TokenId> ids;
            const auto sp = specials.find(name);
            if (sp != specials.end() && sp->is_object() && sp->contains("ids") && sp->at("ids").is_array()) {
                const json& list = sp->at("ids");
                for (std::size_t k = 0; k < list.size(); ++k)
                    ids.push_back(knownId(impl, list[k], join(path, "special_tokens") + ".ids"));
            } else {
                ids.push_back(idOf(impl, name, join(join(itemPath, "SpecialToken"), "id")));
            }
            auto& target = seenSequence ? impl.suffixIds : impl.prefixIds;
            target.insert(target.end(), ids.begin(), ids.end());
        }
    } else if (type == "BertProcessing" || type == "RobertaProcessing") {
        auto idIn = [&](const char* key) -> TokenId {
            const auto it = p.find(key);
            if (it == p.end() || !it->is_array() || it->size() != 2)
                malformed("the field \"" + join(path, key) + "\" is not a token and its id");
            return knownId(impl, (*it)[1], join(path, key) + "[1]");
        };
        impl.prefixIds.push_back(idIn("cls"));
        impl.suffixIds.push_back(idIn("sep"));
    } else {
        unsupported("a post-processor " + shownType(type) + " (\"" + path + "\")");
    }
}

// Ids are dense in real vocabularies; one far beyond the number of tokens
// would only make the id table huge (an id of 50 million costs 1.8 GB).
std::size_t idLimit(std::size_t tokens) {
    return 2 * tokens + 1024;
}

// Reads "vocab" and "merges" of the model straight from the text.
struct VocabEntry {
    std::string text;
    TokenId id = 0;
    std::uint64_t hash = 0;
};

struct PendingMerge {
    std::string left, right, joined;
    std::size_t endsAt = 0;  // for the messages
    std::uint64_t hashes[3] = {};
    TokenId ids[3] = {};
};

constexpr std::size_t loadBatch = 32;

void readModel(JsonScanner& in, Tokenizer::Impl& impl, json& otherFields) {
    BpeModel& bpe = impl.model;
    std::string key, joined;
    std::vector<VocabEntry> batch(loadBatch);
    bool haveVocab = false;
    bool mergesAsPairs = false;
    std::string_view mergesText;
    std::size_t mergesAt = 0;
    in.expect('{');
    if (!in.consumeIf('}')) {
        do {
            in.setField("model");
            in.readString(key);
            in.expect(':');
            if (key == "vocab") {
                haveVocab = true;
                in.setField("model.vocab");
                bpe.vocab.reserve(200000);
                long long maxId = -1;
                std::vector<std::pair<TokenId, std::string>> repeated;
                std::size_t maxIdAt = 0;
                // Entries go in in batches whose slots are prefetched first (see TokenTextMap::prefetch);
                // the order of insertion, and so every id, is that of the file.
                std::size_t pending = 0;
                auto insertPending = [&] {
                    for (std::size_t i = 0; i < pending; ++i) {
                        batch[i].hash = hashBytes(batch[i].text);
                        bpe.vocab.prefetch(batch[i].hash);
                    }
                    for (std::size_t i = 0; i < pending; ++i) {
                        VocabEntry& e = batch[i];
                        // A text listed twice keeps its first id for encoding; both ids decode to it.
                        if (!bpe.vocab.insert(e.text, e.id, e.hash)) repeated.emplace_back(e.id, e.text);
                    }
                    pending = 0;
                };
                in.expect('{');
                if (!in.consumeIf('}')) {
                    do {
                        VocabEntry& e = batch[pending];
                        in.readString(e.text);
                        in.expect(':');
                        const std::size_t idAt = in.offset();
                        const long long id = in.readInteger();
                        if (id < 0 || id > std::numeric_limits<TokenId>::max()) in.fail("a token id is out of range");
                        e.id = static_cast<TokenId>(id);
                        if (id > maxId) {
                            maxId = id;
                            maxIdAt = idAt;
                        }
                        if (++pending == batch.size()) insertPending();
                    } while (in.consumeIf(','));
                    in.expect('}');
                }
                insertPending();
                if (maxId >= 0 && static_cast<std::size_t>(maxId) >= idLimit(bpe.vocab.size())) {
                    malformed("the token id at byte " + std::to_string(maxIdAt) +
                              " in \"model.vocab\" is far beyond the vocabulary's " + std::to_string(bpe.vocab.size()) +
                              " tokens");
                }
                impl.idToText.resize(static_cast<std::size_t>(maxId + 1));
                bpe.vocab.forEach(
                    [&](std::string_view text, TokenId id) { impl.idToText[static_cast<std::size_t>(id)] = text; });
                for (auto& [id, text] : repeated) impl.idToText[static_cast<std::size_t>(id)] = std::move(text);
            } else if (key == "merges") {
                in.setField("model.merges");
                mergesText = in.skipValue();
                mergesAt = in.offset() - mergesText.size();
                mergesAsPairs = true;
            } else {
                const std::string field = "model." + key;
                in.setField(field);
                const std::string_view value = in.skipValue();
                otherFields[key] = parseJson(value, "tokenizer.json", in.offset() - value.size(), field);
            }
        } while (in.consumeIf(','));
    }
    in.expect('}');
    if (!haveVocab) malformed("the model has no vocabulary");

    const std::string type = stringField(otherFields, "type", "model", "BPE");
    if (type != "BPE") unsupported("a model " + shownType(type) + " (\"model.type\")");
    if (!otherFields.value("dropout", json()).is_null() && otherFields["dropout"].is_number() &&
        otherFields["dropout"].get<double>() > 0.0) {
        unsupported("BPE dropout");
    }
    bpe.continuingSubwordPrefix = stringField(otherFields, "continuing_subword_prefix", "model");
    bpe.endOfWordSuffix = stringField(otherFields, "end_of_word_suffix", "model");
    bpe.fuseUnknown = boolField(otherFields, "fuse_unk", "model", false);
    bpe.byteFallback = boolField(otherFields, "byte_fallback", "model", false);
    bpe.ignoreMerges = boolField(otherFields, "ignore_merges", "model", false);
    if (const std::string unk = stringField(otherFields, "unk_token", "model"); !unk.empty()) {
        const TokenId id = bpe.vocab.find(unk);
        if (id < 0) malformed("the token named by \"model.unk_token\" is not in the vocabulary");
        bpe.unknownId = id;
    }

    if (!mergesAsPairs) return;
    JsonScanner m(mergesText, "tokenizer.json", mergesAt);
    m.setField("model.merges");
    const std::size_t prefixLength = bpe.continuingSubwordPrefix.size();
    bpe.merges.reserve(std::max<std::size_t>(1024, mergesText.size() / 20));
    std::int32_t rank = 0;
    // As with the vocabulary, merges are looked up and added in prefetched batches, in file order.
    std::vector<PendingMerge> merges(loadBatch);
    std::size_t pending = 0;
    auto addPending = [&] {
        for (std::size_t i = 0; i < pending; ++i) {
            PendingMerge& p = merges[i];
            const std::string* texts[3] = {&p.left, &p.right, &p.joined};
            for (int t = 0; t < 3; ++t) {
                p.hashes[t] = hashBytes(*texts[t]);
                bpe.vocab.prefetch(p.hashes[t]);
            }
        }
        for (std::size_t i = 0; i < pending; ++i) {
            PendingMerge& p = merges[i];
            p.ids[0] = bpe.vocab.find(p.left, p.hashes[0]);
            p.ids[1] = bpe.vocab.find(p.right, p.hashes[1]);
            if (p.ids[0] < 0 || p.ids[1] < 0) m.failAt(p.endsAt, "a merge uses a token that is not in the vocabulary");
            p.ids[2] = bpe.vocab.find(p.joined, p.hashes[2]);
            if (p.ids[2] < 0) m.failAt(p.endsAt, "a merge makes a token that is not in the vocabulary");
            bpe.merges.prefetch(p.ids[0], p.ids[1]);
        }
        for (std::size_t i = 0; i < pending; ++i) {
            const PendingMerge& p = merges[i];
            bpe.merges.insert(p.ids[0], p.ids[1], {rank++, p.ids[2]});
        }
        pending = 0;
    };
    auto queueMerge = [&](PendingMerge& p) {
        p.joined.assign(p.left);
        if (p.right.size() >= prefixLength && p.right.compare(0, prefixLength, bpe.continuingSubwordPrefix) == 0) {
            p.joined.append(p.right, prefixLength);
        } else {
            p.joined.append(p.right);
        }
        p.endsAt = m.offset();
        if (++pending == merges.size()) addPending();
    };
    // A damaged merge later in a batch must not hide an earlier one's unknown token.
    try {
        m.expect('[');
        if (!m.consumeIf(']')) {
            do {
                PendingMerge& p = merges[pending];
                if (m.peek() == '[') {
                    m.expect('[');
                    m.readString(p.left);
                    m.expect(',');
                    m.readString(p.right);
                    m.expect(']');
                    queueMerge(p);
                } else {
                    m.readString(joined);
                    if (joined.rfind("#version", 0) == 0) continue;
                    const std::size_t space = joined.find(' ');
                    if (space == std::string::npos || joined.find(' ', space + 1) != std::string::npos) {
                        m.fail("a merge is not two tokens separated by one space");
                    }
                    p.left.assign(joined, 0, space);
                    p.right.assign(joined, space + 1);
                    queueMerge(p);
                }
            } while (m.consumeIf(','));
            m.expect(']');  // an empty list was closed by the consumeIf above
        }
    } catch (const TokenizerError&) {
        addPending();
        throw;
    }
    addPending();
    if (!m.atEnd()) m.fail("unexpected text after the merges");
}

std::optional<std::string> tokenText(const json& config, const char* key) {
    if (!config.is_object()) return std::nullopt;
    const auto it = config.find(key);
    if (it == config.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object() && it->contains("content") && (*it)["content"].is_string())
        return (*it)["content"].get<std::string>();
    return std::nullopt;
}

void buildPieces(Tokenizer::Impl& impl) {
    using K = DecoderStep::Kind;
    const auto& steps = impl.decoders;
    if (steps.size() == 1 && steps[0].kind == K::byteLevel) {
        impl.fastDecode = Tokenizer::Impl::FastDecode::byteLevel;
    } else {
        // Per-token Replace steps, then ByteFallback, then Fuse, then a Strip.
        std::size_t i = 0;
        while (i < steps.size() && steps[i].kind == K::replace) ++i;
        bool fallback = false;
        if (i < steps.size() && steps[i].kind == K::byteFallback) {
            fallback = true;
            ++i;
        }
        bool fused = false;
        if (i < steps.size() && steps[i].kind == K::fuse) {
            fused = true;
            ++i;
        }
        if (fused && i < steps.size() && steps[i].kind == K::strip && steps[i].stop == 0 && steps[i].content == " ") {
            impl.stripLeadingSpaces = steps[i].start;
            ++i;
        }
        const bool onlyReplaces = !fallback && !fused && i == steps.size();
        if (i != steps.size() || (!fused && !onlyReplaces && !steps.empty())) return;
        impl.fastDecode = Tokenizer::Impl::FastDecode::pieces;
        (void)fallback;
    }
    impl.pieces.resize(impl.idToText.size());
    for (std::size_t id = 0; id < impl.idToText.size(); ++id) {
        const std::string& text = impl.idToText[id];
        TokenPiece& piece = impl.pieces[id];
        if (impl.fastDecode == Tokenizer::Impl::FastDecode::byteLevel) {
            std::string bytes;
            piece.bytes = ByteLevel::unmap(text, bytes) ? std::move(bytes) : text;
            continue;
        }
        std::string t = text;
        bool fallback = false;
        for (const DecoderStep& s : steps) {
            if (s.kind == K::replace && !s.pattern.empty()) {
                std::string r;
                std::size_t at = 0, hit;
                while ((hit = t.find(s.pattern, at)) != std::string::npos) {
                    r.append(t, at, hit - at);
                    r += s.content;
                    at = hit + s.pattern.size();
                }
                r.append(t, at);
                t = std::move(r);
            } else if (s.kind == K::byteFallback) {
                fallback = true;
            }
        }
        if (fallback && t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>') {
            const auto hex = [](char c) {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                return -1;
            };
            const int hi = hex(t[3]), lo = hex(t[4]);
            if (hi >= 0 && lo >= 0) piece.byteValue = hi * 16 + lo;
        }
        piece.bytes = std::move(t);
    }
}

// Cutting words before the metaspace marker gives the same ids as BPE on the
// whole word unless a token holds the marker right after another character:
// such characters are kept joined to the marker.
void findMarkerJoins(Tokenizer::Impl& impl) {
    const std::string_view marker = "\xE2\x96\x81";
    const BpeModel& bpe = impl.model;
    if (impl.byteLevelInput || bpe.ignoreMerges || !bpe.continuingSubwordPrefix.empty() || !bpe.endOfWordSuffix.empty())
        return;
    if (bpe.vocab.find(marker) < 0) return;
    std::vector<std::string> joins;
    bpe.vocab.forEach([&](std::string_view text, TokenId) {
        for (std::size_t at = text.find(marker, 1); at != std::string_view::npos; at = text.find(marker, at + 1)) {
            std::size_t k = at - 1;
            while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
            const std::string_view c = text.substr(k, at - k);
            if (c == marker.substr(marker.size() - c.size()) && c.size() < marker.size()) continue;
            if (text.substr(0, at).size() >= marker.size() && text.substr(at - marker.size(), marker.size()) == marker)
                continue;
            if (std::find(joins.begin(), joins.end(), c) == joins.end()) joins.emplace_back(c);
        }
    });
    if (joins.size() > 64) return;  // too many to check cheaply: keep whole words
    impl.joinsMarker = std::move(joins);
    impl.splitAtMarkers = true;
}

}  // namespace

Tokenizer Tokenizer::fromJson(std::string_view tokenizerJson, std::string_view configJson,
                              std::optional<std::string> chatTemplate) {
    // The checks below name the field at fault; this catches a wrong-kind value they do not foresee.
    try {
        auto impl = std::make_shared<Impl>();
        JsonScanner in(tokenizerJson, "tokenizer.json");
        json top = json::object();
        json modelFields = json::object();
        bool haveModel = false;
        in.expect('{');
        if (!in.consumeIf('}')) {
            std::string key;
            do {
                in.setField({});
                in.readString(key);
                in.expect(':');
                if (key == "model") {
                    haveModel = true;
                    readModel(in, *impl, modelFields);
                } else {
                    in.setField(key);
                    const std::string_view value = in.skipValue();
                    top[key] = parseJson(value, "tokenizer.json", in.offset() - value.size(), key);
                }
            } while (in.consumeIf(','));
        }
        in.setField({});
        in.expect('}');
        if (!in.atEnd()) in.fail("unexpected text after the end");
        if (!haveModel) malformed("it has no model");

        json config = json::object();
        if (!configJson.empty()) {
            config = parseJson(configJson, "tokenizer_config.json");
            if (!config.is_object()) {
                throw TokenizerError(TokenizerError::Kind::malformedFile,
                                     "The tokenizer file tokenizer_config.json is not a JSON object.");
            }
        }

        // Added tokens: matched whole before anything else, ids possibly beyond the vocabulary.
        if (const auto it = top.find("added_tokens"); it != top.end() && !it->is_null()) {
            if (!it->is_array()) malformed("the field \"added_tokens\" is not a list");
            const std::size_t limit = idLimit(impl->model.vocab.size() + it->size());
            for (std::size_t i = 0; i < it->size(); ++i) {
                const json& t = (*it)[i];
                const std::string path = at("added_tokens", i);
                if (!t.is_object() || !t.contains("id") || !t["id"].is_number_integer() || !t.contains("content") ||
                    !t["content"].is_string())
                    malformed("\"" + path + "\" lacks its id or content");
                AddedToken a;
                const long long id = t["id"].get<long long>();
                if (id < 0 || static_cast<unsigned long long>(id) >= limit)
                    malformed("the field \"" + path + ".id\" is far beyond the vocabulary's size");
                a.id = static_cast<TokenId>(id);
                a.content = t["content"].get<std::string>();
                a.singleWord = boolField(t, "single_word", path, false);
                a.lstrip = boolField(t, "lstrip", path, false);
                a.rstrip = boolField(t, "rstrip", path, false);
                a.normalized = boolField(t, "normalized", path, !boolField(t, "special", path, false));
                a.special = boolField(t, "special", path, false);
                impl->addedByText.insert(a.content, a.id);
                if (impl->idToText.size() <= static_cast<std::size_t>(a.id))
                    impl->idToText.resize(static_cast<std::size_t>(a.id) + 1);
                impl->idToText[static_cast<std::size_t>(a.id)] = a.content;
                impl->addedTokens.push_back(std::move(a));
            }
        }
        impl->special.assign(impl->idToText.size(), false);
        for (const AddedToken& a : impl->addedTokens) impl->special[static_cast<std::size_t>(a.id)] = a.special;
        impl->rawMatcher.build(impl->addedTokens, false);
        impl->normalizedMatcher.build(impl->addedTokens, true);
        impl->model.finishSetup();

        if (const auto it = top.find("normalizer"); it != top.end())
            addNormalizer(*it, impl->normalizers, "normalizer");
        if (const auto it = top.find("pre_tokenizer"); it != top.end())
            addPreTokenizer(*it, impl->preTokenizers, "pre_tokenizer");
        for (std::size_t i = 0; i < impl->preTokenizers.size(); ++i) {
            if (impl->preTokenizers[i].kind == PreTokenizerStep::Kind::byteLevel) {
                if (i + 1 != impl->preTokenizers.size())
                    unsupported("a byte-level pre-tokenizer followed by further steps");
                impl->byteLevelInput = true;
            }
        }
        findMarkerJoins(*impl);
        if (const auto it = top.find("post_processor"); it != top.end()) addPostProcessor(*it, *impl, "post_processor");
        if (const auto it = top.find("decoder"); it != top.end()) addDecoder(*it, impl->decoders, "decoder");
        buildPieces(*impl);

        // Llama- and Gemma-class tokenizers frame sequences by their config's
        // add_bos_token / add_eos_token, whatever the post-processor says.
        const std::string tokenizerClass = stringField(config, "tokenizer_class", {});
        const bool framedByConfig = tokenizerClass.rfind("LlamaTokenizer", 0) == 0 ||
                                    tokenizerClass.rfind("GemmaTokenizer", 0) == 0 ||
                                    tokenizerClass.rfind("CodeLlamaTokenizer", 0) == 0;

        impl->bos = tokenText(config, "bos_token");
        impl->eos = tokenText(config, "eos_token");
        impl->unk = tokenText(config, "unk_token");
        if (!impl->unk && impl->model.unknownId)
            impl->unk = impl->idToText[static_cast<std::size_t>(*impl->model.unknownId)];

        if (framedByConfig && (config.contains("add_bos_token") || config.contains("add_eos_token"))) {
            impl->prefixIds.clear();
            impl->suffixIds.clear();
            auto idFor = [&](const std::optional<std::string>& t) -> std::optional<TokenId> {
                if (!t) return std::nullopt;
                if (const TokenId a = impl->addedByText.find(*t); a >= 0) return a;
                if (const TokenId v = impl->model.vocab.find(*t); v >= 0) return v;
                return std::nullopt;
            };
            if (boolField(config, "add_bos_token", {}, false)) {
                if (const auto id = idFor(impl->bos)) impl->prefixIds.push_back(*id);
            }
            if (boolField(config, "add_eos_token", {}, false)) {
                if (const auto id = idFor(impl->eos)) impl->suffixIds.push_back(*id);
            }
        }

        for (auto it = config.begin(); it != config.end(); ++it) {
            const std::string& key = it.key();
            if (key.size() > 6 && key.compare(key.size() - 6, 6, "_token") == 0) {
                if (const auto text = tokenText(config, key.c_str())) impl->templateTokens[key] = *text;
            }
        }

        const std::string templateOrigin =
            chatTemplate ? "the model's chat template file" : "tokenizer_config.json (field \"chat_template\")";
        if (!chatTemplate) {
            if (const auto it = config.find("chat_template"); it != config.end() && !it->is_null()) {
                if (it->is_string()) {
                    chatTemplate = it->get<std::string>();
                } else if (it->is_array()) {
                    for (const auto& named : *it) {
                        if (named.is_object() && named.contains("name") && named["name"] == "default" &&
                            named.contains("template") && named["template"].is_string())
                            chatTemplate = named["template"].get<std::string>();
                    }
                }
            }
        }
        if (chatTemplate) {
            impl->chatTemplateSource = *chatTemplate;
            try {
                impl->chatTemplate = ChatTemplate::parse(*chatTemplate);
            } catch (const ChatTemplateError& e) {
                // Reported when a chat is rendered; the message says where the template came from.
                std::string m = e.message();
                const std::string_view lead = "The chat template";
                if (m.rfind(lead, 0) == 0) m.insert(lead.size(), " from " + templateOrigin);
                impl->chatTemplateProblem = ChatTemplateError(e.kind(), m);
            }
        }
        return Tokenizer(std::move(impl));
    } catch (const json::exception&) {
        throw TokenizerError(TokenizerError::Kind::malformedFile,
                             "The tokenizer file tokenizer.json or tokenizer_config.json is damaged: a field holds the "
                             "wrong kind of value.");
    }
}

namespace {
std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw TokenizerError(TokenizerError::Kind::missingFile,
                             "The tokenizer file " + path.string() + " cannot be read.");
    }
    std::string text;
    in.seekg(0, std::ios::end);
    const auto size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size > 0) {
        text.resize(static_cast<std::size_t>(size));
        in.read(text.data(), size);
    }
    if (!in)
        throw TokenizerError(TokenizerError::Kind::missingFile,
                             "The tokenizer file " + path.string() + " cannot be read.");
    return text;
}
}  // namespace

Tokenizer Tokenizer::load(const std::filesystem::path& modelFolder) {
    const auto tokenizerJson = readFile(modelFolder / "tokenizer.json");
    if (!tokenizerJson) {
        throw TokenizerError(TokenizerError::Kind::missingFile,
                             "The model folder " + modelFolder.string() + " has no tokenizer.json.");
    }
    const auto config = readFile(modelFolder / "tokenizer_config.json");
    std::optional<std::string> chatTemplate = readFile(modelFolder / "chat_template.jinja");
    if (!chatTemplate) {
        if (const auto wrapped = readFile(modelFolder / "chat_template.json")) {
            const json j = parseJson(*wrapped, "chat_template.json");
            if (j.is_object() && j.contains("chat_template") && j["chat_template"].is_string())
                chatTemplate = j["chat_template"].get<std::string>();
        }
    }
    return fromJson(*tokenizerJson, config.value_or(std::string()), std::move(chatTemplate));
}

}  // namespace murvel

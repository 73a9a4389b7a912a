// tokenizer.json's text pipeline: "normalizer", "pre_tokenizer", "post_processor" and "decoder".
#include "Tokenizers/Detail/LoadingParts.hpp"
#include "Tokenizers/Detail/SplitPattern.hpp"
#include "Tokenizers/Detail/Utf8.hpp"

namespace murvel::tokenizerloading {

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

}  // namespace murvel::tokenizerloading

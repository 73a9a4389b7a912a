// Reading tokenizer.json / tokenizer_config.json into the tables of Tokenizer::Impl.
#include "Tokenizers/Detail/ByteLevel.hpp"
#include "Tokenizers/Detail/JsonScanner.hpp"
#include "Tokenizers/Detail/LoadingParts.hpp"
#include "Tokenizers/Detail/TokenizerImpl.hpp"
#include "Tokenizers/Detail/Utf8.hpp"

#include "MurvelBase/FileRead.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <sstream>

namespace murvel {

using namespace tokenizerloading;

namespace {

// Accepts a token written as a plain string or as an object with a string "content". Anything
// else, such as null or a bool, counts as not set.
std::optional<std::string> tokenText(const json& config, const char* key) {
    if (!config.is_object()) return std::nullopt;
    const auto it = config.find(key);
    if (it == config.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object() && it->contains("content") && (*it)["content"].is_string())
        return (*it)["content"].get<std::string>();
    return std::nullopt;
}

// Decides whether the decoder list fits one of the fast paths of decodeFast() and, if so, works
// out every id's output in advance. If it does not fit, fastDecode stays as it was and decode()
// runs the steps one by one.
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
        // The strip can be folded in only after a fuse, when it acts on the whole text, and only
        // if it takes spaces from the front alone. decodeFast() then needs just the count.
        if (fused && i < steps.size() && steps[i].kind == K::strip && steps[i].stop == 0 && steps[i].content == " ") {
            impl.stripLeadingSpaces = steps[i].start;
            ++i;
        }
        const bool onlyReplaces = !fallback && !fused && i == steps.size();
        // Any step left over rules the fast path out, as does a byte fallback without a fuse. An
        // empty list or one of replaces only is accepted, since decoding then just joins the
        // pieces.
        if (i != steps.size() || (!fused && !onlyReplaces && !steps.empty())) return;
        impl.fastDecode = Tokenizer::Impl::FastDecode::pieces;
        (void)fallback;
    }
    // Same size as idToText, and so as special, which lets decodeFast() check an id against pieces
    // alone before reading both.
    impl.pieces.resize(impl.idToText.size());
    for (std::size_t id = 0; id < impl.idToText.size(); ++id) {
        const std::string& text = impl.idToText[id];
        TokenPiece& piece = impl.pieces[id];
        if (impl.fastDecode == Tokenizer::Impl::FastDecode::byteLevel) {
            std::string bytes;
            // Text that is not in byte-level form is kept as it stands, as in the generic decoder.
            piece.bytes = ByteLevel::unmap(text, bytes) ? std::move(bytes) : text;
            continue;
        }
        std::string t = text;
        bool fallback = false;
        for (const DecoderStep& s : steps) {
            // The order check above puts all replaces before the fallback, so they can be applied
            // to each token separately here. An empty pattern is skipped because its search would
            // not advance.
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
        // Tested after the replaces, on the text they leave. "<0x0A>" gives hi 0 and lo 10, so
        // byteValue is 10; with a character that is not a hex digit, the token stays ordinary
        // text.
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
    // A subword prefix or word suffix depends on where a piece stands in its word, so cutting the
    // word would change the tokens. Returning leaves splitAtMarkers unset and words whole.
    if (impl.byteLevelInput || bpe.ignoreMerges || !bpe.continuingSubwordPrefix.empty() || !bpe.endOfWordSuffix.empty())
        return;
    if (bpe.vocab.find(marker) < 0) return;
    std::vector<std::string> joins;
    bpe.vocab.forEach([&](std::string_view text, TokenId) {
        // Looks at each marker that is not at the start of a token. A token ",▁" records ",", and
        // tokenizeWord() then leaves "a,▁b" in one piece.
        for (std::size_t at = text.find(marker, 1); at != std::string_view::npos; at = text.find(marker, at + 1)) {
            // Steps back over continuation bytes so that the whole character before the marker is
            // taken, not just its last byte.
            std::size_t k = at - 1;
            while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
            const std::string_view c = text.substr(k, at - k);
            if (c == marker.substr(marker.size() - c.size()) && c.size() < marker.size()) continue;
            // A marker after a marker needs no entry, because tokenizeWord() does not cut inside a
            // run.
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

// The order of the stages matters. The model comes first because added tokens extend its id table;
// the special flags and decode pieces need that table at its final size; the marker check needs
// the pre-tokenizers; and the config's framing has to come after the post-processor to replace it.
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
                // The model is read straight from the scanner into the tables, so its vocabulary
                // does not first become a JSON tree. The other fields are small enough to be
                // parsed whole and are handled once the object has ended, whatever order they came
                // in.
                if (key == "model") {
                    haveModel = true;
                    readModel(in, *impl, modelFields);
                } else {
                    in.setField(key);
                    const std::string_view value = in.skipValue();
                    // The scanner stands behind the value, so subtracting its length gives where
                    // it starts, for use in error messages.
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
            // Bounds the ids, since idToText grows to the largest one and a single huge id would
            // otherwise claim that much memory.
            const std::size_t limit = idLimit(impl->model.vocab.size() + it->size());
            for (std::size_t i = 0; i < it->size(); ++i) {
                const json& t = (*it)[i];
                const std::string path = at("added_tokens", i);
                if (!t.is_object() || !t.contains("id") || !t["id"].is_number_integer() || !t.contains("content") ||
                    !t["content"].is_string())
                    malformed("\"" + path + "\" lacks its id or content");
                AddedToken a;
                const long long id = t["id"].get<long long>();
                // The negative case is tested first because the cast would turn it into a huge
                // positive number.
                if (id < 0 || static_cast<unsigned long long>(id) >= limit)
                    malformed("the field \"" + path + ".id\" is far beyond the vocabulary's size");
                a.id = static_cast<TokenId>(id);
                a.content = t["content"].get<std::string>();
                a.singleWord = boolField(t, "single_word", path, false);
                a.lstrip = boolField(t, "lstrip", path, false);
                a.rstrip = boolField(t, "rstrip", path, false);
                // Without an explicit setting, special tokens are matched in the raw text and the
                // others after normalization.
                a.normalized = boolField(t, "normalized", path, !boolField(t, "special", path, false));
                a.special = boolField(t, "special", path, false);
                impl->addedByText.insert(a.content, a.id);
                // Ids may skip ahead: with 10 entries, id 12 grows the table to 13 and leaves 10
                // and 11 empty.
                if (impl->idToText.size() <= static_cast<std::size_t>(a.id))
                    impl->idToText.resize(static_cast<std::size_t>(a.id) + 1);
                // An added token that reuses a vocabulary id replaces the text that id decodes to.
                impl->idToText[static_cast<std::size_t>(a.id)] = a.content;
                impl->addedTokens.push_back(std::move(a));
            }
        }
        // Done after the loop, when the table has its final size. Vocabulary entries start as not
        // special.
        impl->special.assign(impl->idToText.size(), false);
        for (const AddedToken& a : impl->addedTokens) impl->special[static_cast<std::size_t>(a.id)] = a.special;
        // encode() runs this matcher on the text as given; encodeText() runs the next one on
        // normalized text.
        impl->rawMatcher.build(impl->addedTokens, false);
        impl->normalizedMatcher.build(impl->addedTokens, true);
        impl->model.finishSetup();

        if (const auto it = top.find("normalizer"); it != top.end())
            addNormalizer(*it, impl->normalizers, "normalizer");
        if (const auto it = top.find("pre_tokenizer"); it != top.end())
            addPreTokenizer(*it, impl->preTokenizers, "pre_tokenizer");
        for (std::size_t i = 0; i < impl->preTokenizers.size(); ++i) {
            // Byte-level has to be the last step because the flag applies to every word that
            // reaches the model, with no step in between to see the mapped form.
            if (impl->preTokenizers[i].kind == PreTokenizerStep::Kind::byteLevel) {
                if (i + 1 != impl->preTokenizers.size())
                    unsupported("a byte-level pre-tokenizer followed by further steps");
                impl->byteLevelInput = true;
            }
        }
        // Has to follow the loop above, as it reads byteLevelInput.
        findMarkerJoins(*impl);
        if (const auto it = top.find("post_processor"); it != top.end()) addPostProcessor(*it, *impl, "post_processor");
        if (const auto it = top.find("decoder"); it != top.end()) addDecoder(*it, impl->decoders, "decoder");
        // Needs both the decoder steps and the finished idToText.
        buildPieces(*impl);

        // Llama- and Gemma-class tokenizers frame sequences by their config's
        // add_bos_token / add_eos_token, whatever the post-processor says.
        const std::string tokenizerClass = stringField(config, "tokenizer_class", {});
        // rfind at position 0 tests for a prefix, so names with an ending, such as
        // "LlamaTokenizerFast", match too.
        const bool framedByConfig = tokenizerClass.rfind("LlamaTokenizer", 0) == 0 ||
                                    tokenizerClass.rfind("GemmaTokenizer", 0) == 0 ||
                                    tokenizerClass.rfind("CodeLlamaTokenizer", 0) == 0;

        impl->bos = tokenText(config, "bos_token");
        impl->eos = tokenText(config, "eos_token");
        impl->unk = tokenText(config, "unk_token");
        // The config's unknown token wins; the model's own fills in when the config names none.
        if (!impl->unk && impl->model.unknownId)
            impl->unk = impl->idToText[static_cast<std::size_t>(*impl->model.unknownId)];

        // One of the two flags is enough to drop the post-processor's framing, and a missing flag
        // counts as false. With only add_bos_token true, prefixIds holds the BOS and suffixIds is
        // empty. With neither flag present, the post-processor's ids stay.
        if (framedByConfig && (config.contains("add_bos_token") || config.contains("add_eos_token"))) {
            impl->prefixIds.clear();
            impl->suffixIds.clear();
            // Looks in the same order as tokenToId(), added tokens first. A token with no id adds
            // nothing to the frame.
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
            // Picks up every named token for use as a template variable. A key such as
            // "add_bos_token" ends the same way, but its bool value makes tokenText() return
            // nothing.
            if (key.size() > 6 && key.compare(key.size() - 6, 6, "_token") == 0) {
                if (const auto text = tokenText(config, key.c_str())) impl->templateTokens[key] = *text;
            }
        }

        // Has to be worked out before the config's field may fill chatTemplate, or the origin
        // would be named wrongly.
        const std::string templateOrigin =
            chatTemplate ? "the model's chat template file" : "tokenizer_config.json (field \"chat_template\")";
        if (!chatTemplate) {
            if (const auto it = config.find("chat_template"); it != config.end() && !it->is_null()) {
                if (it->is_string()) {
                    chatTemplate = it->get<std::string>();
                } else if (it->is_array()) {
                    // Of a list of named templates only "default" is used; if none has that name,
                    // the tokenizer has no chat template.
                    for (const auto& named : *it) {
                        if (named.is_object() && named.contains("name") && named["name"] == "default" &&
                            named.contains("template") && named["template"].is_string())
                            chatTemplate = named["template"].get<std::string>();
                    }
                }
            }
        }
        if (chatTemplate) {
            // Stored before parsing, so chatTemplate() still returns the text when the parse fails
            // and applyChatTemplate() can tell a broken template from an absent one.
            impl->chatTemplateSource = *chatTemplate;
            try {
                impl->chatTemplate = ChatTemplate::parse(*chatTemplate);
            } catch (const ChatTemplateError& e) {
                // Reported when a chat is rendered; the message says where the template came from.
                std::string m = e.message();
                const std::string_view lead = "The chat template";
                // Puts the origin behind the opening words, as in "The chat template from the
                // model's chat template file". Messages that begin differently are kept unchanged.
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
    // An absent file, or a path that is not a regular file, is no error here and gives nullopt;
    // the caller decides whether it was required. A file that is there but cannot be read throws.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    auto text = readWholeFile(path, ec);
    if (!text)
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
    // The first source found wins: chat_template.json is opened only without the .jinja file, and
    // the config's field is used by fromJson() only when neither gave a template.
    std::optional<std::string> chatTemplate = readFile(modelFolder / "chat_template.jinja");
    if (!chatTemplate) {
        if (const auto wrapped = readFile(modelFolder / "chat_template.json")) {
            const json j = parseJson(*wrapped, "chat_template.json");
            if (j.is_object() && j.contains("chat_template") && j["chat_template"].is_string())
                chatTemplate = j["chat_template"].get<std::string>();
        }
    }
    // A missing config becomes an empty string, which fromJson() treats as an empty object.
    return fromJson(*tokenizerJson, config.value_or(std::string()), std::move(chatTemplate));
}

}  // namespace murvel

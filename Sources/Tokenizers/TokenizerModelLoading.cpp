// tokenizer.json's "model": the vocabulary, the merges and the BPE options.
#include "Tokenizers/Detail/LoadingParts.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace murvel::tokenizerloading {

std::size_t idLimit(std::size_t tokens) {
    return 2 * tokens + 1024;
}

namespace {

// Entries and merges go in in prefetched batches of these.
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

// "model.vocab": the vocabulary and the id table, in the file's order.
void readVocab(JsonScanner& in, Tokenizer::Impl& impl) {
    BpeModel& bpe = impl.model;
    std::vector<VocabEntry> batch(loadBatch);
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
}

// The model's other fields: its type and the BPE options.
void applyModelOptions(const json& otherFields, BpeModel& bpe) {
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
}

// "model.merges", as "left right" texts or [left, right] pairs; the rank is the order.
void readMerges(std::string_view mergesText, std::size_t mergesAt, BpeModel& bpe) {
    std::string joined;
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

}  // namespace

void readModel(JsonScanner& in, Tokenizer::Impl& impl, json& otherFields) {
    BpeModel& bpe = impl.model;
    std::string key;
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
                readVocab(in, impl);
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

    applyModelOptions(otherFields, bpe);
    if (mergesAsPairs) readMerges(mergesText, mergesAt, bpe);
}

}  // namespace murvel::tokenizerloading

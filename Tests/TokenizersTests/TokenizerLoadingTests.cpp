/*
 * Covers the life of a tokenizer from its JSON to use by several threads. Damaged or missing input
 * must end in a TokenizerError of a fitting kind. A tiny hand-written vocabulary and the fixture
 * tokenizer then show encoding, whole decoding and streamed decoding giving matching text. The
 * last test shares one tokenizer between threads and compares their results with ids computed
 * beforehand by a single thread.
 */
#include "TestSupport.hpp"

#include "Tokenizers/StreamingDecoder.hpp"
#include "Tokenizers/Tokenizer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace murvel {
namespace {

std::string tinyJson() {
    return test::readText(test::fixture("tokenizers/tiny-qwen2/tokenizer.json"));
}

// Only TokenizerError is caught below, so an exception of another type escapes the loop and fails
// the test as well.
TEST(TokenizerLoading, DamagedFilesGiveATypedErrorNeverACrash) {
    const std::string good = tinyJson();
    std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"not json", "hello"},
        {"an array", "[1, 2]"},
        {"no model", R"({"added_tokens": []})"},
        {"model without vocab", R"({"model": {"type": "BPE", "merges": []}})"},
        {"unknown model type", R"({"model": {"type": "WordPiece", "vocab": {"a": 0}}})"},
        {"merge of unknown tokens", R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a b"]}})"},
        {"merge with three parts", R"({"model": {"type": "BPE", "vocab": {"a": 0, "aa": 1}, "merges": ["a a a"]}})"},
        {"negative id", R"({"model": {"type": "BPE", "vocab": {"a": -4}, "merges": []}})"},
        {"string id", R"({"model": {"type": "BPE", "vocab": {"a": "x"}, "merges": []}})"},
        {"unknown normalizer",
         R"({"normalizer": {"type": "Wobble"}, "model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}})"},
        {"added token without id",
         R"({"added_tokens": [{"content": "x"}], "model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}})"},
        {"trailing garbage", good + "}"},
        {"bad escape", R"({"model": {"type": "BPE", "vocab": {"\q": 0}, "merges": []}})"},
    };
    // Truncations at many points, and garbled bytes, of the real file.
    for (std::size_t cut : {std::size_t{1}, good.size() / 7, good.size() / 3, good.size() / 2, good.size() - 2}) {
        // The cuts range from one remaining byte to just two lost at the end, so parsing stops at
        // different depths of the document.
        cases.emplace_back("truncated at " + std::to_string(cut), good.substr(0, cut));
    }
    for (std::size_t at : {good.size() / 5, good.size() / 2, good.size() * 4 / 5}) {
        std::string garbled = good;
        // Overwrites up to 16 bytes with an eight-byte pattern used twice: JSON punctuation, a
        // backslash, a control byte and 0xFF, which cannot occur in UTF-8. The size check in the
        // condition keeps the writes inside the string.
        for (std::size_t k = 0; k < 16 && at + k < garbled.size(); ++k)
            garbled[at + k] = static_cast<char>("{\"]:,\\\x01\xff"[k % 8]);
        cases.emplace_back("garbled at " + std::to_string(at), garbled);
    }
    for (const auto& [name, json] : cases) {
        try {
            // The result is dropped on purpose: getting past this call already means that damaged
            // input was accepted.
            Tokenizer::fromJson(json);
            ADD_FAILURE() << name << ": loaded";
        } catch (const TokenizerError& e) {
            EXPECT_FALSE(e.message().empty()) << name;
            // The text was handed over directly, so blaming a missing file would mislead the
            // caller.
            EXPECT_NE(e.kind(), TokenizerError::Kind::missingFile) << name;
        }
    }
    // Here the tokenizer JSON is good and only the second argument, the configuration, is broken;
    // that must not be ignored.
    EXPECT_THROW(Tokenizer::fromJson(good, "{not json"), TokenizerError);
}

TEST(TokenizerLoading, MissingFolderOrFileIsMissingFile) {
    try {
        Tokenizer::load(test::fixture("tokenizers/no-such-model"));
        FAIL();
    } catch (const TokenizerError& e) {
        EXPECT_EQ(e.kind(), TokenizerError::Kind::missingFile);
        // The message has to name the file that was looked for, so that a user can tell what to
        // supply.
        EXPECT_NE(e.message().find("tokenizer.json"), std::string::npos);
    }
}

// A hand-written SentencePiece-style tokenizer: byte fallback, unknown
// fusion, Strip decoder, a BOS from the template post-processor.
const char* const kMetaspaceJson = R"({
  "added_tokens": [{"id": 0, "content": "<unk>", "special": true}, {"id": 1, "content": "<s>", "special": true},
                   {"id": 2, "content": "</s>", "special": true}],
  "normalizer": {"type": "Sequence", "normalizers": [{"type": "Prepend", "prepend": "▁"}, {"type": "Replace", "pattern": {"String": " "}, "content": "▁"}]},
  "pre_tokenizer": null,
  "post_processor": {"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
                     "special_tokens": {"<s>": {"id": "<s>", "ids": [1], "tokens": ["<s>"]}}},
  "decoder": {"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": "▁"}, "content": " "}, {"type": "ByteFallback"}, {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]},
  "model": {"type": "BPE", "unk_token": "<unk>", "fuse_unk": true, "byte_fallback": true,
            "vocab": {"<unk>": 0, "<s>": 1, "</s>": 2, "▁": 3, "h": 4, "i": 5, "hi": 6, "▁hi": 7, "<0xE2>": 8, "<0x82>": 9, "<0xAC>": 10},
            "merges": [["h", "i"], ["▁", "hi"]]}
})";

TEST(TokenizerLoading, SentencePieceStyleEncodeAndDecode) {
    const Tokenizer t =
        Tokenizer::fromJson(kMetaspaceJson, R"({"bos_token": "<s>", "eos_token": "</s>", "unk_token": "<unk>"})");
    // The normalizer turns "hi hi" into "▁hi▁hi". In each half h and i merge to "hi" (6), then "▁"
    // and "hi" to "▁hi" (7), which gives 7, 7. The template puts <s> (1) in front only when
    // special tokens are asked for.
    EXPECT_EQ(t.encode("hi hi", true), (std::vector<TokenId>{1, 7, 7}));
    EXPECT_EQ(t.encode("hi", false), (std::vector<TokenId>{7}));
    EXPECT_TRUE(t.addsBosToken());
    EXPECT_EQ(t.bosTokenId(), 1);
    // "€" is not in the vocabulary: its three bytes; "xy" is unknown, fused.
    EXPECT_EQ(t.encode("hi€xy", false), (std::vector<TokenId>{7, 8, 9, 10, 0}));
    // Strip removes one space at the start of the joined text. Here the text starts with "<s>", so
    // the space after it stays. In the next check <s> is skipped, the text starts with that space,
    // and it goes.
    EXPECT_EQ(t.decode(std::vector<TokenId>{1, 7, 8, 9, 10, 7}), "<s> hi€ hi");
    EXPECT_EQ(t.decode(std::vector<TokenId>{1, 7, 8, 9, 10, 7}, true), "hi€ hi");
    // Token 8 is the lone byte 0xE2, the first of a three-byte character, and the "▁hi" after it
    // ends the run before the character is complete.
    EXPECT_EQ(t.decode(std::vector<TokenId>{7, 8, 7}), "hi\xEF\xBF\xBD hi")
        << "a broken byte run becomes one U+FFFD per byte";

    StreamingDecoder stream(t, true);
    std::vector<std::string> parts;
    // The parts are std::string, so each piece is copied out before the next push and does not
    // depend on how long a pushed piece stays valid.
    for (const TokenId id : {1, 7, 8, 9, 10, 7}) parts.emplace_back(stream.push(id));
    stream.finish();
    EXPECT_EQ(parts, (std::vector<std::string>{"", "hi", "", "", "€", " hi"}))
        << "held back until the character is whole";
    EXPECT_EQ(stream.text(), "hi€ hi");
}

TEST(TokenizerLoading, ByteLevelStreamHoldsBackPartialCharacters) {
    const Tokenizer t = Tokenizer::load(test::fixture("tokenizers/tiny-qwen2"));
    // Characters of three and four bytes give the byte-level tokens a chance to end in the middle
    // of a character.
    const std::string text = "emoji 😀👍🏽 and 日本語, then ascii";
    const std::vector<TokenId> ids = t.encode(text, false);
    StreamingDecoder stream(t);
    for (const TokenId id : ids) {
        const std::string_view piece = stream.push(id);
        // With signed char, a value of at least 0 is ASCII; the mask accepts a continuation byte,
        // 10xxxxxx. A piece ending in a lead byte, such as the 0xF0 that opens an emoji, has let
        // go of a character too early and fails.
        EXPECT_TRUE(piece.empty() || piece.back() >= 0 || (static_cast<unsigned char>(piece.back()) & 0xC0) == 0x80);
        EXPECT_EQ(text.compare(0, stream.text().size(), stream.text()), 0) << "released text is always a prefix";
    }
    stream.finish();
    EXPECT_EQ(stream.text(), text);
    EXPECT_EQ(t.decode(ids), text);
    // Invalid input bytes are replaced before encoding, never passed on raw.
    EXPECT_EQ(t.decode(t.encode("a\xff"
                                "b",
                                false)),
              "a\xEF\xBF\xBD"
              "b");
}

}  // namespace
}  // namespace murvel

namespace murvel {
namespace {

// One tokenizer shared by several threads, each with its own word cache:
// every thread must get what a lone caller gets.
TEST(TokenizerSharing, ConcurrentEncodesAgreeWithASingleThread) {
    const Tokenizer shared = Tokenizer::load(test::fixture("tokenizers/tiny-qwen2"));
    // Its vocabulary has just 11 entries, so words cached for one tokenizer and wrongly used for
    // the other would change the ids being compared.
    const Tokenizer other = Tokenizer::fromJson(kMetaspaceJson);
    std::vector<std::string> texts;
    // The lines differ in their number and share all other words, so the caches are filled and
    // then hit again and again.
    for (int i = 0; i < 200; ++i)
        texts.push_back("line " + std::to_string(i) + ": the quick brown fox, naïve café 😀 hi hi\n");
    std::vector<std::vector<TokenId>> expected;
    // Filled before the first thread starts and only read afterwards, so the workers need no lock
    // for it.
    for (const auto& t : texts) expected.push_back(shared.encode(t, false));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        // w is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference, which holds because the threads are joined before those variables
        // go away.
        threads.emplace_back([&, w] {
            for (int round = 0; round < 5; ++round) {
                for (std::size_t i = 0; i < texts.size(); ++i) {
                    // 7 and 200 have no common factor, so each worker meets every text once per
                    // round, in an order shifted by its number: worker 1 takes 1, 8, 15 and so on.
                    // The threads are thus mostly busy with different texts.
                    const std::size_t k = (i * 7 + static_cast<std::size_t>(w)) % texts.size();
                    if (shared.encode(texts[k], false) != expected[k]) ++mismatches;
                    other.encode(texts[k], false);  // a second tokenizer on the same thread's cache
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    // Read after the joins, when all 4 * 5 * 200 = 4000 comparisons are done.
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace murvel

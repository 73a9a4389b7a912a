/*
 * Checks the two inner stages of encoding on their own: cutting text into pieces and merging a
 * piece into tokens. Each stage has a fast and a general way to its result, and the tests run both
 * over the golden texts and demand equal output. A small table of hand-checked splits also pins
 * the result itself, since two implementations could agree and both be wrong.
 */
#include "TestSupport.hpp"

#include "Tokenizers/Detail/BpeModel.hpp"
#include "Tokenizers/Detail/SplitPattern.hpp"
#include "Tokenizers/Detail/TokenizerImpl.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace murvel {
namespace {

// Keeps just the "text" field of each row, because these tests compare implementations with each
// other and not with the stored ids.
std::vector<std::string> goldenTexts(const std::string& family) {
    std::istringstream in(test::readText(test::fixture("tokenizers/" + family + ".ids.jsonl")));
    std::vector<std::string> texts;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) texts.push_back(nlohmann::json::parse(line)["text"]);
    }
    return texts;
}

// The hand-written matchers must split exactly as a general regex engine
// does with the same pattern.
TEST(SplitPattern, HandWrittenMatchersAgreeWithTheRegexEngine) {
    // The second member only names the golden file that supplies the texts, so the gpt2 pattern
    // can run over the qwen3 strings.
    const std::pair<std::string_view, const char*> patterns[] = {
        {KnownSplitRegex::qwen2, "qwen3"}, {KnownSplitRegex::llama3, "llama3"}, {KnownSplitRegex::gpt2, "qwen3"}};
    for (const auto& [pattern, family] : patterns) {
        const auto fast = SplitPattern::regex(std::string(pattern));
        const auto general = SplitPattern::generalRegex(std::string(pattern));
        // Without this check regex() might hand back a general engine, and the comparison would
        // then prove nothing about the hand-written matcher.
        ASSERT_TRUE(fast->isHandWritten());
        std::size_t failures = 0;
        for (const std::string& text : goldenTexts(family)) {
            std::vector<SplitPattern::Range> a, b;
            fast->findAll(text, a);
            general->findAll(text, b);
            if (a != b && ++failures <= 5) ADD_FAILURE() << pattern << "\n on " << nlohmann::json(text).dump();
        }
        EXPECT_EQ(failures, 0u);
    }
}

// Of a run of spaces before a word, the last one goes with the word: "a  b" gives "a", " ", " b".
// Under qwen2 each digit stands alone, while llama3 takes up to three, so "12345" becomes "123",
// "45". The qwen2 contractions ignore case and keep "'M" whole; gpt2 splits it into "'" and "M".
TEST(SplitPattern, SplitsAsTheRegexDefines) {
    struct Case {
        std::string_view pattern;
        std::string text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {KnownSplitRegex::qwen2, "a  b", {"a", " ", " b"}},
        {KnownSplitRegex::qwen2, "12345", {"1", "2", "3", "4", "5"}},
        {KnownSplitRegex::llama3, "12345", {"123", "45"}},
        {KnownSplitRegex::qwen2, "I'M don't", {"I", "'M", " don", "'t"}},
        {KnownSplitRegex::qwen2, "x \r\n\r\ny", {"x", " \r\n\r\n", "y"}},
        {KnownSplitRegex::qwen2, "end  ", {"end", "  "}},
        {KnownSplitRegex::gpt2, "I'M don't", {"I", "'", "M", " don", "'t"}},
    };
    for (const Case& c : cases) {
        std::vector<SplitPattern::Range> ranges;
        SplitPattern::regex(std::string(c.pattern))->findAll(c.text, ranges);
        std::vector<std::string> pieces;
        // A range holds the start and the end offset, end excluded, while substr wants a length:
        // the range 1 to 3 is the two bytes from offset 1.
        for (const auto& [b, e] : ranges) pieces.push_back(c.text.substr(b, e - b));
        EXPECT_EQ(pieces, c.pieces) << nlohmann::json(c.text).dump();
    }
}

// Merging by repeated scans (short words) and by a priority queue (long
// words) must give the same tokens.
TEST(BpeModel, ScanAndHeapMergesAgree) {
    // Whole golden strings as single byte-level words: long ones included.
    const Tokenizer& tokenizer = test::referenceTokenizer("qwen3");
    // Going straight to the model skips the splitting, which would otherwise cut the text into
    // short words and leave the heap merge little to do.
    const BpeModel& model = tokenizer.impl().model;
    std::size_t failures = 0;
    for (const std::string& text : goldenTexts("qwen3")) {
        std::vector<std::int32_t> scan, heap;
        // The strategy is forced in both calls, so short texts also go through the heap and long
        // ones through the scan.
        model.tokenize(text, true, scan, BpeModel::Strategy::scan);
        model.tokenize(text, true, heap, BpeModel::Strategy::heap);
        if (scan != heap && ++failures <= 5) ADD_FAILURE() << nlohmann::json(text).dump();
    }
    EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace murvel

/*
 * Loads the small tokenizer from the fixtures and checks it against its own golden ids and its
 * known special tokens. It needs no installed reference files, unlike the per-family comparison.
 */
#include "TestSupport.hpp"

#include "Tokenizers/Tokenizer.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

// The tiny test model ships its own byte-level tokenizer (Qwen2 split regex,
// ChatML special tokens); its golden file lists the ids of some texts.
TEST(TinyModelTokenizer, EncodesTheGoldenCases) {
    const Tokenizer tokenizer = Tokenizer::load(test::fixture("tokenizers/tiny-qwen2"));
    // Plain auto copies the array out of the temporary document, which is destroyed at the end of
    // this statement; a reference would dangle.
    const auto cases = test::readJson(test::fixture("tokenizers/tiny-qwen2/tokenizer_cases.json"))["tokenizer_cases"];
    // An empty list would let the loop below pass without a single comparison.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const std::string text = c["text"];
        const std::vector<TokenId> expected = c["ids"];
        EXPECT_EQ(tokenizer.encode(text, false), expected) << text;
        EXPECT_EQ(tokenizer.encode(text, true), expected) << "no BOS for this family: " << text;
    }
}

TEST(TinyModelTokenizer, KnowsItsSpecialTokens) {
    const Tokenizer tokenizer = Tokenizer::load(test::fixture("tokenizers/tiny-qwen2"));
    // The ids run from 0 to 4095 and the three special tokens take the last places: 4093 is
    // <|endoftext|>, 4094 <|im_start|> and 4095 <|im_end|>. The last one also serves as the end
    // token.
    EXPECT_EQ(tokenizer.vocabularySize(), 4096u);
    EXPECT_EQ(tokenizer.tokenToId("<|im_end|>"), 4095);
    EXPECT_EQ(tokenizer.idToToken(4094), "<|im_start|>");
    EXPECT_EQ(tokenizer.eosToken(), "<|im_end|>");
    EXPECT_EQ(tokenizer.eosTokenId(), 4095);
    EXPECT_EQ(tokenizer.bosToken(), std::nullopt);
    EXPECT_EQ(tokenizer.unknownToken(), std::nullopt);
    EXPECT_FALSE(tokenizer.addsBosToken());
    EXPECT_EQ(tokenizer.specialTokenTexts(), (std::vector<std::string>{"<|endoftext|>", "<|im_start|>", "<|im_end|>"}));
    EXPECT_TRUE(tokenizer.isSpecial(4093));
    EXPECT_FALSE(tokenizer.isSpecial(100));
}

}  // namespace
}  // namespace murvel

#include "TestSupport.hpp"

#include "Tokenizers/TokenizerTokenCounter.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

TEST(TokenizerTokenCounter, CountsTheIdsOfEncodeAndSkipsItForEmptyText) {
    int calls = 0;
    const TokenizerTokenCounter counter([&](std::string_view text) {
        ++calls;
        // One id per byte makes the expected count plain: "abcd" must give 4. The calls counter
        // shows that empty text gets its 0 without any encoding.
        return std::vector<TokenId>(text.size(), 7);
    });
    EXPECT_EQ(counter.tokenCount(""), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(counter.tokenCount("abcd"), 4);
    EXPECT_EQ(calls, 1);
}

TEST(TokenizerTokenCounter, CountsWithARealTokenizer) {
    const Tokenizer tokenizer = Tokenizer::load(test::fixture("tokenizers/tiny-qwen2"));
    const TokenCounting& counter = TokenizerTokenCounter::forTokenizer(tokenizer);
    EXPECT_EQ(counter.tokenCount("Hello, world!"), 6);
}

} // namespace
} // namespace murvel

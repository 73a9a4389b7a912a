/*
 * Checks the two tokenizer adapters: one against the library loaded from the same model folder,
 * the other against a counting fake. Expected ids and text come from the library itself, so the
 * first test holds no fixed token values.
 */
#include "ModelRuntime/TokenizerAdapter.hpp"
#include "ModelRuntime/TokenizerTokenCounter.hpp"

#include "Support/RuntimeHarness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace murvel {

TEST(HuggingFaceTokenizer, ForwardsToTheLibraryAndMapsAMissingTemplate) {
    auto tokenizer = HuggingFaceTokenizerLoader().load(testing::tinyModelFolder());
    auto upstream = Tokenizer::load(testing::tinyModelFolder());
    EXPECT_EQ(tokenizer->encode("Hello there", false), upstream.encode("Hello there", false));
    auto ids = tokenizer->encode("Hello there", false);
    EXPECT_EQ(tokenizer->decode(ids, false), upstream.decode(ids, false));
    EXPECT_EQ(tokenizer->eosToken(), upstream.eosToken());

    // Without a chat template the runtime's own error comes out, not the library's.
    std::ifstream in(testing::tinyModelFolder() / "tokenizer.json");
    std::stringstream json;
    json << in.rdbuf();
    // Built from the text of tokenizer.json alone, without the folder's other files.
    HuggingFaceTokenizer bare(Tokenizer::fromJson(json.str()));
    nlohmann::json messages = nlohmann::json::array({{{"role", "user"}, {"content", "a"}}});
    EXPECT_THROW(bare.applyChatTemplate(messages, nullptr, nullptr), MissingChatTemplateError);
}

TEST(TokenizerTokenCounter, CountsWithTheEncodeFunction) {
    int calls = 0;
    TokenizerTokenCounter counter([&](std::string_view text) {
        ++calls;
        // One token per byte, so "abcd" must count as 4.
        return std::vector<std::int32_t>(text.size(), 1);
    });
    EXPECT_EQ(counter.tokenCount(""), 0);
    // Empty text is answered as zero without calling the encode function.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(counter.tokenCount("abcd"), 4);
    EXPECT_EQ(calls, 1);
}

}  // namespace murvel

// A generated model larger than the test tokenizer gets a tokenizer of its own size.
#include "LocalLMTesting/ModelMaker.hpp"
#include "TestSupport/TemporaryFolder.hpp"
#include "Tokenizers/Tokenizer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace murvel {
namespace {

TEST(GrownTokenizer, EveryIdOfALargerModelDecodesToText) {
    testing::TemporaryFolder folder("murvel-grown-tokenizer");
    RandomModelSpec spec = RandomModelSpec::tiny();
    spec.vocabulary = 9000;
    spec.tokenizerSource = fixtureTokenizerFolder(MURVEL_SOURCE_DIR);
    writeRandomModel(folder.path(), spec);

    const Tokenizer grown = Tokenizer::load(folder.path());
    const Tokenizer fixture = Tokenizer::load(*spec.tokenizerSource);
    ASSERT_EQ(grown.vocabularySize(), 9000u);
    // The model's end-of-sequence id is the tokenizer's end token, as in the fixture.
    nlohmann::json config = nlohmann::json::parse(std::ifstream(folder / "config.json"));
    EXPECT_EQ(grown.tokenToId("<|im_end|>"), config.at("eos_token_id").get<TokenId>());
    EXPECT_EQ(grown.tokenToId("<|endoftext|>"), 8997);
    EXPECT_TRUE(grown.isSpecial(8999));
    for (TokenId id = 0; id < 8997; id += 97) {
        const TokenId one[] = {id};
        EXPECT_FALSE(grown.decode(one).empty()) << id;
    }
    // The old ids keep their text, and text still round-trips, through the new tokens too.
    for (TokenId id : {0, 300, 4000, 4092}) EXPECT_EQ(grown.idToToken(id), fixture.idToToken(id)) << id;
    const std::string text = "Thanks so much for the quick reply.<|im_end|> Next steps follow";
    EXPECT_EQ(grown.decode(grown.encode(text, false)), text);
    const TokenId spare[] = {8000, 8996};
    EXPECT_EQ(grown.decode(grown.encode(grown.decode(spare), false)), grown.decode(spare));
}

}  // namespace
}  // namespace murvel

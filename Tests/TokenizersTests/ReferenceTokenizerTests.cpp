// Our tokenizer against the JavaScript references over the real tokenizer
// files of three families (goldens: scripts/tokenizer-reference/generate-goldens.mjs).
#include "TestSupport.hpp"

#include "Tokenizers/StreamingDecoder.hpp"
#include "Tokenizers/Tokenizer.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace murvel {
namespace {

class ReferenceTokenizer : public testing::TestWithParam<std::string> {};

std::vector<nlohmann::json> goldenRows(const std::string& family) {
    std::istringstream in(test::readText(test::fixture("tokenizers/" + family + ".ids.jsonl")));
    std::vector<nlohmann::json> rows;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) rows.push_back(nlohmann::json::parse(line));
    }
    return rows;
}

TEST_P(ReferenceTokenizer, EncodesEveryGoldenStringToTheReferenceIds) {
    const Tokenizer& tokenizer = test::referenceTokenizer(GetParam());
    const auto rows = goldenRows(GetParam());
    ASSERT_GE(rows.size(), 5000u);
    std::size_t failures = 0;
    for (const auto& row : rows) {
        const std::string text = row["text"];
        const std::vector<TokenId> expected = row["ids"];
        const std::vector<TokenId> got = tokenizer.encode(text, false);
        std::vector<TokenId> expectedWithSpecial = expected;
        if (row.contains("prefix")) {
            const std::vector<TokenId> prefix = row["prefix"];
            expectedWithSpecial.insert(expectedWithSpecial.begin(), prefix.begin(), prefix.end());
        } else if (row.contains("with_special")) {
            expectedWithSpecial = row["with_special"].get<std::vector<TokenId>>();
        }
        const bool ok = got == expected && tokenizer.encode(text, true) == expectedWithSpecial;
        if (!ok && ++failures <= 10) {
            ADD_FAILURE() << "text " << nlohmann::json(text).dump() << "\n expected " << nlohmann::json(expected).dump()
                          << "\n got      " << nlohmann::json(got).dump();
        }
    }
    EXPECT_EQ(failures, 0u) << "of " << rows.size() << " strings";
}

TEST_P(ReferenceTokenizer, DecodesTheReferenceIdsBackToTheReferenceText) {
    const Tokenizer& tokenizer = test::referenceTokenizer(GetParam());
    std::size_t failures = 0;
    for (const auto& row : goldenRows(GetParam())) {
        const std::string text = row["text"];
        const std::string expected = row.value("decoded", text);
        const std::vector<TokenId> ids = row["ids"];
        StreamingDecoder stream(tokenizer);
        for (const TokenId id : ids) stream.push(id);
        stream.finish();
        const bool ok = tokenizer.decode(ids) == expected && stream.text() == expected;
        if (!ok && ++failures <= 10) {
            ADD_FAILURE() << "ids " << nlohmann::json(ids).dump() << "\n expected " << nlohmann::json(expected).dump()
                          << "\n decoded  " << nlohmann::json(tokenizer.decode(ids)).dump() << "\n streamed "
                          << nlohmann::json(stream.text()).dump();
        }
    }
    EXPECT_EQ(failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, ReferenceTokenizer, testing::Values("qwen3", "gemma3", "llama3"));

} // namespace
} // namespace murvel

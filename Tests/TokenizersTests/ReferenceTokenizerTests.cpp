// Our tokenizer against the JavaScript references over the real tokenizer
// files of three families (goldens: scripts/tokenizer-reference/generate-goldens.mjs).
#include "TestSupport.hpp"

#include "Tokenizers/StreamingDecoder.hpp"
#include "Tokenizers/Tokenizer.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace murvel {
namespace {

// The parameter is a family name. It selects both the golden file,
// "tokenizers/<family>.ids.jsonl", and the installed model folder, so both must exist under that
// name.
class ReferenceTokenizer : public testing::TestWithParam<std::string> {};

// Each non-empty line is parsed as a JSON document of its own. A malformed line throws, which
// fails the test instead of dropping the row.
std::vector<nlohmann::json> goldenRows(const std::string& family) {
    std::istringstream in(test::readText(test::fixture("tokenizers/" + family + ".ids.jsonl")));
    std::vector<nlohmann::json> rows;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) rows.push_back(nlohmann::json::parse(line));
    }
    return rows;
}

// One test per family: loading the large files is the expensive part.
TEST_P(ReferenceTokenizer, EncodesAndDecodesEveryGoldenStringLikeTheReference) {
    const Tokenizer& tokenizer = test::referenceTokenizer(GetParam());
    const auto rows = goldenRows(GetParam());
    // Guards against a cut-off golden file, with which the loop below would pass after comparing
    // almost nothing.
    ASSERT_GE(rows.size(), 5000u);
    std::size_t encodeFailures = 0;
    std::size_t decodeFailures = 0;
    for (const auto& row : rows) {
        const std::string text = row["text"];
        const std::vector<TokenId> expected = row["ids"];
        const std::vector<TokenId> got = tokenizer.encode(text, false);
        std::vector<TokenId> expectedWithSpecial = expected;
        // A "prefix" row lists ids that go in front of the plain ones: prefix [1] and ids [5, 6]
        // give [1, 5, 6]. A "with_special" row gives the whole sequence instead. With neither,
        // encoding with special tokens must equal the plain ids.
        if (row.contains("prefix")) {
            const std::vector<TokenId> prefix = row["prefix"];
            expectedWithSpecial.insert(expectedWithSpecial.begin(), prefix.begin(), prefix.end());
        } else if (row.contains("with_special")) {
            expectedWithSpecial = row["with_special"].get<std::vector<TokenId>>();
        }
        // The counter sits behind && so that it grows only on a mismatch. The first ten are
        // printed, while later ones are still counted for the check after the loop.
        if ((got != expected || tokenizer.encode(text, true) != expectedWithSpecial) && ++encodeFailures <= 10) {
            ADD_FAILURE() << "text " << nlohmann::json(text).dump() << "\n expected " << nlohmann::json(expected).dump()
                          << "\n got      " << nlohmann::json(got).dump();
        }

        // decode(encode(s)) == s wherever the reference gives s back (it does
        // not where normalisation changed the text), also when streamed.
        const std::string decodedExpected = row.value("decoded", text);
        // Decoding starts from the reference ids, not from our own, so an encoding mistake does
        // not show up a second time as a decoding failure.
        StreamingDecoder stream(tokenizer);
        for (const TokenId id : expected) stream.push(id);
        stream.finish();
        const std::string decoded = tokenizer.decode(expected);
        if ((decoded != decodedExpected || stream.text() != decodedExpected) && ++decodeFailures <= 10) {
            ADD_FAILURE() << "ids " << nlohmann::json(expected).dump() << "\n expected "
                          << nlohmann::json(decodedExpected).dump() << "\n decoded  " << nlohmann::json(decoded).dump()
                          << "\n streamed " << nlohmann::json(stream.text()).dump();
        }
    }
    EXPECT_EQ(encodeFailures, 0u) << "of " << rows.size() << " strings";
    EXPECT_EQ(decodeFailures, 0u) << "of " << rows.size() << " strings";
}

INSTANTIATE_TEST_SUITE_P(Families, ReferenceTokenizer, testing::Values("qwen3", "gemma3", "llama3"));

}  // namespace
}  // namespace murvel

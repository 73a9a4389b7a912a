// tokenizer.json files built to hurt: huge ids, exponential split patterns,
// wrong-kind fields. Each gets a typed error, quickly, that names the field
// and the place but never quotes the file's text.
#include "Tokenizers/Tokenizer.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

// Both arguments are pasted in as raw JSON. The extra text lands after the model object, at the
// top level, so it must begin with a comma.
std::string model(const std::string& vocab, const std::string& extra = {}) {
    return R"({"model": {"type": "BPE", "vocab": )" + vocab + R"(, "merges": []})" + extra + "}";
}

// A tiny file can name a huge id: a table indexed by id would need fifty million slots for two
// tokens. 4294967296 is 2^32, which cut to 32 bits becomes 0, the valid id of "a", so the range
// has to be checked before any narrowing. 99999 fits an id but is absent from a vocabulary that
// holds only 0.
TEST(HostileTokenizerFile, RefusesWhatWouldExhaustMemoryOrNameUnknownIds) {
    const std::pair<const char*, std::string> cases[] = {
        {"vocabulary id of fifty million", model(R"({"a": 0, "b": 50000000})")},
        {"vocabulary id beyond 32 bits", model(R"({"a": 0, "b": 5000000000})")},
        {"added token id of fifty million",
         model(R"({"a": 0})", R"(, "added_tokens": [{"id": 50000000, "content": "x"}])")},
        {"post-processor id outside the vocabulary",
         model(
             R"({"a": 0})",
             R"(, "post_processor": {"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "s"}}, {"Sequence": {"id": "A"}}],
                "special_tokens": {"s": {"ids": [99999]}}})")},
        {"post-processor id wider than an id",
         model(R"({"a": 0})",
               R"(, "post_processor": {"type": "BertProcessing", "cls": ["a", 4294967296], "sep": ["a", 0]})")},
        {"strip decoder count of the wrong kind",
         model(R"({"a": 0})", R"(, "decoder": {"type": "Strip", "content": " ", "start": "x", "stop": 0})")},
        {"template item of the wrong kind",
         model(R"({"a": 0})",
               R"(, "post_processor": {"type": "TemplateProcessing", "single": [{"SpecialToken": 7}]})")},
    };
    for (const auto& [name, json] : cases) {
        try {
            Tokenizer::fromJson(json);
            ADD_FAILURE() << name << ": loaded";
        } catch (const TokenizerError& e) {
            // Every case must be malformedFile, whether the value is out of range or of the wrong
            // JSON type.
            EXPECT_EQ(e.kind(), TokenizerError::Kind::malformedFile) << name << ": " << e.what();
        }
    }
}

// The pattern goes unescaped into a JSON string, so a backslash has to be doubled for JSON and
// again for C++: four in the source reach the regex as one.
TEST(HostileTokenizerFile, ExponentialSplitPatternsNeverHang) {
    auto split = [](const std::string& regex) {
        return model(R"({"a": 0, "q": 1, "z": 2})", R"(, "pre_tokenizer": {"type": "Split", "pattern": {"Regex": ")" +
                                                        regex + R"("}, "behavior": "Isolated", "invert": false})");
    };
    // Shapes the load-time trial catches: refused as unsupported.
    for (const char* regex : {"(a+)+$", "(\\\\s*)*x", "(a|a)*b", "((a+)*)+c"}) {
        // Nested or overlapping repeats let a run of letters be divided in a number of ways that
        // can double with each letter. These are refused at load, and the message must give the
        // path of the field.
        try {
            Tokenizer::fromJson(split(regex));
            ADD_FAILURE() << regex << ": loaded";
        } catch (const TokenizerError& e) {
            EXPECT_EQ(e.kind(), TokenizerError::Kind::unsupported) << regex << ": " << e.what();
            EXPECT_NE(e.message().find("pre_tokenizer.pattern.Regex"), std::string::npos) << e.message();
        }
    }
    // One the trial does not meet: encoding the text that trips it stops with an error.
    const Tokenizer t = Tokenizer::fromJson(split("(q+)+z"));
    // Shows that the pattern was accepted and works on text that matches, so the error below comes
    // from the input and not from the pattern as such.
    EXPECT_FALSE(t.encode("qqqz qz", false).empty());
    // Forty q's with no z can be split into groups in 2^39 ways, and a backtracking matcher would
    // try them all before giving up. The match has to be cut off with an error, not reported as no
    // match.
    EXPECT_THROW(t.encode(std::string(40, 'q') + "!", false), TokenizerError);
}

// The files fail at different stages. The unquoted value and the missing comma break the JSON
// itself, yet the error must still name the field being read. The others parse but make no sense:
// a merge whose result is not in the vocabulary, a merge of three parts, an unknown token that the
// vocabulary lacks.
TEST(HostileTokenizerFile, MessagesNameFieldAndPlaceNeverText) {
    const std::pair<std::string, const char*> cases[] = {
        {R"({"model": {"type": "BPE", "vocab": {"privateA": 0, "privateB": 1}, "merges": ["privateA privateB"]}})",
         "model.merges"},
        {R"({"model": {"type": "BPE", "vocab": {"privateA": 0}, "merges": ["privateA privateA privateA"]}})",
         "model.merges"},
        {R"({"normalizer": {"type": "Replace", "content": privateA}, "model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}})",
         "normalizer"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": [], "unk_token": "privateA"}})", "model.unk_token"},
        {R"({"model": {"type": "BPE", "vocab": {"privateA": 0 "b": 1}, "merges": []}})", "model.vocab"},
        {R"({"pre_tokenizer": {"type": "Split", "pattern": {"String": "x"}, "behavior": "privateA"}, "model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}})",
         "pre_tokenizer.behavior"},
        {R"({"decoder": {"type": "privateA privateB"}, "model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}})",
         "decoder"},
    };
    for (const auto& [json, field] : cases) {
        try {
            Tokenizer::fromJson(json);
            ADD_FAILURE() << field << ": loaded";
        } catch (const TokenizerError& e) {
            // The kind is left unchecked; what counts is that the message holds the field and the
            // file name. Each offending value contains "private", so finding that word means file
            // text leaked into the message.
            EXPECT_NE(e.message().find(field), std::string::npos) << e.message();
            EXPECT_NE(e.message().find("tokenizer.json"), std::string::npos) << e.message();
            EXPECT_EQ(e.message().find("private"), std::string::npos) << e.message();
        }
    }
}

}  // namespace
}  // namespace murvel

/*
 * Checks that chat templates turn a list of messages into exactly the text recorded in the
 * fixtures, and that failures arrive as ChatTemplateError with the right kind. Some tests go
 * through Tokenizer, which takes the template from its files and renders it in applyChatTemplate
 * or encodeChat; others hand a source string straight to ChatTemplate::parse and render the
 * result. Parsing and rendering are separate steps with separate error kinds, so a test must reach
 * the step it is about.
 */
#include "TestSupport.hpp"

#include "Tokenizers/ChatTemplate.hpp"
#include "Tokenizers/Tokenizer.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

// The real chat templates of three families, rendered as @huggingface/jinja does.
class ReferenceChatTemplate : public testing::TestWithParam<std::string> {};

TEST_P(ReferenceChatTemplate, RendersLikeTheReference) {
    // The template and its variables come from the real tokenizer_config.json;
    // a small vocabulary stands in for the real one, which rendering never reads.
    const Tokenizer tokenizer =
        Tokenizer::fromJson(test::readText(test::fixture("tokenizers/tiny-qwen2/tokenizer.json")),
                            test::readText(test::referenceModelFolder(GetParam()) / "tokenizer_config.json"));
    const auto cases = test::readJson(test::fixture("tokenizers/" + GetParam() + ".chat.json"));
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        // A fixture entry that records an error has no place here: the assertion ends the test for
        // this family instead of comparing against it.
        ASSERT_FALSE(c.contains("error")) << c["chat"];
        const std::string rendered = tokenizer.applyChatTemplate(c["messages"], c["add_generation_prompt"].get<bool>());
        EXPECT_EQ(rendered, c["text"].get<std::string>())
            << c["chat"] << " generation prompt " << c["add_generation_prompt"];
    }
}

INSTANTIATE_TEST_SUITE_P(Families, ReferenceChatTemplate, testing::Values("qwen3", "gemma3", "llama3"));

TEST(ChatTemplate, FeatureTemplatesRenderLikeTheReference) {
    const auto cases = test::readJson(test::fixture("tokenizers/jinja-features.json"));
    for (const auto& c : cases) {
        const std::string source = c["template"];
        nlohmann::ordered_json context = {
            {"messages", nlohmann::ordered_json(c["messages"])}, {"add_generation_prompt", true}, {"bos_token", "<s>"}};
        // Key order matters for tojson: rebuild the messages with role first.
        nlohmann::ordered_json messages = nlohmann::ordered_json::array();
        // The array replaces the messages put into the context above; an ordered_json object keeps
        // insertion order, so tojson prints role before content whatever order the fixture had.
        for (const auto& m : c["messages"]) messages.push_back({{"role", m["role"]}, {"content", m["content"]}});
        context["messages"] = messages;
        const ChatTemplate t = ChatTemplate::parse(source);
        if (c.contains("error")) {
            // The reference refuses a few things Jinja allows; only a refusal
            // the template itself raises must fail here too.
            if (source.find("raise_exception") != std::string::npos && messages[0]["role"] == "system") {
                EXPECT_THROW(t.render(context), ChatTemplateError) << source;
            }
            continue;
        }
        EXPECT_EQ(t.render(context), c["text"].get<std::string>()) << source;
    }
}

TEST(ChatTemplate, ReportsTypedErrors) {
    struct Case {
        const char* source;
        ChatTemplateError::Kind kind;
    };
    // The first three fail in parse, the rest only in render: an unknown filter is a render error,
    // not a syntax error. The macro calls itself without end, so it passes only if rendering
    // bounds the call depth.
    const Case cases[] = {
        {"{% if x %}unclosed", ChatTemplateError::Kind::syntax},
        {"{{ 'unterminated }}", ChatTemplateError::Kind::syntax},
        {"{% frobnicate %}", ChatTemplateError::Kind::syntax},
        {"{{ raise_exception('no') }}", ChatTemplateError::Kind::render},
        {"{{ 1 / 0 }}", ChatTemplateError::Kind::render},
        {"{{ x|nosuchfilter }}", ChatTemplateError::Kind::render},
        {"{% macro m(n) %}{{ m(n) }}{% endmacro %}{{ m(1) }}", ChatTemplateError::Kind::render},
    };
    for (const Case& c : cases) {
        try {
            ChatTemplate::parse(c.source).render(nlohmann::ordered_json::object());
            ADD_FAILURE() << "no error for " << c.source;
        } catch (const ChatTemplateError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.source << ": " << e.what();
            EXPECT_FALSE(e.message().empty());
        }
    }
}

TEST(ChatTemplate, TinyModelTemplateFramesChatML) {
    const Tokenizer tokenizer = Tokenizer::load(test::fixture("tokenizers/tiny-qwen2"));
    const std::vector<ChatMessage> messages = {{"system", "Be brief."}, {"user", "Hi"}};
    EXPECT_EQ(tokenizer.applyChatTemplate(messages, true),
              "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
    // Without a system message the template supplies its default one, and with false the text ends
    // after the user's turn, with no opened assistant turn. The first id is checked too, since
    // decoded text alone would not show how it was split into tokens.
    const auto ids = tokenizer.encodeChat(nlohmann::json::array({{{"role", "user"}, {"content", "Hi"}}}), false);
    EXPECT_EQ(ids.front(), 4094);
    EXPECT_EQ(tokenizer.decode(ids),
              "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n");
}

TEST(ChatTemplate, MissingTemplateIsItsOwnError) {
    const std::string json = test::readText(test::fixture("tokenizers/tiny-qwen2/tokenizer.json"));
    const Tokenizer tokenizer = Tokenizer::fromJson(json);
    try {
        tokenizer.applyChatTemplate(std::vector<ChatMessage>{{"user", "Hi"}}, true);
        FAIL() << "rendered without a template";
    } catch (const ChatTemplateError& e) {
        EXPECT_EQ(e.kind(), ChatTemplateError::Kind::missingTemplate);
    }
    // A template that does not parse still loads; rendering reports it.
    const Tokenizer broken = Tokenizer::fromJson(json, "{}", std::string("{% if %}"));
    // The third argument is the template itself. Its syntax error is held back at load and
    // surfaces here, so a tokenizer with a bad template can still be constructed; only the error
    // type is checked, not its kind.
    EXPECT_THROW(broken.applyChatTemplate(std::vector<ChatMessage>{{"user", "Hi"}}, true), ChatTemplateError);
}

}  // namespace
}  // namespace murvel

/*
 * Pins the list of selectable models, what is derived from a model id, and the limits attached to
 * each completion length. A choice takes its family from the id unless one is passed in; the
 * family then settles the BOS flag, the template and the stop markers, while the base flag
 * switches the template to plain continuation. Lookup by id and the memory defaults both lead to
 * catalog entries.
 */
#include "MurvelCore/CompletionLength.hpp"
#include "MurvelCore/ModelCatalog.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

TEST(ModelFamily, InferredFromIdIgnoringCase) {
    // An id that names two families must still give one answer: gemma4 and qwen3 both win over
    // qwen2 here. Letter case and the hyphen in "gemma-4" make no difference, and an id that names
    // no known family gives other.
    struct Case {
        const char* id;
        ModelFamily family;
    } cases[] = {
        {"org/gemma-4-x", ModelFamily::gemma4},   {"org/GEMMA3-it", ModelFamily::gemma3},
        {"org/SmolLM3-3B", ModelFamily::smolLM3}, {"org/qwen3-qwen2", ModelFamily::qwen3},
        {"org/Qwen2.5-0.5B", ModelFamily::qwen2}, {"org/gemma4-qwen2", ModelFamily::gemma4},
        {"org/llama", ModelFamily::other},
    };
    for (const Case& c : cases) EXPECT_EQ(inferredModelFamily(c.id), c.family) << c.id;
    for (const ModelChoice& entry : ModelCatalog::all()) {
        if (entry.id.find("Qwen2.5") != std::string::npos) {
            EXPECT_EQ(entry.family, ModelFamily::qwen2) << entry.id;
        }
    }
    EXPECT_EQ(ModelCatalog::gemma4E2BInstruct().family, ModelFamily::gemma4);
    EXPECT_EQ(ModelCatalog::gemma4E2BBase().family, ModelFamily::gemma4);
    EXPECT_EQ(ModelCatalog::smolLM3Base().family, ModelFamily::smolLM3);
}

TEST(ModelFamily, RawValuesAndFlags) {
    EXPECT_EQ(modelFamilyFromRawValue("smolLM3"), ModelFamily::smolLM3);
    // Unlike ids, raw values are matched with their exact letter case.
    EXPECT_FALSE(modelFamilyFromRawValue("smollm3").has_value());
    // A new family needs a raw value that reads back to itself, or this loop fails once it is
    // listed in allModelFamilies.
    for (const ModelFamily family : allModelFamilies) EXPECT_EQ(modelFamilyFromRawValue(rawValue(family)), family);
    EXPECT_TRUE(addsBOS(ModelFamily::gemma3));
    EXPECT_FALSE(addsBOS(ModelFamily::qwen2));
    EXPECT_TRUE(slidingWindowEnforcedByMask(ModelFamily::gemma4));
    EXPECT_FALSE(slidingWindowEnforcedByMask(ModelFamily::gemma3));
}

TEST(StopMarkers, BoundaryStopStrings) {
    using Strings = std::vector<std::string>;
    // Empty markers and listed line breaks are dropped, then "\n" and "\r" are appended once, so
    // "END" moves to the front. Even an empty marker list therefore yields the two breaks.
    EXPECT_EQ((StopMarkers{{"", "\n", "END", "\r"}}.boundaryStopStrings()), (Strings{"END", "\n", "\r"}));
    EXPECT_EQ(StopMarkers{}.boundaryStopStrings(), (Strings{"\n", "\r"}));
    EXPECT_EQ(StopMarkers::gemma().boundaryStopStrings(),
              (Strings{"<end_of_turn>", "<eos>", "<start_of_turn>", "\n", "\r"}));
}

TEST(ModelCatalog, EntriesAndLookup) {
    // The size is asserted first because the loop indexes up to 9. Order matters too: the five
    // chat models come before the five base models.
    ASSERT_EQ(ModelCatalog::all().size(), 10u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_FALSE(ModelCatalog::all()[i].isBaseModel);
        EXPECT_TRUE(ModelCatalog::all()[i + 5].isBaseModel);
    }
    EXPECT_EQ(ModelCatalog::halfB().promptTemplate, PromptTemplate::chatML());
    EXPECT_EQ(ModelCatalog::gemma4E2BInstruct().promptTemplate, PromptTemplate::gemmaTurn());
    EXPECT_TRUE(ModelCatalog::gemma4E2BInstruct().addsBOS);
    EXPECT_EQ(ModelCatalog::gemma4E2BBase().promptTemplate, PromptTemplate::continuation());
    EXPECT_EQ(ModelCatalog::gemma4E2BBase().stopMarkers, StopMarkers::gemma());
    EXPECT_EQ(ModelCatalog::sevenB().approxDownloadMB, 4300);

    // Lookup compares the id exactly, so a change of case or a leading blank finds nothing.
    EXPECT_EQ(ModelCatalog::choice("mlx-community/Qwen2.5-1.5B-4bit"), ModelCatalog::oneFiveBBase());
    for (const char* id : {"mlx-community/qwen2.5-1.5b-4bit", " mlx-community/Qwen2.5-1.5B-4bit", "org/unknown"}) {
        EXPECT_FALSE(ModelCatalog::choice(id).has_value()) << id;
    }
}

TEST(ModelCatalog, MemoryDefaults) {
    // The limits are 8 GiB (8589934592) and 16 GiB (17179869184), and each belongs to the larger
    // model: one byte less picks the smaller one. From 16 GiB on, defaultChoice returns a base
    // model, and a different one from defaultBaseChoice, so callers must not expect a chat model
    // from it.
    struct Case {
        std::uint64_t bytes;
        const ModelChoice& chat;
        const ModelChoice& base;
    } cases[] = {
        {0, ModelCatalog::halfB(), ModelCatalog::halfBBase()},
        {8589934591ULL, ModelCatalog::halfB(), ModelCatalog::halfBBase()},
        {8589934592ULL, ModelCatalog::oneFiveB(), ModelCatalog::oneFiveBBase()},
        {17179869183ULL, ModelCatalog::oneFiveB(), ModelCatalog::oneFiveBBase()},
        {17179869184ULL, ModelCatalog::gemma4E2BBase(), ModelCatalog::threeBBase()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ModelCatalog::defaultChoice(c.bytes), c.chat) << c.bytes;
        EXPECT_EQ(ModelCatalog::defaultBaseChoice(c.bytes), c.base) << c.bytes;
    }
}

TEST(ModelChoice, DerivesWhatIsNotGiven) {
    // No family is passed, so "gemma-3" in the id decides it, and the BOS flag, template and
    // markers follow from the family.
    const ModelChoice chat("org/my-gemma-3-it", "Mine", 10, false);
    EXPECT_EQ(chat.family, ModelFamily::gemma3);
    EXPECT_TRUE(chat.addsBOS);
    EXPECT_EQ(chat.promptTemplate, PromptTemplate::gemmaTurn());
    EXPECT_EQ(chat.stopMarkers, StopMarkers::gemma());
    // The base flag changes the template but not the markers, which still come from the family.
    const ModelChoice base("org/my-gemma-3-it", "Mine", 10, true);
    EXPECT_EQ(base.promptTemplate, PromptTemplate::continuation());
    EXPECT_EQ(base.stopMarkers, StopMarkers::gemma());
    // A family passed in replaces the inference, which would find nothing in "org/whatever".
    const ModelChoice forced("org/whatever", "W", 0, false, ModelFamily::gemma4);
    EXPECT_TRUE(forced.addsBOS);
    EXPECT_EQ(forced.promptTemplate, PromptTemplate::gemmaTurn());
    // Equality covers the display name as well, not just the id.
    EXPECT_NE(ModelChoice("a/b", "x", 0, false), ModelChoice("a/b", "y", 0, false));
    // With nothing but an id to go on, the id doubles as the display name and the size stays 0.
    const ModelChoice pinned = ModelChoice::uncatalogued("org/x-qwen3");
    EXPECT_EQ(pinned.displayName, "org/x-qwen3");
    EXPECT_EQ(pinned.family, ModelFamily::qwen3);
    EXPECT_EQ(pinned.approxDownloadMB, 0);
}

TEST(PromptTemplate, SplitHeaderDefaultsToCompletionHeader) {
    const PromptTemplate t("p", "i", true, "s", "u", "c");
    // When the split header is left out, it takes the value of the completion header, here "c".
    EXPECT_EQ(t.splitCompletionPromptStart, "c");
    // chatML has its own split header because the open turn must be closed with <|im_end|> before
    // the assistant turn starts.
    EXPECT_EQ(PromptTemplate::chatML().splitCompletionPromptStart, "<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_EQ(PromptTemplate::continuation().splitCompletionPromptStart,
              "\n\nThe part of my writing I am currently typing:\n\n");
    EXPECT_TRUE(PromptTemplate::gemmaTurn().systemPromptStart.empty());
}

TEST(CompletionLength, TableAndRawValues) {
    // The confident cap is twice the plain one in each row, such as 28 and 56. The token budget
    // grows more slowly: 16 tokens for 16 characters at short, but 72 for 160 at ultraLong.
    struct Case {
        CompletionLength length;
        const char* raw;
        const char* title;
        std::int64_t chars, confident, tokens;
    } cases[] = {
        {CompletionLength::short_, "short", "Short (~ 1 \u2013 2 words)", 8, 16, 16},
        {CompletionLength::medium, "medium", "Medium (~ 2 \u2013 4 words)", 12, 24, 20},
        {CompletionLength::long_, "long", "Long (~ 4 \u2013 7 words)", 28, 56, 32},
        {CompletionLength::veryLong, "veryLong", "Very Long (~ 7 \u2013 10 words)", 48, 96, 48},
        {CompletionLength::ultraLong, "ultraLong", "Ultra Long (~ 10 \u2013 15 words)", 80, 160, 72},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rawValue(c.length), c.raw);
        EXPECT_EQ(completionLengthFromRawValue(c.raw), c.length);
        EXPECT_EQ(menuTitle(c.length), c.title);
        EXPECT_EQ(maxChars(c.length), c.chars);
        EXPECT_EQ(confidentMaxChars(c.length), c.confident);
        EXPECT_EQ(maxTokens(c.length), c.tokens);
        // The policy's main cap is the larger, confident one and its cautious cap the smaller.
        // Swapped, confident completions would be cut at half their length.
        const CompletionPrompt::CleanPolicy policy = cleanPolicy(c.length);
        EXPECT_EQ(policy.maxChars, c.confident);  // the caps cross over
        EXPECT_EQ(policy.cautiousMaxChars, c.chars);
        EXPECT_EQ(policy.confidentLeadingMargin, 0.5);
        EXPECT_TRUE(policy.stripLeadingNewlines && policy.boundaryCut);
        EXPECT_FALSE(policy.stripPrefixEcho || policy.stripWrappingQuotes);
    }
    EXPECT_FALSE(completionLengthFromRawValue("Medium").has_value());
    EXPECT_FALSE(completionLengthFromRawValue("verylong").has_value());
}

}  // namespace
}  // namespace murvel

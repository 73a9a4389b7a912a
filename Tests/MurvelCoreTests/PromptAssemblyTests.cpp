/*
 * Follows a prompt from the text around the caret to the string a model receives. The text is
 * split at the caret, collected into sections with the other context, given token budgets by
 * priority, and rendered in the layout of the chosen model. Early tests check these steps one at a
 * time with small numbers; later ones run the full build for every catalogued model and compare
 * its opening, its context head and its complete text. The shared helpers keep the counter and the
 * total budget the same throughout, so results differ only by context, model and persona.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "MurvelCore/ModelCatalog.hpp"
#include "MurvelCore/PromptAssembly.hpp"

namespace murvel {
namespace {

using PromptAssembly::SectionSpecs;

// Works without a loaded model and counts about four characters as one token, so the budgets below
// can be checked by hand: 8 characters cost 2.
const TokenCounting& counter() {
    return HeuristicTokenCounter::shared();
}

TextContext contextWith(std::string before, std::string after = "") {
    TextContext context;
    context.textBeforeCursor = std::move(before);
    context.textAfterCursor = std::move(after);
    return context;
}

// Returns nothing when the context yields no prompt, so callers must check before they dereference
// unless the text is known to be long enough.
std::optional<AssembledPrompt> assemble(const TextContext& context, const ModelChoice& model,
                                        std::string_view persona = "", std::string_view app = "") {
    return PromptAssembly::build(context, model, counter(), PromptAssembly::totalBudgetTokens, std::nullopt, persona,
                                 app);
}

TEST(CursorSplitTests, SplitsTheTextBeforeTheCaret) {
    // The expected parts run from farthest to nearest: text beyond the window, the finished text
    // before the current sentence, and the sentence at the caret. Joined in that order they give
    // back the input, so no character is lost.
    struct Case {
        std::string text;
        CursorSplit::Before expected;
    };
    const std::string long600(600, 'x');
    // A full stop ends a sentence only when a blank and more text follow: "e.g.the" and "A
    // sentence. " both stay whole. The blanks and line breaks after an ending stay with the
    // earlier text. Without any boundary the cut falls at full windows of 256: of 600 characters
    // the first 512 go to the far part and the last 88 stay at the caret, while exactly 256 are
    // not cut at all.
    const std::vector<Case> cases = {
        {"First one. abc", {"", "First one. ", "abc"}},
        {"two words", {"", "", "two words"}},
        {"A sentence. ", {"", "", "A sentence. "}},
        {"e.g.the", {"", "", "e.g.the"}},
        {"line one\nline", {"", "line one\n", "line"}},
        {"line one\r\nline", {"", "line one\r\n", "line"}},  // CR LF ends a line too
        {"Why? \n\n Because", {"", "Why? \n\n ", "Because"}},
        {long600, {long600.substr(0, 512), "", long600.substr(512)}},
        {std::string(256, 'y'), {"", "", std::string(256, 'y')}},
    };
    for (const Case& c : cases) EXPECT_EQ(CursorSplit::before(c.text, 256), c.expected) << c.text;
}

TEST(CursorSplitTests, SplitsTheTextAfterTheCaret) {
    EXPECT_EQ(CursorSplit::after("", 120), (CursorSplit::After{"", ""}));
    EXPECT_EQ(CursorSplit::after(std::string(100, 'a'), 120), (CursorSplit::After{std::string(100, 'a'), ""}));
    // The first 120 characters stay near the caret and the other 180 go to the second part; text
    // within the limit leaves that part empty.
    EXPECT_EQ(CursorSplit::after(std::string(300, 'a'), 120),
              (CursorSplit::After{std::string(120, 'a'), std::string(180, 'a')}));
}

TEST(PromptAssemblyTests, NothingForSelectionsOrTooLittleText) {
    TextContext selected = contextWith(std::string(3000, 'a'));
    // A selection rules out a prompt whatever the length: the 3000 typed characters do not help.
    selected.selectedText = "a";
    EXPECT_FALSE(assemble(selected, ModelCatalog::halfB()));
    // Outer blanks don't count, so " a " is a single character and too little, while "ab" is
    // enough.
    EXPECT_FALSE(assemble(contextWith(" a "), ModelCatalog::halfB()));
    EXPECT_TRUE(assemble(contextWith("ab"), ModelCatalog::halfB()));
}

TEST(PromptAssemblyTests, FramingOfEachLayout) {
    const PromptTemplate& chat = PromptTemplate::chatML();
    // With no sections the user turn stays in place but empty. The assistant turn has no end
    // marker, so the model carries on from "Hi th" instead of starting a reply, and the blanks
    // typed after it are cut from the prompt.
    EXPECT_EQ(assemble(contextWith("Hi th \t "), ModelCatalog::halfB())->text,
              "<|im_start|>system\n" + chat.completionInstructions +
                  "<|im_end|>\n<|im_start|>user<|im_end|>\n<|im_start|>assistant\nHi th");
    // This layout has no system turn, so the instructions move into the user turn.
    EXPECT_EQ(assemble(contextWith("Hi th"), ModelCatalog::gemma4E2BInstruct())->text,
              "<start_of_turn>user\n" + chat.completionInstructions + "<end_of_turn>\n<start_of_turn>model\nHi th");

    const PromptTemplate& base = PromptTemplate::continuation();
    // With only a sentence to show, the prefix loses its last two characters before the "My
    // writing:" heading follows. The next case has earlier text, keeps the prefix whole and uses a
    // different pair of headings.
    std::string prefix = base.basePromptPrefix.substr(0, base.basePromptPrefix.size() - 2);
    EXPECT_EQ(assemble(contextWith("Hi th"), ModelCatalog::halfBBase())->text, prefix + "\n\nMy writing:\n\nHi th");
    EXPECT_EQ(assemble(contextWith("Done here. Next"), ModelCatalog::halfBBase())->text,
              base.basePromptPrefix + "My text so far, up to the part I am currently typing:\nDone here. " +
                  "\n\nThe part of my writing I am currently typing:\n\nNext");

    auto prompt = assemble(contextWith("Trailing  \t"), ModelCatalog::halfB());
    // The continued text keeps the blanks that the prompt drops, so the caller can still tell what
    // was really typed before the caret.
    EXPECT_EQ(prompt->continuedText, "Trailing  \t");
    EXPECT_TRUE(prompt->text.ends_with("Trailing"));
}

TEST(PromptAssemblyTests, SectionsRenderInOrderWithTheirHeadings) {
    TextContext context = contextWith("So far. Now typ", "next words");
    context.appName = "Mail";
    context.clipboardText = "  copied  ";
    context.screenText = "on screen";
    auto prompt = assemble(context, ModelCatalog::halfB(), "I am Ada.", "Be formal.");
    ASSERT_TRUE(prompt);
    // The text after the caret is placed in the user turn, ahead of the typed text, because the
    // prompt has to end exactly where the model continues. "So far. " and "Now typ" are separate
    // sections, yet they join again without a heading or break between them.
    EXPECT_EQ(prompt->text, "<|im_start|>system\n" + PromptTemplate::chatML().completionInstructions +
                                "<|im_end|>\n<|im_start|>user\nI am Ada.\n\nBe formal.\n\nActive app: Mail\n\n"
                                "Clipboard contents:\ncopied\n\nText visible on screen around where I am typing:\n"
                                "on screen\n\nWhat comes next:\nnext words<|im_end|>\n<|im_start|>assistant\n"
                                "So far. Now typ");
    // This list has its own fixed order, not that of the rendered text: here the screenshot comes
    // before the pasteboard, while the prompt shows the clipboard first.
    EXPECT_EQ(prompt->included(),
              (std::vector<PromptSection>{PromptSection::userPrompt, PromptSection::appInstructions,
                                          PromptSection::generalInfo, PromptSection::screenshot,
                                          PromptSection::pasteboard, PromptSection::nearBeforeCursor,
                                          PromptSection::beforeCursorSentence, PromptSection::nearAfterCursor}));
}

TEST(PromptAssemblyTests, AllocatesByPriorityThenName) {
    // Equal priorities: afterCursor before appInstructions, nearAfterCursor before nearBeforeCursor.
    SectionSpecs specs;
    // With equal priority, empty headings and 8 characters each, every section costs 2 tokens, so
    // the name alone decides who is served.
    for (PromptSection section : {PromptSection::appInstructions, PromptSection::afterCursor,
                                  PromptSection::nearAfterCursor, PromptSection::nearBeforeCursor})
        specs[section] = SectionSpec{"", "", 0, 100, 5, SectionTruncation::hard};
    PromptAssembly::SectionContents contents = {{PromptSection::appInstructions, std::string(8, 'a')},
                                                {PromptSection::afterCursor, std::string(8, 'b')},
                                                {PromptSection::nearAfterCursor, std::string(8, 'c')},
                                                {PromptSection::nearBeforeCursor, std::string(8, 'd')},
                                                {PromptSection::userPrompt, "no rule"}};
    // Returns the included sections in the order of the allocations, which is the order of the
    // sections and not the order in which they were served.
    auto served = [&](std::int64_t budget) {
        std::vector<PromptSection> out;
        auto allocations = PromptAssembly::allocate(contents, specs, budget, counter());
        EXPECT_EQ(allocations.size(), 4u);  // the section without a rule is ignored
        for (const auto& allocation : allocations)
            if (allocation.isIncluded) out.push_back(allocation.section);
        return out;
    };
    // Two tokens pay for one section, and afterCursor is first by name.
    EXPECT_EQ(served(2), (std::vector<PromptSection>{PromptSection::afterCursor}));
    // Six tokens pay for three. afterCursor is served first but listed second, and
    // nearBeforeCursor, last by name, gets nothing.
    EXPECT_EQ(served(6), (std::vector<PromptSection>{PromptSection::appInstructions, PromptSection::afterCursor,
                                                     PromptSection::nearAfterCursor}));
    auto allocations = PromptAssembly::allocate(contents, specs, 2, counter());
    EXPECT_EQ(allocations[0].content, std::string(8, 'a'));  // left out: its text unchanged
}

TEST(PromptAssemblyTests, HeadingMustLeaveRoomForContent) {
    // The two heading halves cost one token each and are paid before any content.
    SectionSpecs specs = {{PromptSection::pasteboard, SectionSpec{"abcd", "efgh", 0, 10, 1, SectionTruncation::hard}}};
    PromptAssembly::SectionContents contents = {{PromptSection::pasteboard, "content"}};
    auto tight = PromptAssembly::allocate(contents, specs, 2, counter());
    // A budget of 2 is used up by the heading. A heading with nothing under it would be useless,
    // so the section is left out, though its heading cost is still reported.
    EXPECT_FALSE(tight[0].isIncluded);
    EXPECT_EQ(tight[0].headingTokens, 2);
    EXPECT_EQ(tight[0].contentTokens, 0);
    auto roomy = PromptAssembly::allocate(contents, specs, 3, counter());
    EXPECT_TRUE(roomy[0].isIncluded);
    // The third token buys four characters of content, "cont". Rendering then puts a line break
    // between the content and each heading half.
    EXPECT_EQ(roomy[0].content, "cont");
    EXPECT_EQ(roomy[0].contentTokens, 1);
    EXPECT_NE(PromptAssembly::render(roomy, specs, ModelCatalog::halfB()).find("abcd\ncont\nefgh"), std::string::npos);
}

TEST(PromptAssemblyTests, LongSentenceKeepsItsEndWithinItsMaximum) {
    std::string sentence(8000, 'w');  // 2000 tokens
    sentence += "END";
    // The sentence far exceeds its maximum and text after the caret competes for the same budget,
    // so both the section limit and the total are put to the test.
    auto prompt = assemble(contextWith(sentence, std::string(400, 'z')), ModelCatalog::halfB());
    ASSERT_TRUE(prompt);
    std::int64_t total = 0;
    for (const SectionAllocation& allocation : prompt->allocations) {
        // Sections left out can still report heading tokens, so only included ones may be added
        // up.
        if (allocation.isIncluded) total += allocation.contentTokens + allocation.headingTokens;
        if (allocation.section == PromptSection::beforeCursorSentence) {
            EXPECT_TRUE(allocation.isIncluded);
            EXPECT_LE(allocation.contentTokens, 128);
            // The cut has to take the start of the sentence: the prompt must end with the
            // characters right before the caret, or the model would continue from the wrong place.
            EXPECT_TRUE(allocation.content.ends_with("END"));
        }
    }
    EXPECT_LE(total, PromptAssembly::totalBudgetTokens);
}

TEST(PromptAssemblyTests, FitKeepsTheEndNearestTheCaret) {
    // The truncation names the side of the caret the text lies on. Two tokens are 8 characters:
    // text before the caret keeps its last 8, text after it keeps its first 8.
    EXPECT_EQ(PromptAssembly::fit("abcdefghij", 2, SectionTruncation::before, counter()), "cdefghij");
    EXPECT_EQ(PromptAssembly::fit("abcdefghij", 2, SectionTruncation::after, counter()), "abcdefgh");
    // A limit of zero gives empty text, and text already within its limit comes back unchanged.
    EXPECT_EQ(PromptAssembly::fit("abcdefghij", 0, SectionTruncation::hard, counter()), "");
    EXPECT_EQ(PromptAssembly::fit("abc", 5, SectionTruncation::hard, counter()), "abc");
}

TEST(PromptAssemblyTests, CollectNormalisesAndOneLines) {
    TextContext context = contextWith("typed text");
    context.windowTitle = "  a\n\nb  ";
    auto contents = PromptAssembly::collect(context, "a\r\n\r\n\r\n\r\nb", "  ");
    // The persona keeps its paragraphs, with four CR LF reduced to one empty line, while the
    // window title is squeezed onto a single line so that it can't break up the list of facts it
    // appears in.
    EXPECT_EQ(contents.at(PromptSection::userPrompt), "a\n\nb");
    // Blank instructions leave no entry at all, so later steps need not deal with empty sections.
    EXPECT_FALSE(contents.contains(PromptSection::appInstructions));
    EXPECT_EQ(contents.at(PromptSection::generalInfo), "Window title: a b");
}

// One context with every section, rendered for every catalogued model, against
// Tests/Fixtures/prompts/rendered.json. Regenerate after an intended change with
//   MURVEL_UPDATE_GOLDEN=1 build-dev/bin/MurvelCoreTests --gtest_filter='*GoldenPrompts*'
// Every catalogued layout, with and without a persona, with sections or with the typed text alone:
// the rendered prompt begins with the head.
TEST(PromptAssemblyTests, EveryPromptBeginsWithTheHead) {
    TextContext full = contextWith("First sentence here. And the second one", " after");
    full.appName = "Mail";
    full.clipboardText = "Thursday";
    for (const ModelChoice& model : ModelCatalog::all()) {
        // The second persona has CR LF and surplus breaks, so the head matches only if it
        // normalises the persona just as the full build does.
        for (const std::string persona : {"", "I am Ada.\r\n\r\n\r\nI write briefly."}) {
            const std::string head = PromptAssembly::head(model, persona);
            EXPECT_FALSE(head.empty()) << model.id;
            for (const TextContext& context : {full, contextWith("Hi")}) {
                auto prompt = assemble(context, model, persona);
                ASSERT_TRUE(prompt);
                // Only trailing line breaks may fall away where nothing follows the opening.
                const std::string shared = head.substr(0, head.find_last_not_of('\n') + 1);
                EXPECT_TRUE(prompt->text.starts_with(shared)) << model.id << " / " << persona;
                // The app name marks the context that has sections. There something follows the
                // opening, so the head must match to its last line break.
                if (context.appName) {
                    EXPECT_TRUE(prompt->text.starts_with(head)) << model.id << " / " << persona;
                }
            }
        }
    }
}

// The context head is the prompt up to the typed text, on every layout: the same while the text grows,
// another for another field, and always the start of the prompt.
TEST(PromptAssemblyTests, TheContextHeadIsThePromptUpToTheTypedText) {
    const std::string earlier = "First sentence here. ", sentence = "And the second one";
    TextContext field = contextWith(earlier + sentence, " after");
    field.appName = "Mail";
    field.windowTitle = "Re: Planning";
    field.clipboardText = "Thursday";
    // Works from the allocations of a finished prompt, so it needs the same section rules as the
    // build; with others, headings could differ and the head would no longer match the text.
    auto contextHead = [](const AssembledPrompt& prompt, const ModelChoice& model) {
        return PromptAssembly::contextHead(prompt.allocations, PromptAssembly::defaultSpecs(), model);
    };
    for (const ModelChoice& model : ModelCatalog::all()) {
        SCOPED_TRACE(model.id);
        for (const TextContext& context : {field, contextWith(sentence)}) {
            auto prompt = assemble(context, model, "I write briefly.");
            ASSERT_TRUE(prompt);
            const std::string head = contextHead(*prompt, model);
            // Required, not just expected: the check below takes the text after the head, which
            // means nothing if the head is not a true prefix.
            ASSERT_TRUE(prompt->text.starts_with(head));
            // The opening every prompt shares, but for line breaks that fall away where no section follows.
            const std::string opening = PromptAssembly::head(model, "I write briefly.");
            EXPECT_TRUE(head.starts_with(opening.substr(0, opening.find_last_not_of('\n') + 1)));
            // What follows is the typed text, from its first character.
            EXPECT_TRUE(prompt->text.substr(head.size()).starts_with(context.textBeforeCursor.substr(0, 6)))
                << prompt->text.substr(head.size());

            // Typing more of the same sentence must leave the head identical. Anything kept for a
            // head from one keystroke to the next can be used again only while this holds.
            TextContext longer = context;
            longer.textBeforeCursor += " and more";
            auto grown = assemble(longer, model, "I write briefly.");
            ASSERT_TRUE(grown);
            EXPECT_EQ(contextHead(*grown, model), head);
        }
        TextContext other = field;
        // A single changed fact is enough: with the same text and persona, another app name must
        // give another head, or two fields would be taken for one.
        other.appName = "Editor";
        auto elsewhere = assemble(other, model, "I write briefly.");
        auto here = assemble(field, model, "I write briefly.");
        ASSERT_TRUE(elsewhere && here);
        EXPECT_NE(contextHead(*elsewhere, model), contextHead(*here, model));
    }
}

TEST(PromptAssemblyTests, GoldenPromptsForEveryCataloguedModel) {
    TextContext context;
    std::string earlier;
    for (int i = 0; i < 12; ++i) earlier += "Sentence number " + std::to_string(i) + " of the draft sits here. ";
    // The draft ends in a blank, so the expected prompts also cover the trimming of the typed
    // text.
    context.textBeforeCursor = earlier + "I would like to ask whether the ";
    context.textAfterCursor = " meeting can move.\n" + std::string(150, 'r');
    context.appName = "Mail";
    context.windowTitle = "Re: Planning";
    context.fieldLabel = "Message body";
    context.documentURL = "mailto:team@example.org";
    context.clipboardText = "Thursday 10:00";
    context.screenText = "Planning thread\nLast reply yesterday";

    // Entries are keyed by model id, and this JSON type keeps its keys sorted, so changing the
    // order of the catalogue does not change the file.
    nlohmann::json rendered = nlohmann::json::object();
    for (const ModelChoice& model : ModelCatalog::all()) {
        auto prompt = assemble(context, model, "I am Ada.", "Keep it short.");
        ASSERT_TRUE(prompt);
        rendered[model.id] = prompt->text;
    }
    const std::string path = std::string(MURVEL_FIXTURES_DIR) + "/prompts/rendered.json";
    // Only the exact value "1" rewrites the file; with any other value the test still compares.
    if (const char* update = std::getenv("MURVEL_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        std::ofstream(path) << rendered.dump(2) << '\n';
        // Skipping also leaves the test here, so a fresh file is never compared with the text it
        // was just written from and reported as a pass.
        GTEST_SKIP() << "MURVEL_UPDATE_GOLDEN=1 wrote " << path << " instead of checking it; run without it to check";
    }
    std::ifstream file(path);
    ASSERT_TRUE(file) << path;
    nlohmann::json golden = nlohmann::json::parse(file);
    // Each model is compared on its own, so one changed layout doesn't hide another. A model with
    // no entry in the file makes at() throw, which fails the test: adding one to the catalogue
    // means regenerating the file.
    for (const auto& [id, text] : rendered.items()) EXPECT_EQ(text, golden.at(id)) << id;
}

}  // namespace
}  // namespace murvel

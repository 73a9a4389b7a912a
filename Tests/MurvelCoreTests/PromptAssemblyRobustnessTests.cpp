/*
 * Runs the functions that handle typed text and model output over every ordered pair drawn from a
 * list of malformed or unusual strings. One string of the pair stands for the text before the
 * caret, the other for the text after it, the surrounding context or the raw output. Most results
 * are thrown away, because the calls only have to return; the one value checked is the length of
 * the cleaned suggestion. Out-of-bounds reads may go unnoticed in a plain build, so the test tells
 * most when run with memory checking.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MurvelCore/CaretType.hpp"
#include "MurvelCore/CompletionPrompt.hpp"
#include "MurvelCore/ConfidenceGate.hpp"
#include "MurvelCore/GenerationContract.hpp"
#include "MurvelCore/GenerationStop.hpp"
#include "MurvelCore/ModelCatalog.hpp"
#include "MurvelCore/PersonaPrompt.hpp"
#include "MurvelCore/PromptAssembly.hpp"
#include "MurvelCore/PromptScaffold.hpp"
#include "MurvelCore/TypoHeuristic.hpp"
#include "MurvelCore/UnpredictableToken.hpp"

namespace murvel {
namespace {

// Text from other applications and raw model output can be anything: broken
// UTF-8, lone combining marks, control characters, long emoji sequences. Every
// per-keystroke function must take it without reading out of bounds.
const std::vector<std::string> awkwardTexts = {
    std::string("\xC3", 1),
    std::string("ab\xE2\x80", 4),
    "\x80\x80 trailing",
    std::string("nul\0inside", 10),
    "\u0301starts with a mark",
    "family \U0001F468\u200D\U0001F469\u200D\U0001F467 emoji",
    "flags \U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7",
    "\r",
    "\r\n\r\n",
    "Password: \xFF\xFE",
    "x@\u00E9.\u00E9_ 1/2. \u0661\u0662\u0663\u0664",
    "mixed \u05E9\u05DC\u05D5\u05DD and \u0645\u0631\u062D\u0628\u0627 text. ",
    std::string(3000, ' ') + "\u00E9",
};

TEST(PromptRobustnessTests, AwkwardTextNeverBreaksThePromptAndGatePaths) {
    // Adds the typo, identifier and caret-type suppressions to the shipped policy, so that the
    // checks behind them run on these texts too.
    const ConfidenceGate::Policy everything = [] {
        ConfidenceGate::Policy p = ConfidenceGate::Policy::shipped();
        p.suppressOnSuspectedTypo = true;
        p.suppressInsideIdentifier = true;
        p.suppressedCaretTypes = {CaretType::shortPrefix, CaretType::midWord};
        return p;
    }();
    CompletionPrompt::CleanPolicy policy = CompletionPrompt::CleanPolicy::strict();
    policy.boundaryCut = true;
    // Thirteen texts give 169 pairs, including each text with itself, which is the case where
    // output repeats the typed text in full. The entries built with an explicit length need it:
    // without it, the one with an embedded NUL would end after "nul".
    for (const std::string& before : awkwardTexts) {
        for (const std::string& other : awkwardTexts) {
            TextContext context;
            context.textBeforeCursor = before;
            context.textAfterCursor = other;
            context.windowTitle = other;
            context.clipboardText = other;
            context.screenText = before;
            (void)CaretTypes::classify(before);
            (void)ConfidenceGate::evaluate(context, everything);
            (void)CompletionPrompt::buildParts(context);
            (void)CompletionPrompt::build(context, 7);
            (void)PromptAssembly::build(context, ModelCatalog::halfBBase(), HeuristicTokenCounter::shared(), 64,
                                        std::nullopt, other, before);
            // The output is also passed as one of its own stop strings, so a stop that covers the
            // whole text is tried, including malformed ones.
            std::string ghost = CompletionPrompt::clean(other, before, policy, {"<eos>", other}, 0.1f);
            (void)CompletionPrompt::dropEcho(before, other);
            (void)CompletionPrompt::mayBecomeScaffold(other);
            (void)UnpredictableToken::ghostInventsValue(before, other);
            (void)GenerationStop::trim(other, {"\n", before}, true);
            (void)TypoHeuristic::isLatinProse(other, 0.5);
            (void)PersonaPrompt::normalized(other);
            // The callback returns no value, so isSettled also has to cope with having no number
            // to go by.
            GenerationConfig::Settle settle{policy, before, {other}};
            (void)settle.isSettled(other, [] { return std::optional<float>(); });
            // Cleaning may only shorten: the result never has more bytes than the output it came
            // from, even where that output is broken UTF-8.
            EXPECT_LE(ghost.size(), other.size());
        }
    }
}

}  // namespace
}  // namespace murvel

/*
 * Checks the gate that decides whether a suggestion may be made, first from the text before the
 * caret and then, after generation, from the token scores. The argument picks the stage: evaluate
 * takes a TextContext for the first and a GenerationOutput for the second. Whole verdicts are
 * compared, so the reason for abstaining is pinned too, and with it the order of the checks where
 * two of them would object.
 */
#include <gtest/gtest.h>

#include <limits>

#include "MurvelCore/ConfidenceGate.hpp"

namespace murvel {
namespace {

using ConfidenceGate::Policy;
using ConfidenceGate::Verdict;
using Abstention = Suggestion::Abstention;

TextContext contextWith(std::string before) {
    TextContext context;
    context.textBeforeCursor = std::move(before);
    return context;
}

// tokenCount takes the longer list, so one signal can be left out: ({}, {0.1f}) is one token with
// a margin and no log probability.
GenerationOutput outputWith(std::vector<float> logprobs, std::vector<float> margins) {
    GenerationOutput output;
    output.tokenLogprobs = std::move(logprobs);
    output.tokenMargins = std::move(margins);
    output.tokenCount = static_cast<std::int64_t>(std::max(output.tokenLogprobs.size(), output.tokenMargins.size()));
    return output;
}

TEST(ConfidenceGateTests, PreGenerationChecksRunInOrder) {
    EXPECT_EQ(ConfidenceGate::evaluate(contextWith("I went to the "), Policy::off()), Verdict::allow());
    EXPECT_EQ(ConfidenceGate::evaluate(contextWith("I went to the "), Policy::shipped()),
              Verdict::abstain(Abstention::unconstrainedPosition));

    Policy caretOnly;
    caretOnly.suppressedCaretTypes = {CaretType::shortPrefix};
    EXPECT_EQ(ConfidenceGate::evaluate(contextWith("Hello"), caretOnly),
              Verdict::abstain(Abstention::lowValuePosition));
    EXPECT_EQ(ConfidenceGate::evaluate(contextWith("Hello there my friend"), caretOnly), Verdict::allow());

    Policy both = caretOnly;
    both.suppressInsideIdentifier = true;
    // The shortPrefix suppression is still on, yet the identifier reason is expected, so that
    // check has to come before the caret type.
    EXPECT_EQ(ConfidenceGate::evaluate(contextWith("xkcd"), both), Verdict::abstain(Abstention::unpredictableToken));

    Policy typo;
    typo.suppressOnSuspectedTypo = true;
    typo.suppressAfterFunctionWord = true;
    EXPECT_EQ(ConfidenceGate::evaluate(contextWith("Thanks for the brrk"), typo),
              Verdict::abstain(Abstention::suspectedTypo));
}

TEST(ConfidenceGateTests, PostGenerationThresholds) {
    Policy logprob;
    logprob.minAverageLogprob = -1.0;
    // The minimum itself passes: the mean here is exactly -1.0, while -0.5 and -1.6 give -1.05 and
    // fail.
    EXPECT_EQ(ConfidenceGate::evaluate(outputWith({-0.5f, -1.5f}, {}), logprob), Verdict::allow());
    EXPECT_EQ(ConfidenceGate::evaluate(outputWith({-0.5f, -1.6f}, {}), logprob),
              Verdict::abstain(Abstention::lowConfidence));
    logprob.minMargin = 0.5;
    // The log probability minimum is still set but its signal is absent, so the verdict is
    // unevaluable even though the margin 0.1 is under 0.5.
    EXPECT_EQ(ConfidenceGate::evaluate(outputWith({}, {0.1f}), logprob), Verdict::unevaluable());
    EXPECT_EQ(ConfidenceGate::evaluate(outputWith({-2.0f}, {0.1f}), logprob),
              Verdict::abstain(Abstention::lowConfidence));

    Policy leading;
    leading.minLeadingMargin = 0.5;
    // The second margin, 0.4, falls in the leading window. In the next case the low 0.1 stands
    // fourth, outside the window, and passes.
    EXPECT_EQ(ConfidenceGate::evaluate(outputWith({}, {0.9f, 0.4f, 2.0f}), leading),
              Verdict::abstain(Abstention::lowMargin));
    EXPECT_EQ(ConfidenceGate::evaluate(outputWith({}, {0.9f, 0.6f, 2.0f, 0.1f}), leading), Verdict::allow());
    EXPECT_EQ(ConfidenceGate::evaluate(outputWith({}, {}), leading), Verdict::unevaluable());

    EXPECT_EQ(ConfidenceGate::evaluate(outputWith({}, {}), Policy::off()), Verdict::allow());
}

// Less-than is false for NaN, so a plain check against the minimum would let it through. One NaN
// spoils the mean, and the margin lists pair it with a passing 1.0, so skipping it would show.
TEST(ConfidenceGateTests, NotANumberVetoesInsteadOfPassing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Policy policy;
    policy.minAverageLogprob = -1.0;
    EXPECT_EQ(ConfidenceGate::evaluate(outputWith({-0.1f, nan}, {}), policy),
              Verdict::abstain(Abstention::lowConfidence));
    Policy margins;
    margins.minMargin = 0.1;
    EXPECT_EQ(ConfidenceGate::evaluate(outputWith({}, {1.0f, nan}), margins), Verdict::abstain(Abstention::lowMargin));
    Policy leading;
    leading.minLeadingMargin = 0.1;
    EXPECT_EQ(ConfidenceGate::evaluate(outputWith({}, {nan, 1.0f}), leading), Verdict::abstain(Abstention::lowMargin));
}

TEST(ConfidenceGateTests, PresetsAndSweeps) {
    EXPECT_FALSE(Policy::off().gatesOnGeneratedOutput());
    EXPECT_TRUE(Policy::shipped().gatesOnGeneratedOutput());
    EXPECT_FALSE(Policy::shippedBase().gatesOnGeneratedOutput());
    EXPECT_TRUE(Policy::shippedBase().suppressInsideIdentifier);
    EXPECT_EQ(Policy::shipped().missingSignalName(), "token logprobs");
    Policy margins;
    margins.minMargin = 0.1;
    EXPECT_EQ(margins.missingSignalName(), "token margins");

    const auto& sweep = ConfidenceGate::logprobSweep();
    // Stops the test before front() and back() on a list of the wrong size.
    ASSERT_EQ(sweep.size(), 12u);
    EXPECT_EQ(sweep.front(), -0.25);
    EXPECT_EQ(sweep.back(), -3.0);
    EXPECT_EQ(ConfidenceGate::marginSweep().size(), 5u);
    EXPECT_EQ(ConfidenceGate::leadingMarginSweep().back(), 1.5);
}

}  // namespace
}  // namespace murvel

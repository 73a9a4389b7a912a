/*
 * Fixes the names, order and settings of the evaluation strategies that the catalogue builds. Each
 * family is generated from a configuration or a base strategy, and the tests compare the generated
 * names with literal lists, then sample members by index to check the gate, the clean policy and
 * the prompt builder behind a name. Requests built from a TextContext show which strategies send
 * the same prompt. Since lookups go by position as well as by name, inserting a strategy shifts
 * the indexes used here.
 */
#include "EvalKit/StrategyCatalog.hpp"

#include <gtest/gtest.h>

#include "MurvelCore/CompletionLength.hpp"
#include "MurvelCore/ModelCatalog.hpp"

#include <algorithm>
#include <set>

namespace murvel {
namespace {

// Reduces strategies to their names in list order, so a comparison covers membership, order and
// count at once.
std::vector<std::string> names(const std::vector<EvalStrategy>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.name);
    return out;
}

TEST(StrategyCatalog, SweepMembersInOrder) {
    // The order is 12 log-probability gates, 5 margin gates, 7 lead gates, 6 caps, 3 caps with a
    // gate, and 4 guard members, 37 in total. The literal list makes a changed threshold or number
    // format fail, because both are part of the name.
    const auto sweep = StrategyCatalog::sweep(GenerationConfig::greedy());
    const std::vector<std::string> expected{"gated-lp/-0.25",
                                            "gated-lp/-0.50",
                                            "gated-lp/-0.75",
                                            "gated-lp/-1.00",
                                            "gated-lp/-1.25",
                                            "gated-lp/-1.50",
                                            "gated-lp/-1.75",
                                            "gated-lp/-2.00",
                                            "gated-lp/-2.25",
                                            "gated-lp/-2.50",
                                            "gated-lp/-2.75",
                                            "gated-lp/-3.00",
                                            "gated-margin/0.02",
                                            "gated-margin/0.05",
                                            "gated-margin/0.10",
                                            "gated-margin/0.25",
                                            "gated-margin/0.50",
                                            "gated-lead/0.05",
                                            "gated-lead/0.10",
                                            "gated-lead/0.25",
                                            "gated-lead/0.50",
                                            "gated-lead/0.75",
                                            "gated-lead/1.00",
                                            "gated-lead/1.50",
                                            "capped/8",
                                            "capped/12",
                                            "capped/16",
                                            "capped/24",
                                            "capped/32",
                                            "capped/48",
                                            "capped12+lp/-0.75",
                                            "capped12+lp/-1.00",
                                            "capped12+lp/-1.25",
                                            "typo-guard",
                                            "fnword-guard",
                                            "capped12+fnword",
                                            "capped12+lp/-1.00+fnword"};
    EXPECT_EQ(names(sweep), expected);
    // The members may differ only in gate and clean policy. A model, a predictor or another prompt
    // builder on one of them would mean that the sweep no longer varies just those two.
    for (const auto& s : sweep) {
        EXPECT_EQ(s.promptBuilder, "raw-wide");
        EXPECT_EQ(s.execution, EvalStrategy::Execution::generator);
        EXPECT_EQ(s.acceptMode, Scoring::AcceptMode::chunked);
        EXPECT_FALSE(s.model.has_value());
        EXPECT_FALSE(s.makePredictor);
    }
    // Capped members have the gate off and a cap; threshold members the shipped clean policy.
    EXPECT_EQ(sweep[24].confidence, EvalStrategy::GatePolicy::off());
    // Index 24 follows the 12 + 5 + 7 gated members, so it is "capped/8". Index 3 is
    // "gated-lp/-1.00" and 36 is the last member, "capped12+lp/-1.00+fnword".
    EXPECT_EQ(sweep[24].cleanPolicy.maxChars, 8);
    EXPECT_EQ(sweep[3].cleanPolicy, CompletionPrompt::CleanPolicy::shipped());
    EXPECT_EQ(sweep[3].confidence.minAverageLogprob, -1.0);
    EXPECT_EQ(sweep[36].confidence, EvalStrategy::GatePolicy::shipped());
    EXPECT_EQ(sweep[36].cleanPolicy.maxChars, 12);
}

TEST(StrategyCatalog, ReplayableStrategiesShareOneRequest) {
    const auto replayable = StrategyCatalog::replayable();
    // Three raw-wide variants come first, then the 37 sweep members.
    ASSERT_EQ(replayable.size(), 40u);
    EXPECT_EQ(replayable.front().name, "raw-wide");
    EXPECT_EQ(replayable[1].name, "raw-wide-strict");
    EXPECT_EQ(replayable[2].name, "raw-wide+trim");
    EXPECT_EQ(replayable.back().name, "capped12+lp/-1.00+fnword");
    TextContext context;
    // The text is 3009 bytes, longer than the 2048 that the prompt keeps. A strategy with a
    // different window would therefore build a different request and fail the comparison below; a
    // short text would hide that.
    context.textBeforeCursor = std::string(3000, 'a') + " and then";
    const auto request = replayable.front().makeRequest(context);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->promptText()->size(), 2048u);
    for (const auto& s : replayable) EXPECT_EQ(s.makeRequest(context), request) << s.name;
    std::set<std::string> distinct;
    // `insert` reports false in `second` for a name already present, so a duplicate fails on the
    // strategy that repeats it.
    for (const auto& s : StrategyCatalog::all()) EXPECT_TRUE(distinct.insert(s.name).second) << s.name;
}

TEST(StrategyCatalog, CatalogueOrder) {
    const auto all = StrategyCatalog::all();
    // The families account for the total: 15 individual strategies, 9 g4-capped, 37 sweep, 3
    // context, 15 flow, 35 adaptive and 5 caret members make 119. Adding a member to a family
    // changes this count as well as that family's own test.
    EXPECT_EQ(all.size(), 119u);
    EXPECT_EQ(all[10].name, "gemma4-base-shipped");
    EXPECT_EQ(all[11].name, "gemma4-it-assembled+trim");
    EXPECT_EQ(all.front().name, "raw");
    EXPECT_EQ(all.back().name, "caret/both");
    const auto list = names(all);
    // A missing name gives list.size(), which is 119. The adjacency checks below then fail, but
    // using the result as an index into `all` requires that the name exists.
    const auto at = [&](const std::string& name) {
        return static_cast<std::size_t>(std::find(list.begin(), list.end(), name) - list.begin());
    };
    // Each pair names the last member of one group and the first of the next, so a strategy
    // slipped in between breaks the sum.
    EXPECT_EQ(at("gemma4-base-raw") + 1, at("gemma4-base-shipped"));
    EXPECT_EQ(at("raw-wide+trim") + 1, at("g4-capped/8"));
    EXPECT_EQ(at("g4-capped12+lp/-0.50") + 1, at("gated-lp/-0.25"));
    EXPECT_EQ(at("capped12+lp/-1.00+fnword") + 1, at("ctx/512"));
    EXPECT_EQ(at("ctx/2048") + 1, at("flow/w12"));
    EXPECT_EQ(at("flow/notrim-w40") + 1, at("adapt/20-12@0.05"));
    EXPECT_EQ(at("adapt/32-16@1.50") + 1, at("caret/identifier"));

    const EvalStrategy& g4 = all[at("gemma4-base-assembled")];
    EXPECT_EQ(g4.promptBuilder, "assembled");
    EXPECT_EQ(g4.model->id, ModelCatalog::gemma4E2BBase().id);
    EXPECT_EQ(all[at("gemma4-base-raw")].promptBuilder, "raw-wide");
    // The catalogue hands caretSweep the clean policy of the medium completion length; the family
    // test further down passes the strict one instead.
    EXPECT_EQ(all[at("caret/none")].cleanPolicy, cleanPolicy(CompletionLength::medium));
    EXPECT_EQ(all[at("caret/none")].confidence, EvalStrategy::GatePolicy::off());
    // An equal request is not enough to be replayable: "gemma4-base-raw" builds the same request
    // as "raw-wide", as the end of this test shows, and must still stay out. The same goes for
    // "ctx/2048", whatever its window has in common with the others.
    for (const char* excluded : {"ctx/2048", "base", "gemma4-base-raw", "gemma4-base-raw+trim", "structured",
                                 "as-shipped", "as-shipped-sampled", "gemma4-base-shipped"}) {
        for (const auto& s : StrategyCatalog::replayable()) EXPECT_NE(s.name, excluded);
    }

    TextContext context;
    context.textBeforeCursor = "Dear Ms. Lindqvist,\n\nI am writing to apply for the ";
    context.appBundleID = "org.mozilla.Thunderbird";
    const auto assembled = g4.makeRequest(context);
    ASSERT_TRUE(assembled.has_value());
    EXPECT_EQ(assembled->kind(), GenerationRequest::Kind::assembled);
    // The assembled request still carries the whole text before the cursor as the part to
    // continue, blank line and trailing space included.
    EXPECT_EQ(assembled->continuedText(), context.textBeforeCursor);
    const auto parts = all[at("structured")].makeRequest(context);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->kind(), GenerationRequest::Kind::parts);
    EXPECT_EQ(all[at("gemma4-base-raw")].makeRequest(context), all[at("raw-wide")].makeRequest(context));
}

TEST(StrategyCatalog, ContextWindowsAndRawRequests) {
    const auto windows = StrategyCatalog::contextSweep(GenerationConfig::greedy());
    EXPECT_EQ(names(windows), (std::vector<std::string>{"ctx/512", "ctx/1000", "ctx/2048"}));
    EXPECT_EQ(windows[0].promptBuilder, "ctx/512");
    TextContext context;
    // With 600 characters the 512 window has to cut, so the size proves that the limit is applied.
    context.textBeforeCursor = std::string(600, 'x');
    EXPECT_EQ(windows[0].makeRequest(context)->promptText()->size(), 512u);
    // One letter between blanks is too little for a request. A context with selected text gets
    // none either, so callers must check the optional before using it.
    context.textBeforeCursor = " a ";
    EXPECT_FALSE(windows[0].makeRequest(context).has_value());
    context.textBeforeCursor = "ab";
    context.selectedText = "b";
    EXPECT_FALSE(windows[0].makeRequest(context).has_value());
    // Two fixed decimals keep strategy names uniform: 0.1 becomes "0.10", as in
    // "gated-margin/0.10".
    EXPECT_EQ(StrategyCatalog::twoDecimals(-0.25), "-0.25");
    EXPECT_EQ(StrategyCatalog::twoDecimals(0.1), "0.10");
    EXPECT_EQ(StrategyCatalog::twoDecimals(1.0), "1.00");
}

TEST(StrategyCatalog, FamiliesOnABaseStrategy) {
    // Name, prompt builder and model are set to values that the families would not produce on
    // their own, so finding the last two in a member shows that they were copied from the base.
    // Only the label is changed to "assembled"; no request is built here.
    EvalStrategy base = EvalStrategy::rawWide(GenerationConfig::greedy());
    base.name = "base";
    base.promptBuilder = "assembled";
    base.model = ModelChoice("org/base-model", "Base", 0, true);

    const auto capped = StrategyCatalog::cappedSweep(base);
    EXPECT_EQ(names(capped),
              (std::vector<std::string>{"g4-capped/8", "g4-capped/12", "g4-capped/16", "g4-capped/24",
                                        "g4-capped12+lp/-2.00", "g4-capped12+lp/-1.50", "g4-capped12+lp/-1.00",
                                        "g4-capped12+lp/-0.75", "g4-capped12+lp/-0.50"}));
    // The first gated member follows the 4 plain caps, at index 4. Comparing the whole policy
    // shows that the threshold is the only setting that differs from a default gate.
    EvalStrategy::GatePolicy lp;
    lp.minAverageLogprob = -2.0;
    EXPECT_EQ(capped[4].confidence, lp);

    const auto flow = StrategyCatalog::flowSweep(base);
    ASSERT_EQ(flow.size(), 15u);
    EXPECT_EQ(flow[0].name, "flow/w12");
    EXPECT_EQ(flow[1].name, "flow/b12");
    EXPECT_TRUE(flow[1].cleanPolicy.boundaryCut);
    // The members from index 12 on are the notrim ones, which keep leading newlines.
    EXPECT_EQ(flow[12].name, "flow/notrim-w12");
    EXPECT_FALSE(flow[12].cleanPolicy.stripLeadingNewlines);

    const auto adaptive = StrategyCatalog::adaptiveSweep(base);
    // The threshold varies fastest: 20-12 runs from 0.05 at index 0 to 1.50 at index 6, seven
    // values, and 35 members make five such runs. In 32-16 the second number is the cautious cap.
    ASSERT_EQ(adaptive.size(), 35u);
    EXPECT_EQ(adaptive[0].name, "adapt/20-12@0.05");
    EXPECT_EQ(adaptive[6].name, "adapt/20-12@1.50");
    EXPECT_EQ(adaptive[34].name, "adapt/32-16@1.50");
    EXPECT_EQ(adaptive[34].cleanPolicy.cautiousMaxChars, 16);

    const auto caret = StrategyCatalog::caretSweep(base, CompletionPrompt::CleanPolicy::strict());
    EXPECT_EQ(names(caret), (std::vector<std::string>{"caret/identifier", "caret/none", "caret/short", "caret/newline",
                                                      "caret/both"}));
    EXPECT_EQ(caret[0].confidence, EvalStrategy::GatePolicy::shippedBase());
    for (const auto& family : {capped, flow, adaptive, caret}) {
        for (const auto& s : family) {
            EXPECT_EQ(s.model->id, "org/base-model");
            EXPECT_EQ(s.promptBuilder, "assembled");
        }
    }
}

TEST(StrategyCatalog, ModelMixing) {
    const auto model = [](std::string id) { return ModelChoice(std::move(id), "m", 0, true); };
    EvalStrategy withA = EvalStrategy::rawWide(GenerationConfig::greedy());
    withA.model = model("a/one");
    EvalStrategy withB = withA;
    // Only the model differs from withA, so the mix found below rests on that alone.
    withB.model = model("b/two");
    EvalStrategy none = EvalStrategy::rawWide(GenerationConfig::greedy());
    EXPECT_FALSE(EvalStrategy::mixesModels({}));
    EXPECT_FALSE(EvalStrategy::mixesModels({none, none}));
    EXPECT_FALSE(EvalStrategy::mixesModels({withA, withA}));
    EXPECT_FALSE(EvalStrategy::mixesModels({withA}));
    EXPECT_TRUE(EvalStrategy::mixesModels({withA, withB}));
    // Having no model counts as a choice of its own: one strategy with a model and one without are
    // a mix, while two without are not.
    EXPECT_TRUE(EvalStrategy::mixesModels({withA, none}));
}

}  // namespace
}  // namespace murvel

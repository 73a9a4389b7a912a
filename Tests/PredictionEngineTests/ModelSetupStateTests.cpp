/*
 * Pins the wording and the logic of the window that reports on model setup. The first tests build
 * states directly and compare titles, details, completion and equality. Another feeds the window's
 * own example sentence to the real dictionary, so that the text cannot promise a ghost that would
 * not appear. The last one checks how runtime states translate into these window states.
 */
#include "PredictionEngine/ModelSetupState.hpp"
#include "PredictionEngine/DictionaryPredictor.hpp"

#include <gtest/gtest.h>

namespace murvel {

namespace {
// Two hints, because the example has to suit whatever is answering: this one is for a working
// model, the next for the time when only the dictionary answers.
const std::string tryIt =
    "Open a text editor and start a sentence like \u201cThanks for\u201d \u2014 a grey ghost continuation appears at "
    "your caret. Press Tab to accept, keep typing to refine, Esc to dismiss.";
const std::string tryItWithTheDictionary =
    "Open a text editor and type \u201cSee you tomo\u201d \u2014 the dictionary\u2019s grey ghost \u201crrow\u201d "
    "appears at your caret. Press Tab to accept, keep typing to refine, Esc to dismiss.";
}  // namespace

TEST(ModelSetupState, TitlesDetailsAndCompletion) {
    auto downloading = ModelSetupState::downloading(0.5);
    auto preparing = ModelSetupState::preparing();
    EXPECT_EQ(downloading.title(), "Ready \u2014 finishing setup");
    // Downloading and preparing read the same to the user; the progress value of 0.5 is kept in
    // the state but does not show in the text.
    EXPECT_EQ(downloading.title(), preparing.title());
    EXPECT_EQ(downloading.detail(), preparing.detail());
    EXPECT_EQ(preparing.detail(),
              "You can start typing now \u2014 Murvel suggests from a built-in dictionary until the language model "
              "finishes downloading, then switches over on its own.\n\n" +
                  tryItWithTheDictionary);

    EXPECT_EQ(ModelSetupState::ready().title(), "You're all set");
    EXPECT_EQ(ModelSetupState::ready().detail(), tryIt);

    auto failed = ModelSetupState::failed("network unavailable");
    EXPECT_EQ(failed.title(), "Ready \u2014 with the built-in dictionary");
    EXPECT_EQ(failed.detail(),
              "The language model could not be set up: network unavailable\n\nMurvel keeps working "
              "with its built-in dictionary and retries on its own.\n\n" +
                  tryItWithTheDictionary);
    // An empty reason leaves the sentence frame as it is, with nothing after the colon. The search
    // limited to position 0 checks only how the detail begins.
    EXPECT_EQ(ModelSetupState::failed("").detail().rfind("The language model could not be set up: \n\n", 0), 0u);

    // The shipped test model, pinned: the window says it will rarely show a ghost and how to get a real model.
    const auto test = ModelSetupState::ready(true);
    EXPECT_EQ(test.title(), "Ready \u2014 on the test model");
    // The usual promise of a ghost must be gone, not merely followed by a warning that contradicts
    // it.
    EXPECT_EQ(test.detail().find("grey ghost continuation appears"), std::string::npos);
    EXPECT_NE(test.detail().find("rarely see a grey ghost"), std::string::npos);
    EXPECT_NE(test.detail().find("start Murvel without MURVEL_MODEL_ID (scripts/run)"), std::string::npos);
    // The flag takes part in equality, so a change from the test model to a real one counts as a
    // change of state.
    EXPECT_NE(test, ModelSetupState::ready());

    EXPECT_TRUE(ModelSetupState::ready().isComplete());
    EXPECT_TRUE(test.isComplete());
    // A failure is not completion, even though its title begins with "Ready": the dictionary
    // works, but the model is still to come.
    for (const auto& s : {downloading, preparing, failed}) EXPECT_FALSE(s.isComplete());
}

// While no model answers, the window's example is one the built-in dictionary really answers, with the
// ghost it names; a sentence like "Thanks for" gets nothing from it.
TEST(ModelSetupState, TheDictionaryExampleGetsTheGhostItPromises) {
    const DictionaryPredictor dictionary(DictionaryPredictor::defaultWords(), DictionaryPredictor::defaultPhrases());
    // Turns "no answer" into an empty string, so that both outcomes can be compared as plain text.
    const auto ghost = [&](const std::string& typed) {
        TextContext context;
        context.textBeforeCursor = typed;
        const auto answer = dictionary.complete(context);
        return answer ? answer->text : std::string();
    };
    // Only the last word is completed: "tomo" is the start of "tomorrow", which leaves "rrow". A
    // change to the default words that breaks this also breaks the window's example.
    EXPECT_EQ(ghost("See you tomo"), "rrow");
    EXPECT_NE(ModelSetupState::preparing().detail().find("type \u201cSee you tomo\u201d \u2014 the dictionary\u2019s grey "
                                                         "ghost \u201crrow\u201d"),
              std::string::npos);
    // No default word starts with "for", and without a trailing space no phrase is tried either.
    EXPECT_EQ(ghost("Thanks for"), "");
}

TEST(ModelSetupState, ComparesByCaseAndPayload) {
    EXPECT_EQ(ModelSetupState::downloading(0.5), ModelSetupState::downloading(0.5));
    // States of the same case still differ by payload, here the progress and below the failure
    // message.
    EXPECT_NE(ModelSetupState::downloading(0.5), ModelSetupState::downloading(0.6));
    EXPECT_NE(ModelSetupState::downloading(0.5), ModelSetupState::preparing());
    EXPECT_EQ(ModelSetupState::failed("a"), ModelSetupState::failed("a"));
    EXPECT_NE(ModelSetupState::failed("a"), ModelSetupState::failed("b"));
}

}  // namespace murvel

#include "PredictionEngine/RuntimeSetupState.hpp"

namespace murvel {

TEST(ModelSetupState, FollowsTheRuntimeState) {
    // The window has no idle state of its own; a runtime that has not started yet is shown as
    // preparing.
    EXPECT_EQ(setupState(ModelRuntime::State::idle()), ModelSetupState::preparing());
    EXPECT_EQ(setupState(ModelRuntime::State::downloading(0.4)), ModelSetupState::downloading(0.4));
    EXPECT_EQ(setupState(ModelRuntime::State::ready()), ModelSetupState::ready());
    EXPECT_EQ(setupState(ModelRuntime::State::ready(), true), ModelSetupState::ready(true));
    // The test model flag matters once the model is ready; while downloading it is dropped and the
    // progress alone carries over.
    EXPECT_EQ(setupState(ModelRuntime::State::downloading(0.4), true), ModelSetupState::downloading(0.4));
    // The runtime's failure message is passed on unchanged, and it is what the window's detail
    // text quotes.
    EXPECT_EQ(setupState(ModelRuntime::State::failed("network unavailable")),
              ModelSetupState::failed("network unavailable"));
}

}  // namespace murvel

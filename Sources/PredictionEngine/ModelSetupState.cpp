#include "PredictionEngine/ModelSetupState.hpp"

namespace murvel {

namespace {

// With a language model.
const std::string tryIt =
    "Open a text editor and start a sentence like \u201cThanks for\u201d \u2014 a grey ghost continuation appears at "
    "your caret. Press Tab to accept, keep typing to refine, Esc to dismiss.";

// With the built-in dictionary, which finishes a word being typed and a few set phrases; after a whole
// word such as "Thanks for" it has nothing to offer, so the example is one it answers.
const std::string tryItWithTheDictionary =
    "Open a text editor and type \u201cSee you tomo\u201d \u2014 the dictionary\u2019s grey ghost \u201crrow\u201d "
    "appears at your caret. Press Tab to accept, keep typing to refine, Esc to dismiss.";

const std::string testModelNote =
    "Murvel runs the shipped test model, local/tiny-qwen2-4bit, as MURVEL_MODEL_ID asks. It is a tiny model for "
    "tests: it holds back nearly every suggestion it is unsure of, so you will rarely see a grey ghost, and the "
    "built-in dictionary does not step in for it.\n\n"
    "For real suggestions, start Murvel without MURVEL_MODEL_ID (scripts/run): it downloads the default model "
    "and suggests from the built-in dictionary until the download is done.";

}  // namespace

std::string ModelSetupState::title() const {
    if (std::holds_alternative<Failed>(value_)) return "Ready \u2014 with the built-in dictionary";
    if (auto ready = std::get_if<Ready>(&value_)) return ready->testModel ? "Ready \u2014 on the test model" : "You're all set";
    return "Ready \u2014 finishing setup";
}

std::string ModelSetupState::detail() const {
    if (auto failure = std::get_if<Failed>(&value_)) {
        return "The language model could not be set up: " + failure->message + "\n\n" +
               "Murvel keeps working with its built-in dictionary and retries on its own." + "\n\n" +
               tryItWithTheDictionary;
    }
    if (auto ready = std::get_if<Ready>(&value_)) return ready->testModel ? testModelNote : tryIt;
    return "You can start typing now \u2014 Murvel suggests from a built-in dictionary until the language model "
           "finishes downloading, then switches over on its own.\n\n" +
           tryItWithTheDictionary;
}

}  // namespace murvel

#include "PredictionEngine/ModelSetupState.hpp"

namespace murvel {

namespace {

const std::string tryIt =
    "Open a text editor and start a sentence like \u201cThanks for\u201d \u2014 a grey ghost continuation appears at "
    "your caret. Press Tab to accept, keep typing to refine, Esc to dismiss.";

}  // namespace

std::string ModelSetupState::title() const {
    if (std::holds_alternative<Failed>(value_)) return "Ready \u2014 with the built-in dictionary";
    if (std::holds_alternative<Ready>(value_)) return "You're all set";
    return "Ready \u2014 finishing setup";
}

std::string ModelSetupState::detail() const {
    if (auto failure = std::get_if<Failed>(&value_)) {
        return "The language model could not be set up: " + failure->message + "\n\n" +
               "Murvel keeps working with its built-in dictionary and retries on its own." + "\n\n" + tryIt;
    }
    if (std::holds_alternative<Ready>(value_)) return tryIt;
    return "You can start typing now \u2014 Murvel suggests from a built-in dictionary until the language model "
           "finishes downloading, then switches over on its own.\n\n" +
           tryIt;
}

}  // namespace murvel

#pragma once

// `murvel --eval --competitive <corpus> --snapshot <snapshot>`: the private
// head-to-head against a frozen Brindlet recording. Every file it reads or
// writes must lie under eval/private/brindlet.

#include "EvalKit/Competitive/CompetitiveCorpus.hpp"
#include "MurvelApp/Eval/Eval.hpp"

#include <string>

namespace murvel::Eval {

// Saved screenshots are read by the Tesseract recogniser.
int competitive(Environment& environment, const Arguments& arguments, const std::string& corpusPath);
// The same with the given recogniser.
int competitive(Environment& environment, const Arguments& arguments, const std::string& corpusPath,
                const CompetitiveCorpus::Recognizer& recognizer);

// Whether the last "eval" component of the standardised absolute path is
// followed directly by "private" and "brindlet".
bool isPrivateCompetitivePath(const std::string& path);

}  // namespace murvel::Eval

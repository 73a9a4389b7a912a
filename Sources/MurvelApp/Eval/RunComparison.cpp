#include "MurvelApp/Eval/Eval.hpp"

#include <ostream>

namespace murvel::Eval {

// Filled in once the run comparison and re-scoring services are in EvalKit.
int compareRuns(Environment& environment, const Arguments&) {
    *environment.err << "murvel: --eval --compare is not available in this build yet.\n";
    return 1;
}

int rescore(Environment& environment, const Arguments&, const std::string&, const std::vector<EvalCase>&,
            const std::string&) {
    *environment.err << "murvel: --eval --rescore is not available in this build yet.\n";
    return 1;
}

}  // namespace murvel::Eval

#pragma once

#include "EvalKit/EvalCase.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel {

// A loaded evaluation corpus: documents sliced into cases, then curated cases.
struct EvalCorpus {
    // One hand-written case of the file, as decoded.
    struct CuratedCase {
        std::optional<std::string> id;
        std::string domain;
        std::optional<Split> split;
        std::string prefix;
        std::optional<std::string> gold;
        std::optional<std::vector<std::string>> alternates;
        std::optional<std::string> textAfterCursor;
        std::optional<bool> expectNone;
        std::optional<CaseContext> context;

        EvalCase evalCase() const;
    };

    std::string path;
    int version = 1;
    std::string sha256;
    std::vector<EvalDocument> documents;
    SlicingSpec slicing;
    std::vector<EvalCase> curated;
    std::vector<EvalCase> cases;

    // Reads and decodes the file; every failure is an EvalFileError naming the
    // file and, for a bad value, the field.
    static EvalCorpus load(const std::string& path);
    static EvalCorpus decode(std::string_view bytes, const std::string& path);

    // Distinct domains of the cases in order of first appearance.
    std::vector<std::string> domains() const;
    std::vector<EvalCase> casesIn(std::optional<Split> split) const;
};

// "cur-<domain>-<base-36 stable hash of the prefix>".
std::string curatedCaseID(std::string_view domain, std::string_view prefix);

}  // namespace murvel

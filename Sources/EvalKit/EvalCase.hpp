#pragma once

#include "EvalKit/TextRules.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel {

enum class Split { dev, test };
inline constexpr std::array<Split, 2> allSplits{Split::dev, Split::test};
std::string_view splitName(Split split);
std::optional<Split> splitNamed(std::string_view name);

enum class Difficulty { copyable, formulaic, afterFunctionWord, open };
inline constexpr std::array<Difficulty, 4> allDifficulties{Difficulty::copyable, Difficulty::formulaic,
                                                           Difficulty::afterFunctionWord, Difficulty::open};
std::string_view difficultyName(Difficulty difficulty);
std::optional<Difficulty> difficultyNamed(std::string_view name);

// The first rule that holds: copyable, formulaic, after a function word, open.
Difficulty classifyDifficulty(std::string_view prefix, std::string_view gold);
// Whether the gold's first word (3+ characters) occurs in the text just before the caret.
bool isCopyable(std::string_view prefix, std::string_view gold);
// Whether the caret follows a stock phrase of correspondence.
bool isFormulaic(std::string_view prefix);
bool endsInFunctionWord(std::string_view prefix);
// The stock phrases, lower case, plain apostrophe.
const std::array<std::string_view, 26>& formulaicPhrases();

struct CaseContext {
    std::optional<std::string> appBundleId;
    std::optional<std::string> appName;
    std::optional<std::string> fieldRole;
    std::optional<std::string> fieldLabel;
    std::optional<std::string> placeholderValue;
    std::optional<std::string> windowTitle;
    std::optional<std::string> documentUrl;
    std::optional<std::string> clipboard;
    std::optional<std::string> screenText;
    std::optional<std::string> selectedText;
    std::optional<ContextSource> source;

    friend bool operator==(const CaseContext&, const CaseContext&) = default;
};

struct DocumentSource {
    std::optional<std::string> adapter;
    std::optional<std::string> url;
    std::optional<std::string> createdAt;
    std::optional<std::string> retrievedAt;
    std::optional<std::string> author;
    std::optional<std::string> title;
    std::optional<std::string> license;

    friend bool operator==(const DocumentSource&, const DocumentSource&) = default;
};

struct EvalDocument {
    std::string id;
    std::string domain;
    Split split = Split::dev;
    std::string text;
    CaseContext context;
    std::optional<std::map<std::string, int>> quota;
    std::optional<DocumentSource> source;

    friend bool operator==(const EvalDocument&, const EvalDocument&) = default;
};

struct EvalCase {
    std::string id;
    std::string documentID;
    std::string domain;
    Split split = Split::dev;
    CaretType caretType = CaretType::wordStart;
    Difficulty difficulty = Difficulty::open;
    std::string prefix;
    std::string gold;
    std::vector<std::string> alternates;
    std::string textAfterCursor;
    bool expectNone = false;
    CaseContext context;

    // The acceptable continuations: none when silence is expected, else the
    // gold (even when empty) followed by the alternates.
    std::vector<std::string> golds() const;
    // The case as the prediction path sees a live field: no caret rectangle,
    // no known style, the placeholder standing in for a missing label.
    TextContext textContext() const;

    friend bool operator==(const EvalCase&, const EvalCase&) = default;
};

struct SlicingSpec {
    static std::map<std::string, int> defaultQuotaPerDocument();

    std::uint64_t seed = 7;
    int goldChars = 200;
    int minSeparation = 40;
    std::map<std::string, int> quotaPerDocument = defaultQuotaPerDocument();
    int difficultyReserve = 1;

    // The document's own quota for the type when it names it, else these settings', else 0.
    int quota(CaretType type, const EvalDocument& document) const;

    friend bool operator==(const SlicingSpec&, const SlicingSpec&) = default;
};

}  // namespace murvel

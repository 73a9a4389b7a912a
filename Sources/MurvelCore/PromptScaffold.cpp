/*
 * Gathers the fixed lines of the prompt templates, section specs, labels and fragments into one
 * sorted, distinct list, and compares the first non-blank line of an output with it. Both checks
 * read the same list, which is built on first use and then kept, so references to it stay valid
 * while the program runs. One check asks whether the output already repeats a fixed line, the
 * other also accepts a short beginning that could still grow into one.
 */
#include "MurvelCore/PromptScaffold.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <optional>
#include <set>

#include "MurvelCore/CompletionPrompt.hpp"
#include "MurvelCore/CompletionPromptText.hpp"
#include "MurvelCore/PromptAssembly.hpp"
#include "MurvelCore/PromptTemplate.hpp"

namespace murvel {
namespace {

struct ScaffoldLine {
    std::string text;
    std::size_t words;
};

std::size_t wordCount(std::string_view text) {
    return PromptText::words(text).size();
}

// The tab needs its own test because Unicode classes it as a control character. The
// space-separator class covers the ordinary space and the no-break space but no line break.
bool isBlankOrTab(char32_t c) {
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

std::string_view trimBlanksAndTabs(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && isBlankOrTab(PromptText::scalarAt(text, start)))
        start = PromptText::nextBoundary(text, start);
    std::size_t end = text.size();
    // Stopping at start keeps the backward walk out of what the first loop trimmed, so a text of
    // blanks alone gives an empty view.
    while (end > start) {
        std::size_t previous = PromptText::previousBoundary(text, end);
        if (!isBlankOrTab(PromptText::scalarAt(text, previous))) break;
        end = previous;
    }
    return text.substr(start, end - start);
}

const std::vector<ScaffoldLine>& scaffold() {
    static const std::vector<ScaffoldLine> lines = [] {
        std::vector<std::string> texts;
        for (const PromptTemplate* t :
             {&PromptTemplate::continuation(), &PromptTemplate::chatML(), &PromptTemplate::gemmaTurn()}) {
            for (const std::string* field :
                 {&t->basePromptPrefix, &t->completionInstructions, &t->systemPromptStart, &t->userPromptStart,
                  &t->completionPromptStart, &t->splitCompletionPromptStart})
                texts.push_back(*field);
        }
        for (const auto& [section, spec] : PromptAssembly::defaultSpecs()) {
            texts.push_back(spec.heading);
            texts.push_back(spec.footer);
        }
        for (std::string_view label : PromptAssembly::GeneralInfoLabel::all) texts.emplace_back(label);
        for (std::string_view fragment : CompletionPrompt::scaffoldFragments) texts.emplace_back(fragment);

        std::set<std::string> distinct;  // byte order of UTF-8 is code-point order
        for (const std::string& text : texts)
            for (std::string_view piece : PromptText::splitLines(text)) {
                std::string_view line = trimBlanksAndTabs(piece);
                // Empty template fields and blank lines drop out here. The line is copied into the
                // set, since the view points into texts, which ends with this lambda.
                if (!line.empty()) distinct.emplace(line);
            }
        std::vector<ScaffoldLine> out;
        // The word count is stored with the line so that the checks need not split each scaffold
        // line again on every call.
        for (const std::string& line : distinct) out.push_back({line, wordCount(line)});
        return out;
    }();
    return lines;
}

// The result is a view into text and is valid only as long as that is. Just the front of the line
// is trimmed, so trailing blanks take part in the comparison.
std::optional<std::string_view> firstLine(std::string_view text) {
    for (std::string_view piece : PromptText::splitLines(text)) {
        std::string_view line = PromptText::trimLeadingWhitespace(piece);
        if (!line.empty()) return line;
    }
    return std::nullopt;
}

}  // namespace

namespace PromptAssembly {
const std::vector<std::string>& scaffoldLines() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> out;
        for (const ScaffoldLine& line : scaffold()) out.push_back(line.text);
        return out;
    }();
    return lines;
}
}  // namespace PromptAssembly

namespace CompletionPrompt {

bool reproducesScaffold(std::string_view text) {
    auto line = firstLine(text);
    if (!line) return false;
    std::size_t n = wordCount(*line);
    for (const ScaffoldLine& scaffoldLine : scaffold()) {
        // The output may run on past the scaffold line. One-word scaffold lines are left out, as
        // ordinary writing can begin with the same word.
        if (scaffoldLine.words >= 2 && PromptText::startsWithCharacters(*line, scaffoldLine.text)) return true;
        // The reverse case, an output that stops partway through a scaffold line: "Continue the
        // user's" is enough, while "Continue the" is too short to tell from ordinary writing.
        if (n >= 3 && PromptText::startsWithCharacters(scaffoldLine.text, *line)) return true;
    }
    return false;
}

bool mayBecomeScaffold(std::string_view text) {
    auto line = firstLine(text);
    if (!line) return false;
    if (reproducesScaffold(text)) return true;
    // No minimum word count applies here, so "Con" already counts as a possible start of "Continue
    // the user's...".
    return std::any_of(scaffold().begin(), scaffold().end(), [&](const ScaffoldLine& scaffoldLine) {
        return PromptText::startsWithCharacters(scaffoldLine.text, *line);
    });
}

}  // namespace CompletionPrompt
}  // namespace murvel

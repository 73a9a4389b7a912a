#include "EvalKit/CorpusSlicer.hpp"

#include "EvalKit/SplitMix64.hpp"
#include "EvalKit/TextRules.hpp"
#include "MurvelBase/Unicode.hpp"
#include "MurvelCore/WordTokenizer.hpp"

#include <algorithm>
#include <set>

namespace murvel::CorpusSlicer {
namespace {

std::size_t windowEnd(const Characters& chars, std::size_t from, int budget) {
    const std::size_t n = chars.count();
    const auto b = static_cast<std::size_t>(budget);
    // A budget reaching past the integer range simply reaches the end.
    if (from >= n || b > n - from) return n;
    return from + b;
}

std::size_t typeIndex(CaretType type) {
    return static_cast<std::size_t>(std::find(CaretTypes::allCases.begin(), CaretTypes::allCases.end(), type) -
                                    CaretTypes::allCases.begin());
}

// Per-offset sums over the document, so that each candidate's gold window and
// trimmed prefix cost O(1) whatever the gold budget: with per-candidate scans a
// large budget made slicing quadratic in the document's length.
class Layout {
public:
    explicit Layout(const Characters& chars) : chars_(chars) {
        const std::size_t n = chars.count();
        nonWhitespaceBefore_.assign(n + 1, 0);
        contentEnd_.assign(n + 1, 0);
        blankLineAt_.assign(n + 1, n);
        textBreakAt_.assign(n + 1, n);
        wordFrom_.assign(n + 1, n);
        wordEnd_.assign(n + 1, n);
        for (std::size_t t = 0; t < n; ++t) {
            const bool white = Unicode::isWhitespace(chars[t]);
            nonWhitespaceBefore_[t + 1] = nonWhitespaceBefore_[t] + (white ? 0 : 1);
            contentEnd_[t + 1] = white ? contentEnd_[t] : t + 1;
            if (!white && firstContent_ == npos) firstContent_ = t;
        }
        for (std::size_t t = n; t-- > 0;) {
            const bool nextIsNewline = t + 1 < n && chars[t + 1] == "\n";
            blankLineAt_[t] = nextIsNewline && chars[t] == "\n" ? t : blankLineAt_[t + 1];
            // The gold text is cut on the bytes "\n\n", which a CR LF followed by a LF holds too.
            textBreakAt_[t] = nextIsNewline && (chars[t] == "\n" || chars[t] == "\r\n") ? t : textBreakAt_[t + 1];
            const bool word = evaltext::isWordCharacter(chars[t]);
            wordFrom_[t] = word ? t : wordFrom_[t + 1];
            wordEnd_[t] = word ? wordEnd_[t + 1] : t;
        }
    }

    std::size_t trimmedCount(std::size_t offset) const {
        const std::size_t end = contentEnd_[std::min(offset, chars_.count())];
        return firstContent_ == npos || end <= firstContent_ ? 0 : end - firstContent_;
    }

    // Where the text before the offset ends once trailing white space is dropped.
    std::size_t contentEnd(std::size_t offset) const { return contentEnd_[std::min(offset, chars_.count())]; }

    std::size_t goldNonWhitespace(std::size_t from, int budget) const {
        if (budget <= 0 || from >= chars_.count()) return 0;
        const std::size_t end = cut(blankLineAt_[from], windowEnd(chars_, from, budget));
        return nonWhitespaceBefore_[end] - nonWhitespaceBefore_[from];
    }

    std::string goldText(std::size_t from, int budget) const {
        if (budget <= 0 || from >= chars_.count()) return {};
        const std::size_t windowStop = windowEnd(chars_, from, budget);
        const std::size_t breakAt = textBreakAt_[from];
        if (breakAt + 1 >= windowStop) return std::string(chars_.range(from, windowStop));
        std::string text(chars_.range(from, breakAt));
        // A break after CR LF keeps the CR, as a byte search of the window does.
        if (chars_[breakAt] == "\r\n") text += '\r';
        return text;
    }

    // The gold text's first word, all the copy rule reads of it (what comes before the word is
    // skipped, as the rule skips it: a long run of white space there made each caret read it);
    // a word of more than 500 characters is cut to 501, as long can never be copied.
    std::string_view goldLead(std::size_t from, int budget) const {
        if (budget <= 0 || from >= chars_.count()) return {};
        const std::size_t goldEnd = cut(textBreakAt_[from], windowEnd(chars_, from, budget));
        const std::size_t wordFrom = wordFrom_[from];
        if (wordFrom >= goldEnd) return {};
        const std::size_t wordEnd = std::min(wordEnd_[wordFrom], wordFrom + 501);
        return chars_.range(wordFrom, std::min(goldEnd, wordEnd));
    }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // A break counts when both of its characters lie inside the window.
    static std::size_t cut(std::size_t breakAt, std::size_t windowStop) {
        return breakAt + 1 < windowStop ? breakAt : windowStop;
    }

    const Characters& chars_;
    std::vector<std::size_t> nonWhitespaceBefore_;
    std::vector<std::size_t> contentEnd_;
    std::vector<std::size_t> blankLineAt_;
    std::vector<std::size_t> textBreakAt_;
    std::vector<std::size_t> wordFrom_;
    std::vector<std::size_t> wordEnd_;
    std::size_t firstContent_ = npos;
};

bool endsInFormulaicPhrase(const Characters& chars, std::size_t contentEnd) {
    const std::size_t e = contentEnd;
    for (const std::string_view phrase : formulaicPhrases()) {
        const std::size_t length = phrase.size();  // the phrases are ASCII
        if (length > e) continue;
        const std::string_view last = chars[e - 1];
        if (last.size() == 1 && (last[0] | 0x20) != phrase.back() && last[0] != phrase.back()) continue;
        if (Unicode::lowercased(chars.range(e - length, e)) == phrase) return true;
    }
    return false;
}

// The difficulty of the case at k, read from only what the rules look at: the
// last 500 characters before the caret (a few more past trailing white space)
// and the gold's first word. Whole prefixes made each formulaic offset cost the
// document's length.
Difficulty difficultyAt(const Characters& chars, const Layout& layout, std::size_t k, int budget) {
    constexpr std::size_t tail = 500;
    const std::size_t e = layout.contentEnd(k);
    const std::size_t from = std::min(k - std::min<std::size_t>(k, tail), e - std::min<std::size_t>(e, 32));
    std::string_view prefix = chars.range(from, k);
    // Past a longer run of white space the rules read only the run's last 500 characters and the
    // text before it: every caret in a long run would otherwise read the whole run.
    std::string joined;
    if (k - e > tail) {
        joined = std::string(chars.range(from, e)).append(chars.range(k - tail, k));
        prefix = joined;
    }
    // A function word must be whole, and the last word may reach back past the cut.
    const std::string_view lastWord = WordTokenizer::lastWord(prefix);
    if (from > 0 && (lastWord.empty() || lastWord.data() == prefix.data())) prefix = chars.prefix(k);
    return classifyDifficulty(prefix, layout.goldLead(k, budget));
}

Candidates candidates(const Characters& chars, const Layout& layout, const CaretTypes::Classifier& caretType,
                      const SlicingSpec& spec) {
    Candidates byType;
    const std::size_t n = chars.count();
    for (std::size_t k = 1; k < n; ++k) {
        if (layout.goldNonWhitespace(k, spec.goldChars) < 2) continue;
        if (layout.trimmedCount(k) < 2) continue;
        byType[typeIndex(caretType(k))].push_back(k);
    }
    return byType;
}

std::vector<std::size_t> formulaicOffsets(const Characters& chars, const Layout& layout, const Candidates& byType,
                                          const SlicingSpec& spec) {
    std::vector<std::size_t> out;
    for (const auto& offsets : byType) {
        for (const std::size_t k : offsets) {
            if (!endsInFormulaicPhrase(chars, layout.contentEnd(k))) continue;
            if (difficultyAt(chars, layout, k, spec.goldChars) == Difficulty::formulaic) out.push_back(k);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Whether an offset keeps the minimum distance to every offset already taken.
class Picked {
public:
    explicit Picked(int minSeparation) : separation_(minSeparation > 0 ? static_cast<std::size_t>(minSeparation) : 0) {}

    bool contains(std::size_t k) const { return offsets_.contains(k); }
    bool separated(std::size_t k) const {
        if (separation_ == 0) return true;
        const auto near = offsets_.lower_bound(k >= separation_ ? k - separation_ + 1 : 0);
        return near == offsets_.end() || *near >= k + separation_;
    }
    void insert(std::size_t k) { offsets_.insert(k); }

private:
    std::size_t separation_;
    std::set<std::size_t> offsets_;
};

EvalCase makeCase(const EvalDocument& document, const Characters& chars, const Layout& layout, std::size_t offset,
                  CaretType type, const SlicingSpec& spec) {
    EvalCase c;
    c.id = document.id + "#" + std::to_string(offset);
    c.documentID = document.id;
    c.domain = document.domain;
    c.split = document.split;
    c.context = document.context;
    c.caretType = type;
    c.prefix = std::string(chars.prefix(offset));
    c.gold = layout.goldText(offset, spec.goldChars);
    c.difficulty = classifyDifficulty(c.prefix, c.gold);
    return c;
}

}  // namespace

std::size_t trimmedCount(const Characters& chars, std::size_t offset) {
    return Layout(chars).trimmedCount(offset);
}

std::size_t goldNonWhitespace(const Characters& chars, std::size_t from, int budget) {
    return Layout(chars).goldNonWhitespace(from, budget);
}

std::string goldText(const Characters& chars, std::size_t from, int budget) {
    return Layout(chars).goldText(from, budget);
}

bool isFormulaicSuffix(const Characters& chars, std::size_t offset) {
    return endsInFormulaicPhrase(chars, Layout(chars).contentEnd(offset));
}

Candidates candidates(const Characters& chars, const SlicingSpec& spec) {
    const std::vector<std::string_view> views = chars.views();
    return candidates(chars, Layout(chars), CaretTypes::Classifier(views), spec);
}

std::vector<std::size_t> formulaicOffsets(const Characters& chars, const Candidates& byType, const SlicingSpec& spec) {
    return formulaicOffsets(chars, Layout(chars), byType, spec);
}

EvalCase makeCase(const EvalDocument& document, const Characters& chars, std::size_t offset, CaretType type,
                  const SlicingSpec& spec) {
    return makeCase(document, chars, Layout(chars), offset, type, spec);
}

std::vector<EvalCase> slice(const EvalDocument& document, const SlicingSpec& spec) {
    const Characters chars(document.text);
    if (chars.count() < 3) return {};
    const std::vector<std::string_view> views = chars.views();
    const Layout layout(chars);
    const CaretTypes::Classifier caretType(views);
    const Candidates byType = candidates(chars, layout, caretType, spec);
    const std::uint64_t documentSeed = spec.seed ^ stableHash(document.id);

    Picked picked(spec.minSeparation);
    std::array<int, 5> reserved{};
    std::vector<EvalCase> cases;

    if (spec.difficultyReserve >= 1) {
        SplitMix64 rng(documentSeed ^ stableHash("formulaic-reserve"));
        const auto order = rng.shuffled(formulaicOffsets(chars, layout, byType, spec));
        int taken = 0;
        for (const std::size_t k : order) {
            if (taken >= spec.difficultyReserve) break;
            const CaretType type = caretType(k);
            const int q = spec.quota(type, document);
            if (reserved[typeIndex(type)] >= q) continue;
            if (!picked.separated(k)) continue;
            picked.insert(k);
            ++reserved[typeIndex(type)];
            cases.push_back(makeCase(document, chars, layout, k, type, spec));
            ++taken;
        }
    }

    for (const CaretType type : CaretTypes::allCases) {
        const int q = spec.quota(type, document);
        const auto& offsets = byType[typeIndex(type)];
        if (q < 1 || offsets.empty()) continue;
        SplitMix64 rng(documentSeed ^ stableHash(evaltext::caretTypeName(type)));
        int count = reserved[typeIndex(type)];
        for (const std::size_t k : rng.shuffled(offsets)) {
            if (count >= q) break;
            if (picked.contains(k)) continue;
            if (!picked.separated(k)) continue;
            picked.insert(k);
            cases.push_back(makeCase(document, chars, layout, k, type, spec));
            ++count;
        }
    }

    std::sort(cases.begin(), cases.end(), [](const EvalCase& l, const EvalCase& r) { return l.id < r.id; });
    return cases;
}

}  // namespace murvel::CorpusSlicer

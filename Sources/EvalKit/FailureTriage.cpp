/*
 * Gives a suggestion at most one failure label by running text checks in a fixed order and, if
 * none of them fires, comparing how much was accepted with how much was offered. classify drives
 * this: the raw model output feeds the control-token and dropped-output checks, while the cleaned
 * text feeds the others. The checks share no state, so each can also be called on its own.
 * histogram then tallies the labels of many cases and skips those without a failure.
 */
#include "EvalKit/FailureTriage.hpp"

#include "EvalKit/Characters.hpp"
#include "MurvelBase/Unicode.hpp"

#include <algorithm>
#include <map>

namespace murvel::FailureTriage {

// Names have to stay distinct, because kindNamed returns the first match and histogram breaks ties
// by name.
std::string_view kindName(Kind kind) {
    switch (kind) {
        case Kind::empty:
            return "empty";
        case Kind::echoedPrefix:
            return "echoedPrefix";
        case Kind::chatty:
            return "chatty";
        case Kind::multiline:
            return "multiline";
        case Kind::controlToken:
            return "controlToken";
        case Kind::degenerateRepeat:
            return "degenerateRepeat";
        case Kind::truncatedMidWord:
            return "truncatedMidWord";
        case Kind::divergedEarly:
            return "divergedEarly";
        case Kind::divergedLate:
            return "divergedLate";
    }
    return "empty";
}

std::optional<Kind> kindNamed(std::string_view name) {
    for (const Kind k : allKinds) {
        if (kindName(k) == name) return k;
    }
    return std::nullopt;
}

namespace {

// Blanks (spaces and tabs, not line breaks) removed from both ends.
std::string_view trimBlanks(const Characters& chars) {
    std::size_t from = 0;
    std::size_t to = chars.count();
    while (from < to && text::isBlank(chars[from])) ++from;
    while (to > from && text::isBlank(chars[to - 1])) --to;
    // The result is a view into chars, so chars must outlive it; all-blank input gives an empty
    // view.
    return chars.range(from, to);
}

}  // namespace

std::optional<std::string> leakedControlToken(std::string_view raw) {
    for (const std::string_view token : {"<|im_end|>", "<|im_start|>", "<|endoftext|>"}) {
        const auto at = raw.find(token);
        if (at == std::string_view::npos) continue;
        // A token followed by nothing but whitespace is an ordinary end of output, not a leak. The
        // first occurrence of each token is examined, in list order rather than in text order.
        if (!Unicode::trimmed(raw.substr(at + token.size())).empty()) return std::string(token);
    }
    return std::nullopt;
}

bool echoesPrefix(std::string_view suggestion, std::string_view prefix) {
    const Characters s{Unicode::lowercased(trimBlanks(Characters{std::string(suggestion)}))};
    if (s.count() < 4) return false;
    const Characters p{Unicode::lowercased(prefix)};
    const std::size_t n = std::min<std::size_t>({s.count(), p.count(), 40});
    if (n < 4) return false;
    for (std::size_t length = n; length >= 4; --length) {
        const std::size_t start = p.count() - length;
        if (!evaltext::isWordCharacter(p[start])) continue;
        // The tail must begin at a word start, or a chance overlap inside a longer word would
        // count as an echo.
        if (start > 0 && evaltext::isWordCharacter(p[start - 1])) continue;
        bool matches = true;
        for (std::size_t i = 0; i < length && matches; ++i) matches = s[i] == p[start + i];
        if (matches) return true;
    }
    return false;
}

bool isChatty(std::string_view suggestion) {
    const Characters all{std::string(suggestion)};
    const std::string t(trimBlanks(all));
    if (t.empty()) return false;
    if (t.starts_with("\"") || t.starts_with("\u201c") || t.starts_with("'")) return true;
    static constexpr std::string_view openings[] = {
        "sure",    "certainly", "of course",        "here's",        "here is",       "here are",
        "i'd",     "i would",   "the continuation", "continuation:", "completion:",   "answer:",
        "output:", "assistant", "as an ai",         "note that",     "it looks like", "based on"};
    // The openings are compared with lowercased text, so new entries must be lowercase too.
    const std::string lower = Unicode::lowercased(t);
    for (const std::string_view opening : openings) {
        if (lower.starts_with(opening)) return true;
    }
    if (t.find("://") != std::string::npos) return false;
    const Characters chars{t};
    for (std::size_t i = 0; i < chars.count() && i < 15; ++i) {
        if (chars[i] == ":") return true;
    }
    return false;
}

bool isDegenerate(std::string_view suggestion) {
    const Characters chars{Unicode::lowercased(suggestion)};
    std::vector<std::string_view> words;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= chars.count(); ++i) {
        // The extra pass at i == count flushes a last word that no whitespace follows.
        if (i == chars.count() || Unicode::isWhitespace(chars[i])) {
            if (i > start) words.push_back(chars.range(start, i));
            start = i + 1;
        }
    }
    if (words.size() < 6) return false;
    // Tries groups of one to three words and wants three back-to-back copies counted from the
    // first word. "to be to be to be" fails at g = 1, then at g = 2 matches at words 2 and 4, so
    // count reaches 3. Repetition that starts later in the text is not detected.
    for (std::size_t g = 1; g <= 3 && 3 * g <= words.size(); ++g) {
        int count = 1;
        for (std::size_t at = g; at + g <= words.size(); at += g) {
            if (!std::equal(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(g),
                            words.begin() + static_cast<std::ptrdiff_t>(at))) {
                break;
            }
            ++count;
        }
        if (count >= 3) return true;
    }
    return false;
}

bool droppedMostOfOutput(std::string_view raw, std::string_view cleaned) {
    const Characters chars{std::string(raw)};
    bool hasBreak = false;
    for (std::size_t i = 0; i < chars.count() && !hasBreak; ++i) hasBreak = Unicode::isLineBreak(chars[i]);
    if (!hasBreak) return false;
    const std::size_t rawCount = Unicode::characterCount(Unicode::trimmed(raw));
    if (rawCount == 0) return false;
    // True once cleaning has removed more than about 30% of a raw text that contains a line break:
    // "one two" kept from "one two\nthree four" is 7 of 18 characters, about 0.39.
    return static_cast<double>(Unicode::characterCount(cleaned)) / static_cast<double>(rawCount) < 0.7;
}

std::optional<Kind> classify(std::string_view raw, std::string_view cleaned, const EvalCase& evalCase,
                             const Scoring::CaseOutcome& outcome) {
    // The first matching check wins, so reordering these lines changes the reported labels. The
    // empty check must also stay ahead of the chars.count() - 1 index below.
    if (cleaned.empty()) return Kind::empty;
    if (leakedControlToken(raw)) return Kind::controlToken;
    if (echoesPrefix(cleaned, evalCase.prefix)) return Kind::echoedPrefix;
    if (isChatty(cleaned)) return Kind::chatty;
    if (isDegenerate(cleaned)) return Kind::degenerateRepeat;
    if (droppedMostOfOutput(raw, cleaned)) return Kind::multiline;
    const Characters chars{std::string(cleaned)};
    // A fully accepted suggestion fails only if it ends in a word character and the gold text is
    // longer: "hel" against "hello" is truncatedMidWord, while "hello" against "hello" gives none.
    if (outcome.acceptedChars == static_cast<int>(chars.count())) {
        if (evaltext::isWordCharacter(chars[chars.count() - 1]) &&
            chars.count() < Unicode::characterCount(evalCase.gold)) {
            return Kind::truncatedMidWord;
        }
        return std::nullopt;
    }
    return outcome.firstChunkMatch ? Kind::divergedLate : Kind::divergedEarly;
}

std::vector<std::pair<Kind, int>> histogram(const std::vector<std::optional<Kind>>& kinds) {
    std::map<Kind, int> counts;
    for (const auto& kind : kinds) {
        if (kind) ++counts[*kind];
    }
    std::vector<std::pair<Kind, int>> out(counts.begin(), counts.end());
    // Distinct names make this a total order, so equal counts come out the same way on every run.
    std::sort(out.begin(), out.end(), [](const auto& l, const auto& r) {
        if (l.second != r.second) return l.second > r.second;
        return kindName(l.first) > kindName(r.first);
    });
    return out;
}

}  // namespace murvel::FailureTriage

/*
 * Finds the pieces a split pattern matches and appends them to the caller's vector as half-open
 * UTF-8 byte ranges. The factories at the end choose between a substring search, a hand-written
 * matcher for three known regexes, and ICU for any other regex. The hand-written matcher decodes
 * the text into classified scalars and walks over them, leaving no gaps; the ICU one converts the
 * text to UTF-16 and maps its matches back to bytes. An ICU pattern is compiled and probed in its
 * constructor, so findAll() only ever runs on a pattern that passed.
 */
#include "Tokenizers/Detail/SplitPattern.hpp"

#include "MurvelBase/Unicode.hpp"

#include "Tokenizers/Detail/UnicodeClass.hpp"
#include "Tokenizers/Detail/Utf8.hpp"
#include "Tokenizers/TokenizerError.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <mutex>

namespace murvel {

namespace {

// ---------------------------------------------------------------- literal

class LiteralPattern final : public SplitPattern {
public:
    explicit LiteralPattern(std::string text) : text_(std::move(text)) {}
    void findAll(std::string_view text, std::vector<Range>& out) const override {
        // An empty needle is found at every position without moving `at`, so the loop below would
        // not end.
        if (text_.empty()) return;
        std::size_t at = 0;
        while ((at = text.find(text_, at)) != std::string_view::npos) {
            out.emplace_back(at, at + text_.size());
            // Matches do not overlap: "aa" in "aaa" gives only the range 0 to 2.
            at += text_.size();
        }
    }

private:
    std::string text_;
};

// ---------------------------------------------------------- hand-written

enum class Flavor { qwen2, llama3, gpt2 };

// Character classes of one scalar, computed once per position.
enum : unsigned { kLetter = 1, kNumber = 2, kSpace = 4, kLineBreak = 8 };

struct Scalar {
    char32_t cp;
    unsigned cls;
    unsigned bytes;
};

// The classes are bits because they can overlap: a line feed is both a space and a line break, and
// the matcher tests the two separately.
const std::array<unsigned char, 128>& asciiClasses() {
    static const std::array<unsigned char, 128> table = [] {
        std::array<unsigned char, 128> t{};
        for (char32_t c = 0; c < 128; ++c) {
            unsigned cls = 0;
            if (UnicodeClass::isLetter(c)) cls |= kLetter;
            if (UnicodeClass::isNumber(c)) cls |= kNumber;
            if (Unicode::isWhitespace(c)) cls |= kSpace;
            if (c == '\r' || c == '\n') cls |= kLineBreak;
            t[c] = static_cast<unsigned char>(cls);
        }
        return t;
    }();
    return table;
}

// Follows the alternatives of the regex in their order, the first that fits winning, as a
// backtracking engine would. Every match takes at least one scalar and starts where the last one
// ended, so the ranges cover the whole text.
class HandWrittenPattern final : public SplitPattern {
public:
    explicit HandWrittenPattern(Flavor flavor) : flavor_(flavor) {}
    bool isHandWritten() const override { return true; }

    void findAll(std::string_view text, std::vector<Range>& out) const override {
        // Decode once; the matcher then works on scalars with byte offsets.
        thread_local std::vector<Scalar> scalars;
        // The buffers are per thread, so this const method can run on several threads at once and
        // still reuse their memory. They keep the previous text's content, hence the clear()
        // calls.
        thread_local std::vector<std::size_t> offsets;
        scalars.clear();
        offsets.clear();
        const auto& ascii = asciiClasses();
        std::size_t i = 0;
        while (i < text.size()) {
            const auto b = static_cast<unsigned char>(text[i]);
            offsets.push_back(i);
            if (b < 0x80) {
                scalars.push_back({b, ascii[b], 1});
                ++i;
                continue;
            }
            std::size_t n = Utf8::sequenceLength(text, i);
            char32_t cp = Utf8::replacementCharacter;
            if (n == 0) {
                n = 1;  // callers pass valid UTF-8; stay safe regardless
            } else {
                cp = Utf8::decodeAt(text, i, n);
            }
            // kLineBreak is never set here: the patterns name only \r and \n, so a separator such
            // as U+2028 counts as a plain space.
            unsigned cls = 0;
            if (UnicodeClass::isLetter(cp))
                cls |= kLetter;
            else if (UnicodeClass::isNumber(cp))
                cls |= kNumber;
            else if (Unicode::isWhitespace(cp))
                cls |= kSpace;
            scalars.push_back({cp, cls, static_cast<unsigned>(n)});
            i += n;
        }
        // One extra entry, because a match that reaches the end of the text has `end` equal to the
        // number of scalars.
        offsets.push_back(text.size());
        const std::size_t count = scalars.size();
        std::size_t pos = 0;
        while (pos < count) {
            const std::size_t end = matchAt(scalars, pos);
            out.emplace_back(offsets[pos], offsets[end]);
            pos = end;
        }
    }

private:
    // False past the end, so callers can look at i + 1 without a bounds check; isOther() does the
    // same.
    static bool is(const std::vector<Scalar>& s, std::size_t i, unsigned cls) {
        return i < s.size() && (s[i].cls & cls) != 0;
    }
    static bool isOther(const std::vector<Scalar>& s, std::size_t i) {
        return i < s.size() && (s[i].cls & (kLetter | kNumber | kSpace)) == 0;
    }

    // Contractions 's 't 're 've 'm 'll 'd; case-insensitive ones also take
    // the letters that fold to them (U+017F long s folds to s).
    std::size_t contraction(const std::vector<Scalar>& s, std::size_t i) const {
        // 0 means no contraction, which cannot be confused with a real result, since an end is at
        // least i + 2.
        if (s[i].cp != '\'' || i + 1 >= s.size()) return 0;
        const bool fold = flavor_ != Flavor::gpt2;
        auto lower = [&](std::size_t k) -> char32_t {
            // 0 equals none of the letters compared below, so a text that ends after the
            // apostrophe or one letter later simply fails to match.
            if (k >= s.size()) return 0;
            const char32_t c = s[k].cp;
            if (!fold) return c;
            if (c >= 'A' && c <= 'Z') return c + 32;
            if (c == 0x017F) return 's';
            return c;
        };
        const char32_t a = lower(i + 1);
        if (a == 's' || a == 't' || a == 'm' || a == 'd') return i + 2;
        const char32_t b = lower(i + 2);
        if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return i + 3;
        return 0;
    }

    std::size_t runOf(const std::vector<Scalar>& s, std::size_t i, unsigned cls) const {
        while (i < s.size() && (s[i].cls & cls) != 0) ++i;
        return i;
    }

    // Returns the end (scalar index) of the match at `i`; always > i.
    std::size_t matchAt(const std::vector<Scalar>& s, std::size_t i) const {
        // Has to come first: "'tis" must split into "'t" and "is", while the letter rule below
        // would take the apostrophe as its optional prefix and return the whole word.
        if (std::size_t e = contraction(s, i)) return e;
        const Scalar& c = s[i];
        if (flavor_ == Flavor::gpt2) {
            // The optional leading space of the GPT-2 alternatives: j is where the run itself must
            // start. Only U+0020 counts, so a tab before a word stays a piece of its own.
            const std::size_t j = (c.cp == ' ' && i + 1 < s.size()) ? i + 1 : i;
            if (is(s, j, kLetter)) return runOf(s, j, kLetter);
            if (is(s, j, kNumber)) return runOf(s, j, kNumber);
            if (isOther(s, j)) {
                std::size_t k = j;
                while (isOther(s, k)) ++k;
                return k;
            }
        } else {
            // [^\r\n\p{L}\p{N}]?\p{L}+
            if (c.cls & kLetter) return runOf(s, i, kLetter);
            // One leading scalar that is neither a line break nor a number joins the word, so "
            // world" and "(foo" are single pieces.
            if ((c.cls & (kLineBreak | kNumber)) == 0 && is(s, i + 1, kLetter)) return runOf(s, i + 1, kLetter);
            // \p{N} or \p{N}{1,3}
            if (c.cls & kNumber) {
                // Qwen2 takes digits one by one, Llama 3 up to three from the left: "12345"
                // becomes "123" and "45".
                if (flavor_ == Flavor::qwen2) return i + 1;
                std::size_t k = i + 1;
                while (k < s.size() && k < i + 3 && (s[k].cls & kNumber)) ++k;
                return k;
            }
            //  ?[^\s\p{L}\p{N}]+[\r\n]*
            const std::size_t j = (c.cp == ' ') ? i + 1 : i;
            // For a space at the very end of the text j is past the last scalar; isOther() is then
            // false and the whitespace rules take over.
            if (isOther(s, j)) {
                std::size_t k = j;
                while (isOther(s, k)) ++k;
                // Line breaks directly after punctuation belong to the same piece, so ";\n\n" is
                // not split.
                return runOf(s, k, kLineBreak);
            }
            // \s*[\r\n]+ : up to and including the last line break of the run
            if (c.cls & kSpace) {
                // Searching backwards from the end of the run finds the same end as the greedy
                // regex. In " \n \n  x" the run is six scalars long and the last line break is the
                // fourth, so 4 is returned and the two spaces are left for the next match.
                const std::size_t runEnd = runOf(s, i, kSpace);
                for (std::size_t k = runEnd; k > i; --k) {
                    if (s[k - 1].cls & kLineBreak) return k;
                }
            }
        }
        // \s+(?!\S) then \s+
        if (c.cls & kSpace) {
            // The lookahead leaves the last space of a run to the word after it: "a   b" gives
            // "a", two spaces and " b". At the end of the text nothing follows, so the run is
            // taken whole. For a single space the lookahead fails and the plain \s+ takes it.
            const std::size_t runEnd = runOf(s, i, kSpace);
            if (runEnd == s.size()) return runEnd;
            if (runEnd - i >= 2) return runEnd - 1;
            return runEnd;
        }
        // Not reachable for these patterns (every scalar is a letter, a
        // number, a space or "other"); keep the scan moving regardless.
        return i + 1;
    }

    Flavor flavor_;
};

// ----------------------------------------------------------------- ICU

// ICU backtracks, so a pattern such as (a+)+$ can take exponential time on
// some texts. Every match runs under a step limit (a step is a fraction of a
// millisecond), and a pattern is tried on texts that trip the usual
// exponential shapes before it is accepted.
constexpr int32_t encodeStepLimit = 400;
// Lower than the limit for encoding, since the probe texts are at most a few dozen characters long
// and an ordinary pattern needs very few steps on them.
constexpr int32_t probeStepLimit = 40;

// Holds only the compiled pattern, which is not changed after construction. The state of a search
// lives in a matcher that run() creates for each call.
class IcuPattern final : public SplitPattern {
public:
    explicit IcuPattern(const std::string& pattern) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError{};
        // compile() returns a new object that pattern_ takes over, or null on failure, so both the
        // status and the pointer are checked.
        pattern_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
        if (U_FAILURE(status) || !pattern_) {
            throw TokenizerError(TokenizerError::Kind::unsupported,
                                 "The tokenizer's split pattern is not a regular expression this library can run.");
        }
        // Throws for a refused pattern, so construction fails and no such object reaches a caller.
        probe();
    }

    void findAll(std::string_view text, std::vector<Range>& out) const override {
        // Matches found before the limit was hit are already in `out` when this throws, so the
        // caller must not use them as a full result. Any other ICU failure ends up here too.
        if (run(text, encodeStepLimit, out) != U_ZERO_ERROR) {
            throw TokenizerError(TokenizerError::Kind::invalidInput,
                                 "The tokenizer's split pattern takes too long on this text; it was not encoded.");
        }
    }

private:
    // Runs 15 units with 5 endings, 75 short texts in all. The endings make a pattern that has
    // matched the repeated part fail at the last moment, which forces it to try every other way of
    // matching.
    void probe() const {
        static const char* const units[] = {
            "a", "A", "1", " ", "\n", "\t", "'", ".", "-", "\xC3\xA9", "\xE5\xAD\x97", "a ", "a1", "1 ", " \n"};
        static const char* const endings[] = {"", "!", "\x01", "a", " "};
        std::vector<Range> scratch;
        for (const char* unit : units) {
            std::string base;
            // For (a+)+$ on 24 times "a" and a "!", there are 2^23, about 8 million, ways to
            // divide the run, far more than the step limit allows; a linear pattern hardly notices
            // the length.
            for (int k = 0; k < 24; ++k) base += unit;
            for (const char* ending : endings) {
                scratch.clear();
                if (run(base + ending, probeStepLimit, scratch) != U_ZERO_ERROR) {
                    throw TokenizerError(
                        TokenizerError::Kind::unsupported,
                        "The tokenizer's split pattern can take exponential time on some texts, so it is refused.");
                }
            }
        }
    }

    UErrorCode run(std::string_view text, int32_t stepLimit, std::vector<Range>& out) const {
        const icu::UnicodeString u =
            icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
        UErrorCode status = U_ZERO_ERROR;
        // The matcher refers to `u` without copying it, so `u` must stay alive and unchanged until
        // the matches have been read.
        std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(u, status));
        if (U_FAILURE(status)) return status;
        // Past the limit, find() returns false and sets a failure status, which ends the loop
        // below and is returned.
        m->setTimeLimit(stepLimit, status);
        if (U_FAILURE(status)) return status;
        // Map UTF-16 offsets back to UTF-8 byte offsets.
        std::vector<std::size_t> byteAt(static_cast<std::size_t>(u.length()) + 1, text.size());
        {
            // byteAt has one more entry than there are UTF-16 units, preset to the text's size, so
            // a match ending at the end of the text maps correctly. For "é😀x" the entries are 0,
            // 2, 2, 6 and 7. Widths come from the decoded characters, so the mapping relies on
            // valid UTF-8.
            std::size_t b = 0;
            int32_t k = 0;
            while (k < u.length()) {
                byteAt[static_cast<std::size_t>(k)] = b;
                const UChar32 cp = u.char32At(k);
                const int32_t w = U16_LENGTH(cp);
                // Both halves of a surrogate pair map to the first byte of the character, so no
                // range can start or end inside a UTF-8 sequence.
                if (w == 2) byteAt[static_cast<std::size_t>(k) + 1] = b;
                b += static_cast<std::size_t>(U8_LENGTH(cp));
                k += w;
            }
        }
        while (m->find(status) && U_SUCCESS(status)) {
            const int32_t s = m->start(status);
            const int32_t e = m->end(status);
            // A pattern such as a* also matches the empty string; such matches are dropped because
            // they would make empty pieces. find() moves on past them by itself.
            if (e > s) out.emplace_back(byteAt[static_cast<std::size_t>(s)], byteAt[static_cast<std::size_t>(e)]);
        }
        // ICU warnings are not failures but differ from U_ZERO_ERROR, which is what the callers
        // compare with, so they are mapped to it here.
        return U_FAILURE(status) ? status : U_ZERO_ERROR;
    }

    std::unique_ptr<icu::RegexPattern> pattern_;
};

}  // namespace

std::unique_ptr<SplitPattern> SplitPattern::literal(std::string text) {
    return std::make_unique<LiteralPattern>(std::move(text));
}

// The comparison is by exact text: a known regex in any other spelling goes to ICU, with its probe
// and step limit, and may be refused there. The hand-written matcher needs neither, as it does not
// backtrack.
std::unique_ptr<SplitPattern> SplitPattern::regex(const std::string& pattern) {
    if (pattern == KnownSplitRegex::qwen2) return std::make_unique<HandWrittenPattern>(Flavor::qwen2);
    if (pattern == KnownSplitRegex::llama3) return std::make_unique<HandWrittenPattern>(Flavor::llama3);
    if (pattern == KnownSplitRegex::gpt2) return std::make_unique<HandWrittenPattern>(Flavor::gpt2);
    return std::make_unique<IcuPattern>(pattern);
}

// Sends even the three known patterns through ICU.
std::unique_ptr<SplitPattern> SplitPattern::generalRegex(const std::string& pattern) {
    return std::make_unique<IcuPattern>(pattern);
}

}  // namespace murvel

/*
 * Decides whether the text at the caret is a value that cannot be guessed, such as a password,
 * number, address or code. caretIsInside judges the token already being typed, ghostInventsValue
 * the text a ghost would add. Both cut out the current line, test shapes, and look for a label
 * such as "password:" in the last words before the value. An address or labelled value already
 * present earlier in the text is let through, because it can be copied instead of invented. The
 * functions return views into the caller's text, which must outlive them.
 */
#include "MurvelCore/UnpredictableToken.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "MurvelCore/CompletionPromptText.hpp"
#include "MurvelBase/Unicode.hpp"

namespace murvel::UnpredictableToken {
namespace {

using PromptText::Characters;

constexpr std::array<std::string_view, 6> possessives = {"my", "your", "his", "her", "our", "their"};
constexpr std::array<std::string_view, 5> numberSeparators = {",", ".", ":", "/", "-"};
constexpr std::array<std::string_view, 13> trailingPunctuation = {".", ",", ";",  ":", "!",      "?",     ")",
                                                                  "]", "}", "\"", "'", "\u201D", "\u2019"};

template <std::size_t N>
bool isOneOf(std::string_view character, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), character) != set.end();
}

// These tests look at the first scalar only, so a mark on top does not change the class of a
// character.
bool isNumberChar(std::string_view c) {
    return PromptText::isNumber(PromptText::scalarAt(c, 0));
}
bool isLetterChar(std::string_view c) {
    return PromptText::isLetter(PromptText::scalarAt(c, 0));
}
bool isASCIIChar(std::string_view c) {
    // A carriage return and line feed form one character of two bytes, which the size test alone
    // would miss.
    return c == "\r\n" || (c.size() == 1 && static_cast<unsigned char>(c[0]) < 0x80);
}

bool isSingleScalar(std::string_view c) {
    char32_t s = PromptText::scalarAt(c, 0);
    std::size_t length = s < 0x80 ? 1 : s < 0x800 ? 2 : s < 0x10000 ? 3 : 4;
    return c.size() == length;
}

// A single scalar is decided by its own case property. A character with marks must stay the same
// in upper case and change in lower case, so that one without case counts as neither.
bool isUppercaseChar(std::string_view c) {
    if (isSingleScalar(c)) return PromptText::isUppercaseScalar(PromptText::scalarAt(c, 0));
    return PromptText::toUpper(c) == c && PromptText::toLower(c) != c;
}

bool isLowercaseChar(std::string_view c) {
    if (isSingleScalar(c)) return PromptText::isLowercaseScalar(PromptText::scalarAt(c, 0));
    return PromptText::toLower(c) == c && PromptText::toUpper(c) != c;
}

bool hasNumber(std::string_view text) {
    Characters chars(text);
    for (std::size_t i = 0; i < chars.size(); ++i)
        if (isNumberChar(chars[i])) return true;
    return false;
}

// Byte offset just after the last line-break scalar, 0 when there is none.
std::size_t afterLastLineBreak(std::string_view text) {
    // Scanning bytes backwards works because UTF-8 never uses a byte below 0x80 inside a longer
    // sequence. The longer breaks are matched by their last byte and then the ones before it: C2
    // 85 for U+0085, E2 80 A8 and E2 80 A9 for U+2028 and U+2029.
    for (std::size_t i = text.size(); i > 0; --i) {
        auto b = static_cast<unsigned char>(text[i - 1]);
        if (b >= 0x0A && b <= 0x0D) return i;
        if (b == 0x85 && i >= 2 && static_cast<unsigned char>(text[i - 2]) == 0xC2) return i;
        if ((b == 0xA8 || b == 0xA9) && i >= 3 && static_cast<unsigned char>(text[i - 2]) == 0x80 &&
            static_cast<unsigned char>(text[i - 3]) == 0xE2)
            return i;
    }
    return 0;
}

// The last `count` words of a text, in order: all a value slot looks at
// (the label, "is", and two words before the label), without splitting a
// long document.
std::vector<std::string_view> lastWords(std::string_view text, std::size_t count) {
    std::vector<std::string_view> out;
    std::size_t end = text.size();
    // Each pass skips blanks and then takes one word, walking back from the end, so the words
    // arrive in reverse order. A text with fewer words gives a shorter list.
    while (out.size() < count && end > 0) {
        while (end > 0) {
            std::size_t previous = PromptText::previousBoundary(text, end);
            if (!Unicode::isWhitespace(PromptText::scalarAt(text, previous))) break;
            end = previous;
        }
        if (end == 0) break;
        std::size_t start = end;
        while (start > 0) {
            std::size_t previous = PromptText::previousBoundary(text, start);
            if (Unicode::isWhitespace(PromptText::scalarAt(text, previous))) break;
            start = previous;
        }
        out.push_back(text.substr(start, end - start));
        end = start;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// In "my old pin is" the label is the third word, and both words before it are still in the list.
constexpr std::size_t slotWords = 4;

}  // namespace

// Keys are lower case and carry no colon, because valueSlot lower-cases a word and strips one
// trailing colon before the lookup. A word that needs other handling by kind goes into another
// group, not a second one: a later group would overwrite it.
const std::unordered_map<std::string, LabelKind>& labels() {
    static const std::unordered_map<std::string, LabelKind> table = [] {
        std::unordered_map<std::string, LabelKind> out;
        for (const char* word : {"password", "passwd", "passcode", "passphrase", "pin", "otp"})
            out[word] = LabelKind::secret;
        for (const char* word : {"username", "login", "email", "e-mail", "handle", "github", "gitlab", "venmo",
                                 "paypal", "twitter", "instagram", "insta", "tiktok", "skype", "discord", "telegram"})
            out[word] = LabelKind::account;
        for (const char* word :
             {"pass",      "user",        "code",     "number",    "no.",       "num",          "#",
              "id",        "key",         "token",    "serial",    "licence",   "license",      "passport",
              "iban",      "account",     "acct",     "routing",   "card",      "cvv",          "cvc",
              "combo",     "combination", "phone",    "mobile",    "cell",      "tel",          "ext",
              "extension", "postcode",    "zip",      "apt",       "apartment", "unit",         "flat",
              "suite",     "locker",      "ref",      "reference", "booking",   "confirmation", "order",
              "invoice",   "ticket",      "tracking", "policy",    "member",    "wifi",         "ssid"})
            out[word] = LabelKind::code;
        return out;
    }();
    return table;
}

std::string_view currentLine(std::string_view text) {
    return text.substr(afterLastLineBreak(text));
}

// Empty when the line ends in whitespace, which callers take as the sign that no word is being
// typed.
std::string_view currentToken(std::string_view line) {
    std::size_t start = line.size();
    while (start > 0) {
        std::size_t previous = PromptText::previousBoundary(line, start);
        if (Unicode::isWhitespace(PromptText::scalarAt(line, previous))) break;
        start = previous;
    }
    return line.substr(start);
}

bool isURL(std::string_view token) {
    std::string lower = PromptText::toLower(token);
    std::string_view t = lower;
    if (t.starts_with("http://") || t.starts_with("https://") || t.starts_with("www.")) return true;
    // A slash and a dot together are enough without a scheme: "site.org/a" matches, "and/or" does
    // not.
    return t.find('/') != std::string_view::npos && t.find('.') != std::string_view::npos;
}

bool isAddress(std::string_view token) {
    Characters chars(token);
    // A lone "@" is not yet an address, but "@sam" is.
    if (token.find('@') != std::string_view::npos && chars.size() > 1) return true;
    bool anyInner = false;
    // Only inner characters count, so a full stop at the end of a word or a leading underscore
    // does not match. Writing i + 1 < size also avoids an underflow for an empty token.
    for (std::size_t i = 1; i + 1 < chars.size(); ++i) {
        if (chars[i] == "_") return true;
        if (chars[i] == ".") anyInner = true;
    }
    if (!anyInner) return false;
    bool someLong = false;
    std::size_t pieceLength = 0;
    // Runs one step past the end so that the last piece is closed like the others. "john.smith"
    // passes; "e.g" fails because no piece has two letters, and "e.g." because its last piece is
    // empty.
    for (std::size_t i = 0; i <= chars.size(); ++i) {
        if (i == chars.size() || chars[i] == ".") {
            if (pieceLength == 0) return false;
            someLong = someLong || pieceLength >= 2;
            pieceLength = 0;
        } else if (!isLetterChar(chars[i])) {
            return false;
        } else {
            ++pieceLength;
        }
    }
    return someLong;
}

bool isIdentifier(std::string_view token) {
    Characters chars(token);
    std::size_t digits = 0;
    std::size_t letters = 0;
    bool nonLetter = false;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (isNumberChar(chars[i])) ++digits;
        if (isLetterChar(chars[i]))
            ++letters;
        else
            nonLetter = true;
    }
    // Without digits a token needs mixed case and a character that is not a letter. The first
    // character is left out of the case test, so "Well-known" is spared while "ab-Cd" is flagged.
    if (digits == 0) {
        if (letters == 0 || chars.size() < 4) return false;
        bool upper = false;
        bool lower = false;
        for (std::size_t i = 1; i < chars.size(); ++i) {
            upper = upper || isUppercaseChar(chars[i]);
            lower = lower || isLowercaseChar(chars[i]);
        }
        return upper && lower && nonLetter;
    }
    // A digit next to a letter is enough, as in "B12".
    if (letters > 0) return true;
    if (digits >= 5) return true;
    if (digits == 4 && chars.size() == 4) {
        int value = 0;
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
        // from_chars reads ASCII digits only, so four digits of another script end up here and
        // count as an identifier.
        if (ec != std::errc() || end != token.data() + token.size()) return true;
        // "1984" is spared, "4821" is not.
        return value < 1900 || value > 2099;  // years are spared
    }
    // "1.25" is flagged; "3.5" has too few digits, and "12:30" has none of these separators.
    if (digits >= 3) return token.find_first_of("-./") != std::string_view::npos;  // dates, versions, decimals
    return false;
}

// Lower-case ASCII only, so "HTML" is spared. "hjkl" is flagged, while "rhythm" passes because y
// counts as a vowel.
bool isKeyboardMash(std::string_view token) {
    Characters chars(token);
    if (chars.size() < 4) return false;
    for (std::size_t i = 0; i < chars.size(); ++i)
        if (chars[i].size() != 1 || chars[i][0] < 'a' || chars[i][0] > 'z') return false;
    return token.find_first_of("aeiouy") == std::string_view::npos;
}

// Accepts ASCII digits and capitals only; an empty token is no group.
bool isCodeGroup(std::string_view token) {
    if (token.empty()) return false;
    Characters chars(token);
    for (std::size_t i = 0; i < chars.size(); ++i) {
        std::string_view c = chars[i];
        if (!isASCIIChar(c) || !(isNumberChar(c) || isUppercaseChar(c))) return false;
    }
    return true;
}

bool continuesCodeGroups(std::string_view token, const std::vector<std::string_view>& words) {
    if (!isCodeGroup(token)) return false;
    // Walks back over the unbroken run of groups directly before the token; any other word ends
    // it, and without a preceding group there is nothing to continue.
    std::size_t first = words.size();
    while (first > 0 && isCodeGroup(words[first - 1])) --first;
    if (first == words.size()) return false;
    std::size_t digits = 0;
    bool mixed = false;
    auto count = [&](std::string_view group) {
        std::size_t groupDigits = 0;
        bool letter = false;
        for (char c : group) {  // code groups are ASCII
            if (c >= '0' && c <= '9')
                ++groupDigits;
            else
                letter = true;
        }
        digits += groupDigits;
        mixed = mixed || (groupDigits > 0 && letter);
    };
    for (std::size_t i = first; i < words.size(); ++i) count(words[i]);
    count(token);
    // The counts cover the whole run with the token. "AB12 CD" passes because one group mixes
    // letters and digits, "123 45" because it has five digits; "12 34" and "I AM" do not.
    return digits >= 1 && (mixed || digits >= 5);
}

// Expects the words before the value in order, with the label last or followed by "is". "my wifi
// password is" gives a secret slot of the form afterIs with `possessive` set; "password:" gives
// the form colon.
std::optional<ValueSlot> valueSlot(const std::vector<std::string_view>& words) {
    if (words.empty()) return std::nullopt;
    std::string last = PromptText::toLower(words.back());
    std::string label;
    ValueSlot slot;
    std::size_t position = words.size() - 1;
    if (last.ends_with(':')) {
        label = last.substr(0, last.size() - 1);
        slot.form = ValueSlot::Form::colon;
    } else if (last == "is") {
        // A lone "is" has no label before it, and the index below would wrap around.
        if (words.size() == 1) return std::nullopt;
        position = words.size() - 2;
        label = PromptText::toLower(words[position]);
        slot.form = ValueSlot::Form::afterIs;
    } else {
        label = std::move(last);
        slot.form = ValueSlot::Form::bare;
    }
    auto it = labels().find(label);
    if (it == labels().end()) return std::nullopt;
    slot.kind = it->second;
    // Looks at up to two words before the label, so "my old pin" still finds "my". The bound on
    // `position` stops at the first word.
    for (std::size_t back = 1; back <= 2 && back <= position; ++back)
        if (isOneOf(std::string_view(PromptText::toLower(words[position - back])), possessives)) slot.possessive = true;
    return slot;
}

bool ValueSlot::isUnpredictable(std::string_view value) const {
    switch (kind) {
        case LabelKind::secret:
            // After a colon or "is" any value counts. A bare label needs a digit in the value, so
            // "password reset" passes.
            return form == Form::bare ? hasNumber(value) : true;
        case LabelKind::account:
            // "my email is" expects a personal value, "login is" may go on as ordinary prose, and
            // a bare label never counts.
            return form == Form::colon ? true : form == Form::afterIs ? possessive : false;
        case LabelKind::code:
            if (hasNumber(value)) return true;
            // Without a digit only a capital group after a colon counts: "ref: AB" does, "ref: A"
            // and "ref AB" do not.
            return form == Form::colon && PromptText::characterCount(value) >= 2 && isCodeGroup(value);
    }
    return false;
}

bool endsInsideNumber(std::string_view line) {
    if (line.empty()) return false;
    std::size_t lastStart = PromptText::previousBoundary(line, line.size());
    std::string_view last = line.substr(lastStart);
    if (isNumberChar(last)) return true;
    // A separator counts only directly after a digit: "3." is inside a number, while "." and "3 "
    // are not.
    if (!isOneOf(last, numberSeparators) || lastStart == 0) return false;
    std::size_t beforeStart = PromptText::previousBoundary(line, lastStart);
    return isNumberChar(line.substr(beforeStart, lastStart - beforeStart));
}

bool isInView(std::string_view value, std::string_view text) {
    // Handles are compared without their "@", so "@sam" matches an earlier "sam".
    std::string_view needle = value;
    while (needle.starts_with('@')) needle.remove_prefix(1);
    while (needle.ends_with('@')) needle.remove_suffix(1);
    // One character would match too many words to prove anything.
    if (PromptText::characterCount(needle) < 2) return false;
    for (std::string_view word : PromptText::words(text)) {
        // Skips leading punctuation, so "(sam@" can match. The test is for a prefix, which lets a
        // value still being typed match the full one seen earlier.
        std::size_t start = 0;
        while (start < word.size()) {
            char32_t c = PromptText::scalarAt(word, start);
            if (PromptText::isLetter(c) || PromptText::isNumber(c)) break;
            start = PromptText::nextBoundary(word, start);
        }
        if (PromptText::startsWithCharacters(word.substr(start), needle)) return true;
    }
    return false;
}

// The order of the tests matters: URLs, identifiers and mashed keys are flagged even when they
// appear earlier in the text, while addresses and slot values are excused by an earlier
// occurrence.
bool caretIsInside(std::string_view textBeforeCursor) {
    std::string_view line = currentLine(textBeforeCursor);
    std::string_view token = currentToken(line);
    if (token.empty()) return false;
    if (isURL(token)) return true;
    // The token itself is cut off, or it would always be found in view.
    std::string_view haystack = textBeforeCursor.substr(0, textBeforeCursor.size() - token.size());
    // Returns either way, so an address seen earlier, such as "sam_99", is not flagged again as an
    // identifier.
    if (isAddress(token)) return !isInView(token, haystack);
    if (isIdentifier(token) || isKeyboardMash(token)) return true;
    std::string_view beforeToken = line.substr(0, line.size() - token.size());
    // Only a code-group token needs every word before it; a value slot looks
    // at the last few.
    if (isCodeGroup(token) && continuesCodeGroups(token, PromptText::words(beforeToken))) return true;
    if (auto slot = valueSlot(lastWords(beforeToken, slotWords)); slot && slot->isUnpredictable(token))
        return !isInView(token, haystack);
    return false;
}

// Expects the text before the caret and the ghost as it would be inserted, leading blanks
// included.
bool ghostInventsValue(std::string_view textBeforeCursor, std::string_view ghost) {
    std::string_view trimmed = PromptText::trimLeadingBytes(ghost, " \t");
    if (trimmed.empty()) return false;
    std::size_t firstEnd = PromptText::nextBoundary(trimmed, 0);
    std::string_view first = trimmed.substr(0, firstEnd);
    std::string_view line = currentLine(textBeforeCursor);

    if (endsInsideNumber(line)) {
        if (isNumberChar(first)) return true;  // it continues the number being typed
        // Equal sizes mean that no blank was trimmed. After "12" the ghost ".5" goes on with the
        // number, while " .5" or ". Then" does not.
        if (trimmed.size() == ghost.size() && isOneOf(first, numberSeparators) && firstEnd < trimmed.size()) {
            std::size_t nextEnd = PromptText::nextBoundary(trimmed, firstEnd);
            return isNumberChar(trimmed.substr(firstEnd, nextEnd - firstEnd));
        }
        return false;
    }
    // A value slot needs a blank after its label; with the caret still touching a word, the ghost
    // finishes that word instead.
    if (!currentToken(line).empty()) return false;
    auto slot = valueSlot(lastWords(line, slotWords));
    if (!slot) return false;

    // The leading run of non-whitespace characters (empty when a line break leads).
    std::size_t runEnd = 0;
    while (runEnd < trimmed.size() && !Unicode::isWhitespace(PromptText::scalarAt(trimmed, runEnd)))
        runEnd = PromptText::nextBoundary(trimmed, runEnd);
    std::string_view value = trimmed.substr(0, runEnd);
    // Peels punctuation from both ends so that only the value is judged: a quoted "4821" followed
    // by a full stop becomes 4821.
    while (!value.empty()) {
        std::size_t end = PromptText::nextBoundary(value, 0);
        if (!isOneOf(value.substr(0, end), trailingPunctuation)) break;
        value.remove_prefix(end);
    }
    while (!value.empty()) {
        std::size_t start = PromptText::previousBoundary(value, value.size());
        if (!isOneOf(value.substr(start), trailingPunctuation)) break;
        value.remove_suffix(value.size() - start);
    }
    // Nothing is left when the ghost starts with a line break or its first word is all
    // punctuation.
    if (value.empty()) return false;
    // The whole text before the caret is searched here, since the value comes from the ghost and
    // cannot match itself.
    if (slot->isUnpredictable(value)) return !isInView(value, textBeforeCursor);
    return false;
}

}  // namespace murvel::UnpredictableToken

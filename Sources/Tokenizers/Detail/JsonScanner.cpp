/*
 * Reads JSON text from front to back with one cursor, pos_, which every method moves and no method
 * sets back past a value it has finished. Callers drive it token by token: peek(), expect() and
 * consumeIf() handle punctuation, readString() and readInteger() take values, and skipValue()
 * steps over whatever the caller does not want to decode. Whitespace is skipped before a token,
 * not after it. Errors go through failAt(), which adds base_ to the cursor, so a scanner over a
 * slice of a file still reports offsets in the whole file.
 */
#include "Tokenizers/Detail/JsonScanner.hpp"

#include "MurvelBase/Unicode.hpp"

#include "Tokenizers/Detail/Utf8.hpp"
#include "Tokenizers/TokenizerError.hpp"

namespace murvel {

// `position` counts from the start of text_, not of the file: with base_ 1000 and position 20 the
// message says byte 1020.
void JsonScanner::failAt(std::size_t position, std::string_view what) const {
    const std::string where = field_.empty() ? std::string() : " in \"" + field_ + "\"";
    throw TokenizerError(TokenizerError::Kind::malformedFile, "The tokenizer file " + std::string(fileName_) +
                                                                  " is damaged: " + std::string(what) + where +
                                                                  " at byte " + std::to_string(base_ + position) + ".");
}

void JsonScanner::skipWhitespace() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
        ++pos_;
    }
}

bool JsonScanner::atEnd() {
    skipWhitespace();
    return pos_ >= text_.size();
}

// Leaves the cursor on the character it returns. The 0 at the end equals none of the JSON
// punctuation, so expect() and consumeIf() need no end check of their own.
char JsonScanner::peek() {
    skipWhitespace();
    return pos_ < text_.size() ? text_[pos_] : '\0';
}

// The failure points at the offending character and not at the blanks before it, because peek()
// has already moved past them.
void JsonScanner::expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++pos_;
}

bool JsonScanner::consumeIf(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Replaces the content of `out`, so one buffer can serve many strings. If the string is malformed,
// `out` is left with the part decoded before the error.
void JsonScanner::readString(std::string& out) {
    out.clear();
    expect('"');
    while (true) {
        // Copy the plain run up to the next quote or backslash in one go.
        std::size_t run = pos_;
        while (run < text_.size() && text_[run] != '"' && text_[run] != '\\') {
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // every non-ASCII character would be refused as a control character.
            if (static_cast<unsigned char>(text_[run]) < 0x20) {
                // Moves the cursor first, since fail() reports pos_ and that still stands at the
                // start of the run.
                pos_ = run;
                fail("control character in a string");
            }
            ++run;
        }
        out.append(text_.substr(pos_, run - pos_));
        pos_ = run;
        if (pos_ >= text_.size()) fail("unterminated string");
        if (text_[pos_] == '"') {
            ++pos_;
            return;
        }
        ++pos_;  // backslash
        if (pos_ >= text_.size()) fail("unterminated string");
        const char e = text_[pos_++];
        switch (e) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                auto read4 = [&]() -> char32_t {
                    // The length is checked before the four digits are read, and pos_ moves only
                    // once all four are valid, so a bad escape is reported at its first digit.
                    if (pos_ + 4 > text_.size()) fail("truncated \\u escape");
                    char32_t v = 0;
                    for (int k = 0; k < 4; ++k) {
                        const int h = hexValue(text_[pos_ + static_cast<std::size_t>(k)]);
                        if (h < 0) fail("bad \\u escape");
                        v = (v << 4) | static_cast<char32_t>(h);
                    }
                    pos_ += 4;
                    return v;
                };
                char32_t cp = read4();
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 6 <= text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
                        const std::size_t save = pos_;
                        pos_ += 2;
                        const char32_t lo = read4();
                        if (lo >= 0xDC00 && lo <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else {
                            pos_ = save;
                            cp = Utf8::replacementCharacter;
                        }
                    } else {
                        cp = Utf8::replacementCharacter;
                    }
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    cp = Utf8::replacementCharacter;
                }
                Unicode::appendScalar(out, cp);
                break;
            }
            default:
                fail("bad escape");
        }
    }
}

long long JsonScanner::readInteger() {
    skipWhitespace();
    const std::size_t start = pos_;
    bool negative = false;
    if (pos_ < text_.size() && text_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    long long v = 0;
    std::size_t digits = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        // Tested before the multiplication, so v stays below about 10^12 and cannot overflow a
        // long long.
        if (v > 100'000'000'000LL) fail("number out of range");
        v = v * 10 + (text_[pos_] - '0');
        ++pos_;
        ++digits;
    }
    if (digits == 0) {
        // A lone "-" is reported at the sign, where the value began.
        pos_ = start;
        fail("expected an integer");
    }
    // Without this check, 1.5 would be taken as 1 and the cursor left in the middle of the number.
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E'))
        fail("expected an integer");
    return negative ? -v : v;
}

// Expects the cursor on the opening quote. Stepping over the character after a backslash keeps \"
// from ending the string; escapes are not otherwise checked.
void JsonScanner::skipString() {
    ++pos_;  // opening quote
    while (pos_ < text_.size()) {
        const char c = text_[pos_++];
        if (c == '\\') {
            ++pos_;
        } else if (c == '"') {
            return;
        }
    }
    fail("unterminated string");
}

// Runs until depth is back at 0: {"a":[1,2]} goes to 1, 2, 1 and 0, while a plain string or number
// ends after one round. Strings are skipped whole, so brackets inside them do not count. Only
// nesting is tracked, not the full JSON grammar. The result is a view into the scanned text and
// lives only as long as that text.
std::string_view JsonScanner::skipValue() {
    skipWhitespace();
    const std::size_t start = pos_;
    int depth = 0;
    do {
        skipWhitespace();
        if (pos_ >= text_.size()) fail("unexpected end of file");
        const char c = text_[pos_];
        if (c == '"') {
            skipString();
        } else if (c == '{' || c == '[') {
            ++depth;
            ++pos_;
        } else if (c == '}' || c == ']') {
            // At depth 0 a value should start here, so a closing bracket means that there is none.
            if (depth == 0) fail("unexpected bracket");
            --depth;
            ++pos_;
        } else if (c == ',' || c == ':') {
            if (depth == 0) fail("unexpected separator");
            ++pos_;
        } else {
            // number or literal: up to the next structural character
            while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' && text_[pos_] != ']' &&
                   text_[pos_] != ' ' && text_[pos_] != '\n' && text_[pos_] != '\r' && text_[pos_] != '\t' &&
                   text_[pos_] != ':' && text_[pos_] != '"') {
                ++pos_;
            }
        }
    } while (depth > 0);
    return text_.substr(start, pos_ - start);
}

}  // namespace murvel

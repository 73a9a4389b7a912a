/*
 * Cuts a template into text, output and statement segments and turns the inside of each tag into
 * tokens for the parser. lex() finds the next tag opening, stores the text before it and hands the
 * tag's inside to lexExpression(), which returns where scanning goes on. Whitespace control works
 * in two directions: a tag trims the text before it at once, and leaves trimNext or dropNewline
 * for the text after it, which addText() applies and clears. Both functions set errorOffset before
 * they raise a syntax error.
 */
#include "Tokenizers/Jinja/Lexer.hpp"

#include <cctype>

namespace murvel::Jinja {

namespace {

// The cast matters because char may be signed, and passing a negative value to the ctype functions
// is undefined behaviour.
bool isNameStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Tokenizes an expression from `pos` up to the closing delimiter `close`
// ("}}" or "%}"); returns the position after it and whether a '-' trimmed it.
std::size_t lexExpression(std::string_view src, std::size_t pos, std::string_view close, std::vector<Token>& out,
                          bool& trimAfter) {
    // Tried in order, so the two-character operators must stay ahead of their one-character
    // prefixes; otherwise "**" would be read as two "*" tokens.
    static const char* const ops[] = {"**", "//", "==", "!=", "<=", ">=", "+", "-", "*", "/", "%", "~", "<",
                                      ">",  "(",  ")",  "[",  "]",  "{",  "}", ",", ".", ":", "|", "="};
    while (true) {
        while (pos < src.size() && std::isspace(static_cast<unsigned char>(src[pos]))) ++pos;
        errorOffset = pos;
        const std::size_t tokenStart = pos;
        if (pos >= src.size()) syntaxError("a tag is not closed");
        // Both closing checks come before the operators, or the "-" of "-%}" would become a minus
        // token and the "%" a remainder token.
        if (src[pos] == '-' && src.substr(pos + 1, close.size()) == close) {
            trimAfter = true;
            return pos + 1 + close.size();
        }
        if (src.substr(pos, close.size()) == close) {
            trimAfter = false;
            return pos + close.size();
        }
        const char c = src[pos];
        if (c == '\'' || c == '"') {
            std::string s;
            std::size_t i = pos + 1;
            while (i < src.size() && src[i] != c) {
                // A backslash that is the last character of the source takes the other path, and
                // the string is then reported as not closed.
                if (src[i] == '\\' && i + 1 < src.size()) {
                    const char e = src[++i];
                    switch (e) {
                        case 'n':
                            s.push_back('\n');
                            break;
                        case 't':
                            s.push_back('\t');
                            break;
                        case 'r':
                            s.push_back('\r');
                            break;
                        case '\\':
                            s.push_back('\\');
                            break;
                        case '\'':
                            s.push_back('\'');
                            break;
                        case '"':
                            s.push_back('"');
                            break;
                        // An unknown escape keeps its backslash: "\d" stays two characters.
                        default:
                            s.push_back('\\');
                            s.push_back(e);
                    }
                    ++i;
                } else {
                    s.push_back(src[i++]);
                }
            }
            if (i >= src.size()) syntaxError("a string is not closed");
            out.push_back({Token::Kind::string, std::move(s), 0, 0, tokenStart});
            pos = i + 1;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            std::size_t i = pos;
            while (i < src.size() && (std::isdigit(static_cast<unsigned char>(src[i])) || src[i] == '_')) ++i;
            bool isFloat = false;
            // The dot belongs to the number only when a digit follows, so "1.5" is one float while
            // in "1.x" the dot is left as an operator of its own.
            if (i + 1 < src.size() && src[i] == '.' && std::isdigit(static_cast<unsigned char>(src[i + 1]))) {
                isFloat = true;
                ++i;
                while (i < src.size() && std::isdigit(static_cast<unsigned char>(src[i]))) ++i;
            }
            // Underscores group digits and are dropped before conversion: "1_000" becomes 1000.
            std::string digits;
            for (std::size_t k = pos; k < i; ++k) {
                if (src[k] != '_') digits.push_back(src[k]);
            }
            Token t{isFloat ? Token::Kind::number : Token::Kind::integer, digits, 0, 0, tokenStart};
            // std::stod and std::stoll throw on values that do not fit, such as
            // 9223372036854775808 for an integer; that is turned into a syntax error at the
            // number's start.
            try {
                if (isFloat)
                    t.number = std::stod(digits);
                else
                    t.integer = std::stoll(digits);
            } catch (const std::exception&) {
                syntaxError("a number is out of range");
            }
            out.push_back(std::move(t));
            pos = i;
        } else if (isNameStart(c)) {
            std::size_t i = pos;
            while (i < src.size() && isNameChar(src[i])) ++i;
            out.push_back({Token::Kind::name, std::string(src.substr(pos, i - pos)), 0, 0, tokenStart});
            pos = i;
        } else {
            bool matched = false;
            for (const char* op : ops) {
                const std::string_view o(op);
                if (src.substr(pos, o.size()) == o) {
                    out.push_back({Token::Kind::op, std::string(o), 0, 0, tokenStart});
                    pos += o.size();
                    matched = true;
                    break;
                }
            }
            if (!matched) syntaxError("an unexpected character");
        }
    }
}

}  // namespace

std::vector<Segment> lex(std::string_view src) {
    std::vector<Segment> segments;
    std::size_t pos = 0;
    bool trimNext = false;     // a '-' asked to strip the whitespace that follows
    bool dropNewline = false;  // trim_blocks: drop one newline after a block
    // Runs for the text before each tag even when that text is empty, so a pending trim is used up
    // there and cannot leak to a later text.
    auto addText = [&](std::string text) {
        if (trimNext) {
            std::size_t k = 0;
            while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
            text.erase(0, k);
        } else if (dropNewline) {
            if (text.rfind("\r\n", 0) == 0)
                text.erase(0, 2);
            else if (!text.empty() && text[0] == '\n')
                text.erase(0, 1);
        }
        trimNext = dropNewline = false;
        segments.push_back({Segment::Kind::text, std::move(text), {}});
    };
    // The "<=" lets a template that ends with a tag take one more turn, which adds an empty last
    // text and leaves the loop.
    while (pos <= src.size()) {
        std::size_t open = src.find('{', pos);
        // A "{" not followed by "{", "%" or "#" is plain text, so the search moves on past it.
        while (open != std::string_view::npos && open + 1 < src.size() && src[open + 1] != '{' &&
               src[open + 1] != '%' && src[open + 1] != '#') {
            open = src.find('{', open + 1);
        }
        if (open == std::string_view::npos || open + 1 >= src.size()) {
            addText(std::string(src.substr(pos)));
            break;
        }
        std::string text(src.substr(pos, open - pos));
        const char kind = src[open + 1];
        const bool minus = open + 2 < src.size() && src[open + 2] == '-';
        const bool plus = open + 2 < src.size() && src[open + 2] == '+';
        if (minus) {
            while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
        } else if (kind != '{' && !plus) {
            // lstrip_blocks: blanks between a line start and a block tag go.
            std::size_t k = text.size();
            while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) --k;
            // When blanks fill the whole text, it starts a line only at the very start of the
            // template; after an earlier tag the blanks stay. For "a\n  {% if x %}" k stops at 2,
            // just after the newline, and the text becomes "a\n".
            const bool lineStart = k > 0 ? text[k - 1] == '\n' : pos == 0;
            if (lineStart) text.erase(k);
        }
        addText(std::move(text));
        std::size_t start = open + 2 + ((minus || plus) ? 1 : 0);
        errorOffset = open;
        if (kind == '#') {
            const std::size_t close = src.find("#}", start);
            if (close == std::string_view::npos) syntaxError("a comment is not closed");
            // The position check keeps the opening "-" of "{#-#}" from being taken for a closing
            // one as well.
            trimNext = close > start && src[close - 1] == '-';
            dropNewline = !trimNext;
            pos = close + 2;
            continue;
        }
        Segment seg{kind == '{' ? Segment::Kind::output : Segment::Kind::statement, {}, {}};
        bool trimAfter = false;
        pos = lexExpression(src, start, kind == '{' ? "}}" : "%}", seg.tokens, trimAfter);
        // The end marker gives the parser a token to stop at, even in an empty tag.
        seg.tokens.push_back({Token::Kind::end, {}, 0, 0, pos});
        trimNext = trimAfter;
        // An output tag keeps the newline after it; statements and comments drop one.
        dropNewline = !trimAfter && kind == '%';
        segments.push_back(std::move(seg));
    }
    return segments;
}

}  // namespace murvel::Jinja

// A renderer for the Jinja subset that chat templates use. Blocks are
// trimmed as the transformers library renders chat templates (trim_blocks and
// lstrip_blocks on); values print as the JavaScript reference prints them.
#include "Tokenizers/ChatTemplate.hpp"

#include "Tokenizers/Detail/JinjaValue.hpp"
#include "Tokenizers/Detail/Utf8.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <unordered_map>

namespace murvel {

using Jinja::Value;
using Jinja::Array;
using Jinja::Object;
using Type = Value::Type;

namespace {

// Deeper templates would overflow the stack of the recursive parser and
// renderer; published templates nest a handful of levels.
constexpr int maxNesting = 100;       // blocks, brackets, unary chains while parsing
constexpr int maxExpressionHeight = 200;

// Where a syntax error is: the lexer and parser set it before they look at a
// token, so messages give a line and column and never quote the template.
thread_local std::string_view errorSource;
thread_local std::size_t errorOffset = 0;

std::string lineAndColumn(std::string_view src, std::size_t offset) {
    offset = std::min(offset, src.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        if (src[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(src[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

[[noreturn]] void syntaxError(const std::string& what) {
    throw ChatTemplateError(ChatTemplateError::Kind::syntax,
                            "The chat template cannot be read: " + what + " at " + lineAndColumn(errorSource, errorOffset) + ".");
}

// Names of statements, filters and functions are shown; literal text never is.
std::string shownName(const std::string& name) { return name.size() <= 40 ? name : name.substr(0, 40) + "..."; }
[[noreturn]] void renderError(const std::string& what) {
    throw ChatTemplateError(ChatTemplateError::Kind::render, "The chat template cannot be rendered: " + what + ".");
}

// ------------------------------------------------------------------ lexer

struct Token {
    enum class Kind { name, string, integer, number, op, end } kind;
    std::string text;
    long long integer = 0;
    double number = 0;
    std::size_t pos = 0; // byte offset in the template
};

struct Segment {
    enum class Kind { text, output, statement } kind;
    std::string text;
    std::vector<Token> tokens;
};

bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Tokenizes an expression from `pos` up to the closing delimiter `close`
// ("}}" or "%}"); returns the position after it and whether a '-' trimmed it.
std::size_t lexExpression(std::string_view src, std::size_t pos, std::string_view close, std::vector<Token>& out, bool& trimAfter) {
    static const char* const ops[] = {"**", "//", "==", "!=", "<=", ">=", "+", "-", "*", "/", "%", "~", "<", ">", "(", ")", "[", "]",
                                      "{", "}", ",", ".", ":", "|", "="};
    while (true) {
        while (pos < src.size() && std::isspace(static_cast<unsigned char>(src[pos]))) ++pos;
        errorOffset = pos;
        const std::size_t tokenStart = pos;
        if (pos >= src.size()) syntaxError("a tag is not closed");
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
                if (src[i] == '\\' && i + 1 < src.size()) {
                    const char e = src[++i];
                    switch (e) {
                    case 'n': s.push_back('\n'); break;
                    case 't': s.push_back('\t'); break;
                    case 'r': s.push_back('\r'); break;
                    case '\\': s.push_back('\\'); break;
                    case '\'': s.push_back('\''); break;
                    case '"': s.push_back('"'); break;
                    default: s.push_back('\\'); s.push_back(e);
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
            if (i + 1 < src.size() && src[i] == '.' && std::isdigit(static_cast<unsigned char>(src[i + 1]))) {
                isFloat = true;
                ++i;
                while (i < src.size() && std::isdigit(static_cast<unsigned char>(src[i]))) ++i;
            }
            std::string digits;
            for (std::size_t k = pos; k < i; ++k) {
                if (src[k] != '_') digits.push_back(src[k]);
            }
            Token t{isFloat ? Token::Kind::number : Token::Kind::integer, digits, 0, 0, tokenStart};
            try {
                if (isFloat) t.number = std::stod(digits);
                else t.integer = std::stoll(digits);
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

std::vector<Segment> lex(std::string_view src) {
    std::vector<Segment> segments;
    std::size_t pos = 0;
    bool trimNext = false;      // a '-' asked to strip the whitespace that follows
    bool dropNewline = false;   // trim_blocks: drop one newline after a block
    auto addText = [&](std::string text) {
        if (trimNext) {
            std::size_t k = 0;
            while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
            text.erase(0, k);
        } else if (dropNewline) {
            if (text.rfind("\r\n", 0) == 0) text.erase(0, 2);
            else if (!text.empty() && text[0] == '\n') text.erase(0, 1);
        }
        trimNext = dropNewline = false;
        segments.push_back({Segment::Kind::text, std::move(text), {}});
    };
    while (pos <= src.size()) {
        std::size_t open = src.find('{', pos);
        while (open != std::string_view::npos && open + 1 < src.size() && src[open + 1] != '{' && src[open + 1] != '%' && src[open + 1] != '#') {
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
            const bool lineStart = k > 0 ? text[k - 1] == '\n' : pos == 0;
            if (lineStart) text.erase(k);
        }
        addText(std::move(text));
        std::size_t start = open + 2 + ((minus || plus) ? 1 : 0);
        errorOffset = open;
        if (kind == '#') {
            const std::size_t close = src.find("#}", start);
            if (close == std::string_view::npos) syntaxError("a comment is not closed");
            trimNext = close > start && src[close - 1] == '-';
            dropNewline = !trimNext;
            pos = close + 2;
            continue;
        }
        Segment seg{kind == '{' ? Segment::Kind::output : Segment::Kind::statement, {}, {}};
        bool trimAfter = false;
        pos = lexExpression(src, start, kind == '{' ? "}}" : "%}", seg.tokens, trimAfter);
        seg.tokens.push_back({Token::Kind::end, {}, 0, 0, pos});
        trimNext = trimAfter;
        dropNewline = !trimAfter && kind == '%';
        segments.push_back(std::move(seg));
    }
    return segments;
}

// ---------------------------------------------------------------- syntax

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
    enum class Kind { literal, name, attribute, index, slice, call, filter, test, unary, binary, ternary, list, dict } kind;
    Value literal;
    std::string name;                // name, attribute, filter/test name, operator
    std::vector<ExprPtr> operands;   // sub-expressions (slice: target, start, stop, step, each may be null)
    std::vector<std::pair<std::string, ExprPtr>> keywords; // call keyword arguments
    bool negated = false;            // `is not`
    int height = 1;                  // of this tree; evaluating it recurses this deep
};

void raiseHeight(Expr& parent, const Expr& child) {
    parent.height = std::max(parent.height, child.height + 1);
    if (parent.height > maxExpressionHeight) syntaxError("an expression nests too deeply");
}
void adopt(Expr& parent, ExprPtr child) {
    if (child) raiseHeight(parent, *child);
    parent.operands.push_back(std::move(child));
}
void adoptKeyword(Expr& parent, std::string key, ExprPtr child) {
    raiseHeight(parent, *child);
    parent.keywords.emplace_back(std::move(key), std::move(child));
}

struct Node;
using Body = std::vector<std::unique_ptr<Node>>;

struct Node {
    enum class Kind { text, output, ifChain, forLoop, set, setBlock, macro, breakLoop, continueLoop, scope } kind;
    std::size_t pos = 0; // byte offset of its tag in the template
    std::string text;
    ExprPtr expr;                                      // output, set value, for iterable
    std::vector<std::pair<ExprPtr, Body>> branches;    // if / elif / else (null condition)
    std::vector<std::string> targets;                  // for / set names
    std::string attribute;                             // set ns.attr
    ExprPtr filter;                                    // for ... if filter
    Body body;
    Body elseBody;
    std::vector<std::pair<std::string, ExprPtr>> params; // macro parameters with defaults
};

} // namespace

struct Jinja::MacroNode {
    const Node* node;
};

namespace {

// Counts the parser's recursion so that brackets and blocks nested beyond
// reason give a syntax error instead of a stack overflow.
class NestingGuard {
public:
    explicit NestingGuard(int& depth) : depth_(depth) {
        if (++depth_ > maxNesting) syntaxError("the template nests too deeply");
    }
    ~NestingGuard() { --depth_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    int& depth_;
};

class Parser {
public:
    explicit Parser(std::vector<Segment> segments) : segments_(std::move(segments)) {}

    Body parseAll() {
        Body body = parseBody({});
        if (index_ < segments_.size()) {
            errorOffset = segments_[index_].tokens[0].pos;
            syntaxError("'" + shownName(segments_[index_].tokens[0].text) + "' without its block");
        }
        return body;
    }

private:
    // Parses nodes until a statement whose first word is in `stops`.
    Body parseBody(const std::vector<std::string>& stops) {
        NestingGuard guard(depth_);
        Body body;
        while (index_ < segments_.size()) {
            Segment& seg = segments_[index_];
            if (seg.kind == Segment::Kind::text) {
                if (!seg.text.empty()) {
                    auto n = std::make_unique<Node>();
                    n->kind = Node::Kind::text;
                    n->text = std::move(seg.text);
                    body.push_back(std::move(n));
                }
                ++index_;
                continue;
            }
            tokens_ = &seg.tokens;
            at_ = 0;
            if (seg.kind == Segment::Kind::output) {
                ++index_;
                auto n = std::make_unique<Node>();
                n->kind = Node::Kind::output;
                n->pos = seg.tokens[0].pos;
                n->expr = expression();
                expectEnd();
                body.push_back(std::move(n));
                continue;
            }
            const Token& first = seg.tokens[0];
            if (first.kind != Token::Kind::name) syntaxError("a statement does not start with a keyword");
            if (std::find(stops.begin(), stops.end(), first.text) != stops.end()) return body;
            ++index_;
            ++at_;
            body.push_back(statement(first.text));
            body.back()->pos = first.pos;
        }
        if (!stops.empty()) {
            errorOffset = errorSource.size();
            syntaxError("missing '" + stops.back() + "'");
        }
        return body;
    }

    std::string stopWord() const { return segments_[index_].tokens[0].text; }
    void enterStop() {
        tokens_ = &segments_[index_].tokens;
        at_ = 1;
        ++index_;
    }

    std::unique_ptr<Node> statement(const std::string& word) {
        auto n = std::make_unique<Node>();
        if (word == "if") {
            n->kind = Node::Kind::ifChain;
            ExprPtr cond = expression();
            expectEnd();
            while (true) {
                Body b = parseBody({"elif", "else", "endif"});
                n->branches.emplace_back(std::move(cond), std::move(b));
                const std::string stop = stopWord();
                enterStop();
                if (stop == "endif") {
                    expectEnd();
                    break;
                }
                if (stop == "else") {
                    expectEnd();
                    Body e = parseBody({"endif"});
                    enterStop();
                    expectEnd();
                    n->branches.emplace_back(nullptr, std::move(e));
                    break;
                }
                cond = expression();
                expectEnd();
            }
        } else if (word == "for") {
            n->kind = Node::Kind::forLoop;
            n->targets.push_back(name());
            while (acceptOp(",")) n->targets.push_back(name());
            if (!acceptName("in")) syntaxError("'for' without 'in'");
            n->expr = ternaryless();
            if (acceptName("if")) n->filter = orExpr();
            acceptName("recursive");
            expectEnd();
            n->body = parseBody({"else", "endfor"});
            if (stopWord() == "else") {
                enterStop();
                expectEnd();
                n->elseBody = parseBody({"endfor"});
            }
            enterStop();
            expectEnd();
        } else if (word == "set") {
            n->targets.push_back(name());
            if (acceptOp(".")) n->attribute = name();
            while (acceptOp(",")) n->targets.push_back(name());
            if (acceptOp("=")) {
                n->kind = Node::Kind::set;
                n->expr = expression();
                if (peekOp(",")) {
                    // a, b = 1, 2
                    auto list = std::make_unique<Expr>();
                    list->kind = Expr::Kind::list;
                    adopt(*list, std::move(n->expr));
                    while (acceptOp(",")) adopt(*list, expression());
                    n->expr = std::move(list);
                }
                expectEnd();
            } else {
                n->kind = Node::Kind::setBlock;
                expectEnd();
                n->body = parseBody({"endset"});
                enterStop();
                expectEnd();
            }
        } else if (word == "macro") {
            n->kind = Node::Kind::macro;
            n->text = name();
            expectOp("(");
            if (!acceptOp(")")) {
                do {
                    std::string p = name();
                    ExprPtr def;
                    if (acceptOp("=")) def = expression();
                    n->params.emplace_back(std::move(p), std::move(def));
                } while (acceptOp(","));
                expectOp(")");
            }
            expectEnd();
            n->body = parseBody({"endmacro"});
            enterStop();
            expectEnd();
        } else if (word == "break" || word == "continue") {
            n->kind = word == "break" ? Node::Kind::breakLoop : Node::Kind::continueLoop;
            expectEnd();
        } else if (word == "generation" || word == "filter" || word == "raw") {
            // {% generation %} marks assistant text for training masks; it renders its body.
            if (word != "generation") syntaxError("'" + word + "' blocks are not supported");
            n->kind = Node::Kind::scope;
            expectEnd();
            n->body = parseBody({"endgeneration"});
            enterStop();
            expectEnd();
        } else {
            syntaxError("unknown statement '" + shownName(word) + "'");
        }
        return n;
    }

    // --- token helpers
    const Token& peek() const {
        errorOffset = (*tokens_)[at_].pos;
        return (*tokens_)[at_];
    }
    bool peekOp(const char* op) const { return peek().kind == Token::Kind::op && peek().text == op; }
    bool peekName(const char* n) const { return peek().kind == Token::Kind::name && peek().text == n; }
    bool acceptOp(const char* op) {
        if (!peekOp(op)) return false;
        ++at_;
        return true;
    }
    bool acceptName(const char* n) {
        if (!peekName(n)) return false;
        ++at_;
        return true;
    }
    void expectOp(const char* op) {
        if (!acceptOp(op)) syntaxError(std::string("expected '") + op + "'");
    }
    void expectEnd() {
        if (peek().kind != Token::Kind::end) syntaxError("unexpected text in a tag");
    }
    std::string name() {
        if (peek().kind != Token::Kind::name) syntaxError("expected a name");
        return (*tokens_)[at_++].text;
    }

    static ExprPtr make(Expr::Kind k, std::string name = {}) {
        auto e = std::make_unique<Expr>();
        e->kind = k;
        e->name = std::move(name);
        return e;
    }
    static ExprPtr binary(std::string op, ExprPtr l, ExprPtr r) {
        auto e = make(Expr::Kind::binary, std::move(op));
        // Chains like 1+1+1+... grow the tree without recursing the parser.
        adopt(*e, std::move(l));
        adopt(*e, std::move(r));
        return e;
    }

    // --- expressions, lowest precedence first
    ExprPtr expression() {
        NestingGuard guard(depth_);
        ExprPtr value = orExpr();
        if (acceptName("if")) {
            auto t = make(Expr::Kind::ternary);
            ExprPtr cond = orExpr();
            ExprPtr otherwise;
            if (acceptName("else")) otherwise = expression();
            adopt(*t, std::move(cond));
            adopt(*t, std::move(value));
            adopt(*t, std::move(otherwise));
            return t;
        }
        return value;
    }
    ExprPtr ternaryless() { return orExpr(); }
    ExprPtr orExpr() {
        ExprPtr l = andExpr();
        while (acceptName("or")) l = binary("or", std::move(l), andExpr());
        return l;
    }
    ExprPtr andExpr() {
        ExprPtr l = notExpr();
        while (acceptName("and")) l = binary("and", std::move(l), notExpr());
        return l;
    }
    ExprPtr notExpr() {
        if (acceptName("not")) {
            NestingGuard guard(depth_);
            auto e = make(Expr::Kind::unary, "not");
            adopt(*e, notExpr());
            return e;
        }
        return compare();
    }
    ExprPtr compare() {
        ExprPtr l = additive();
        while (true) {
            std::string op;
            if (peek().kind == Token::Kind::op &&
                (peek().text == "==" || peek().text == "!=" || peek().text == "<" || peek().text == ">" || peek().text == "<=" || peek().text == ">=")) {
                op = (*tokens_)[at_++].text;
            } else if (acceptName("in")) {
                op = "in";
            } else if (peekName("not") && (*tokens_)[at_ + 1].kind == Token::Kind::name && (*tokens_)[at_ + 1].text == "in") {
                at_ += 2;
                op = "not in";
            } else {
                return l;
            }
            l = binary(op, std::move(l), additive());
        }
    }
    ExprPtr additive() {
        ExprPtr l = concat();
        while (peekOp("+") || peekOp("-")) {
            std::string op = (*tokens_)[at_++].text;
            l = binary(op, std::move(l), concat());
        }
        return l;
    }
    ExprPtr concat() {
        ExprPtr l = multiplicative();
        while (acceptOp("~")) l = binary("~", std::move(l), multiplicative());
        return l;
    }
    ExprPtr multiplicative() {
        ExprPtr l = power();
        while (peekOp("*") || peekOp("/") || peekOp("//") || peekOp("%")) {
            std::string op = (*tokens_)[at_++].text;
            l = binary(op, std::move(l), power());
        }
        return l;
    }
    ExprPtr power() {
        ExprPtr l = unary();
        while (acceptOp("**")) l = binary("**", std::move(l), unary());
        return l;
    }
    ExprPtr unary() {
        if (peekOp("-") || peekOp("+")) {
            NestingGuard guard(depth_);
            auto e = make(Expr::Kind::unary, (*tokens_)[at_++].text);
            adopt(*e, unary());
            return filters(std::move(e));
        }
        return filters(postfix(primary()));
    }
    ExprPtr filters(ExprPtr e) {
        while (true) {
            if (acceptOp("|")) {
                auto f = make(Expr::Kind::filter, name());
                adopt(*f, std::move(e));
                if (acceptOp("(")) arguments(*f);
                e = std::move(f);
            } else if (acceptName("is")) {
                auto t = make(Expr::Kind::test);
                t->negated = acceptName("not");
                t->name = name();
                adopt(*t, std::move(e));
                if (acceptOp("(")) {
                    arguments(*t);
                } else if (peek().kind == Token::Kind::string || peek().kind == Token::Kind::integer ||
                           peek().kind == Token::Kind::number || (peek().kind == Token::Kind::name && !peekName("and") &&
                                                                   !peekName("or") && !peekName("else") && !peekName("if") && !peekName("in") && !peekName("not"))) {
                    adopt(*t, postfix(primary()));
                }
                e = std::move(t);
            } else {
                return e;
            }
        }
    }
    void arguments(Expr& call) {
        if (acceptOp(")")) return;
        do {
            if (peek().kind == Token::Kind::name && (*tokens_)[at_ + 1].kind == Token::Kind::op && (*tokens_)[at_ + 1].text == "=") {
                std::string key = name();
                ++at_;
                adoptKeyword(call, std::move(key), expression());
            } else {
                adopt(call, expression());
            }
        } while (acceptOp(","));
        expectOp(")");
    }
    ExprPtr postfix(ExprPtr e) {
        while (true) {
            if (acceptOp(".")) {
                auto a = make(Expr::Kind::attribute, name());
                adopt(*a, std::move(e));
                e = std::move(a);
            } else if (acceptOp("[")) {
                ExprPtr start, stop, step;
                if (!peekOp(":")) start = expression();
                if (acceptOp(":")) {
                    if (!peekOp(":") && !peekOp("]")) stop = expression();
                    if (acceptOp(":") && !peekOp("]")) step = expression();
                    expectOp("]");
                    auto s = make(Expr::Kind::slice);
                    adopt(*s, std::move(e));
                    adopt(*s, std::move(start));
                    adopt(*s, std::move(stop));
                    adopt(*s, std::move(step));
                    e = std::move(s);
                } else {
                    expectOp("]");
                    auto i = make(Expr::Kind::index);
                    adopt(*i, std::move(e));
                    adopt(*i, std::move(start));
                    e = std::move(i);
                }
            } else if (acceptOp("(")) {
                auto c = make(Expr::Kind::call);
                adopt(*c, std::move(e));
                arguments(*c);
                e = std::move(c);
            } else {
                return e;
            }
        }
    }
    ExprPtr primary() {
        const Token t = peek();
        ++at_;
        switch (t.kind) {
        case Token::Kind::string: {
            auto e = make(Expr::Kind::literal);
            std::string s = t.text;
            while (peek().kind == Token::Kind::string) s += (*tokens_)[at_++].text; // adjacent literals join
            e->literal = Value::of(std::move(s));
            return e;
        }
        case Token::Kind::integer: {
            auto e = make(Expr::Kind::literal);
            e->literal = Value::of(t.integer);
            return e;
        }
        case Token::Kind::number: {
            auto e = make(Expr::Kind::literal);
            e->literal = Value::of(t.number);
            return e;
        }
        case Token::Kind::name: {
            auto e = make(Expr::Kind::literal);
            if (t.text == "true" || t.text == "True") e->literal = Value::of(true);
            else if (t.text == "false" || t.text == "False") e->literal = Value::of(false);
            else if (t.text == "none" || t.text == "None") e->literal = Value::none();
            else return make(Expr::Kind::name, t.text);
            return e;
        }
        case Token::Kind::op:
            if (t.text == "(") {
                ExprPtr inner = expression();
                if (peekOp(",")) {
                    auto list = make(Expr::Kind::list);
                    adopt(*list, std::move(inner));
                    while (acceptOp(",")) {
                        if (peekOp(")")) break;
                        adopt(*list, expression());
                    }
                    inner = std::move(list);
                }
                expectOp(")");
                return inner;
            }
            if (t.text == "[") {
                auto list = make(Expr::Kind::list);
                if (!acceptOp("]")) {
                    do {
                        if (peekOp("]")) break;
                        adopt(*list, expression());
                    } while (acceptOp(","));
                    expectOp("]");
                }
                return list;
            }
            if (t.text == "{") {
                auto dict = make(Expr::Kind::dict);
                if (!acceptOp("}")) {
                    do {
                        if (peekOp("}")) break;
                        adopt(*dict, expression());
                        expectOp(":");
                        adopt(*dict, expression());
                    } while (acceptOp(","));
                    expectOp("}");
                }
                return dict;
            }
            break;
        case Token::Kind::end: syntaxError("an expression ends too early");
        }
        syntaxError("an unexpected token");
    }

    std::vector<Segment> segments_;
    std::size_t index_ = 0;
    const std::vector<Token>* tokens_ = nullptr;
    std::size_t at_ = 0;
    int depth_ = 0;
};

} // namespace

struct ChatTemplate::Program {
    std::string source;
    Body body;
};

namespace {

// --------------------------------------------------------------- runtime

constexpr std::size_t maxOutputBytes = Jinja::maxTextBytes;
constexpr int maxDepth = 200;
constexpr long long maxIterations = 1'000'000;
constexpr std::size_t maxItems = 1'000'000;    // in one list
constexpr std::size_t maxWork = std::size_t{128} << 20; // bytes built or copied, items visited
constexpr int maxRecursion = 1500;             // render and eval frames, macros included

[[noreturn]] void outOfRange() { renderError("an integer result is out of range"); }

long long checkedAdd(long long a, long long b) {
    long long r;
    if (__builtin_add_overflow(a, b, &r)) outOfRange();
    return r;
}
long long checkedSub(long long a, long long b) {
    long long r;
    if (__builtin_sub_overflow(a, b, &r)) outOfRange();
    return r;
}
long long checkedMul(long long a, long long b) {
    long long r;
    if (__builtin_mul_overflow(a, b, &r)) outOfRange();
    return r;
}
long long checkedNegate(long long a) { return checkedSub(0, a); }

long long checkedPower(long long base, long long exponent) {
    if (base == 0 || base == 1) return exponent == 0 ? 1 : base;
    if (base == -1) return exponent % 2 == 0 ? 1 : -1;
    long long result = 1;
    while (exponent > 0) {
        if (exponent & 1) result = checkedMul(result, base);
        exponent >>= 1;
        if (exponent > 0) base = checkedMul(base, base);
    }
    return result;
}

// A float as an integer, refusing what does not fit (the cast would be undefined).
long long integralPart(double d) {
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) outOfRange();
    return static_cast<long long>(d);
}

enum class Flow { normal, breakLoop, continueLoop };

std::string typeName(const Value& v) {
    switch (v.type) {
    case Type::undefined: return "undefined";
    case Type::none: return "none";
    case Type::boolean: return "boolean";
    case Type::integer: return "integer";
    case Type::number: return "float";
    case Type::string: return "string";
    case Type::array: return "list";
    case Type::object: return "mapping";
    case Type::macro: return "macro";
    }
    return "value";
}

long long asInteger(const Value& v, const char* what) {
    if (v.type == Type::integer) return v.integer;
    if (v.type == Type::number) return integralPart(v.number);
    if (v.type == Type::boolean) return v.boolean ? 1 : 0;
    renderError(std::string(what) + " is not a number");
}

// Scalars of a UTF-8 string, for indexing and slicing by character.
std::vector<std::string> characters(const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t n = Utf8::sequenceLength(s, i);
        if (n == 0) n = 1;
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string strip(const std::string& s, const std::string* chars, bool left, bool right) {
    auto strippable = [&](char c) { return chars ? chars->find(c) != std::string::npos : isBlank(c); };
    std::size_t b = 0, e = s.size();
    if (left) {
        while (b < e && strippable(s[b])) ++b;
    }
    if (right) {
        while (e > b && strippable(s[e - 1])) --e;
    }
    return s.substr(b, e - b);
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string title(std::string s) {
    bool start = true;
    for (char& c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
            start = false;
        } else {
            start = !std::isalnum(u);
        }
    }
    return s;
}

int compareValues(const Value& a, const Value& b) {
    if (a.isNumeric() && b.isNumeric()) return a.asDouble() < b.asDouble() ? -1 : (a.asDouble() > b.asDouble() ? 1 : 0);
    if (a.type == Type::string && b.type == Type::string) return a.string < b.string ? -1 : (a.string > b.string ? 1 : 0);
    if (a.type == Type::boolean && b.type == Type::boolean) return int(a.boolean) - int(b.boolean);
    renderError("cannot compare a " + typeName(a) + " with a " + typeName(b));
}

// Every list and mapping made during one render stays owned here until the
// render ends, then all are emptied together: a list appended to itself
// cannot leak, and a deeply nested value is freed without deep recursion.
class ContainerArena {
public:
    ContainerArena() { Jinja::activeContainers = &containers_; }
    ~ContainerArena() {
        Jinja::activeContainers = nullptr;
        for (auto& a : containers_.arrays) a->clear();
        for (auto& o : containers_.objects) o->clear();
    }
    ContainerArena(const ContainerArena&) = delete;
    ContainerArena& operator=(const ContainerArena&) = delete;

private:
    Jinja::Containers containers_;
};

class Renderer {
public:
    explicit Renderer(const nlohmann::ordered_json& context) {
        scopes_.emplace_back();
        if (context.is_object()) {
            for (auto it = context.begin(); it != context.end(); ++it) scopes_.back()[it.key()] = Jinja::fromJson(it.value());
        }
    }

    std::string run(const Body& body) {
        std::string out;
        try {
            if (renderBody(body, out) != Flow::normal) renderError("'break' or 'continue' outside a loop");
        } catch (const ChatTemplateError& e) {
            if (e.kind() != ChatTemplateError::Kind::render || !source_) throw;
            std::string m = e.message();
            if (!m.empty() && m.back() == '.') m.pop_back();
            throw ChatTemplateError(e.kind(), m + " (at " + lineAndColumn(*source_, at_) + ").");
        }
        return out;
    }

    void setSource(std::string_view source) { source_ = source; }

private:
    using Scope = std::unordered_map<std::string, Value>;

    Value lookup(const std::string& name) const {
        for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
            const auto f = it->find(name);
            if (f != it->end()) return f->second;
        }
        return Value();
    }
    Value* lookupRef(const std::string& name) {
        for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
            const auto f = it->find(name);
            if (f != it->end()) return &f->second;
        }
        return nullptr;
    }

    void emit(std::string& out, std::string_view text) {
        if (out.size() + text.size() > maxOutputBytes) renderError("the output grows beyond 16 MB");
        work(text.size());
        out.append(text);
    }

    // Counts bytes built or copied and items visited, so that doubling a list
    // or a text, or walking a big one in a loop, ends with an error rather
    // than exhausting memory or time.
    void work(std::size_t units) {
        work_ += units;
        if (work_ > maxWork) renderError("the template does too much work");
    }
    static std::size_t footprint(const Value& v) { return sizeof(Value) + v.string.size(); }
    Value text(std::string s) {
        if (s.size() > maxOutputBytes) renderError("a text grows beyond 16 MB");
        work(s.size());
        return Value::of(std::move(s));
    }
    Value listOf(Array a) {
        if (a.size() > maxItems) renderError("a list grows beyond a million items");
        for (const Value& v : a) work(footprint(v));
        return Value::list(std::move(a));
    }
    Value copied(Value v) {
        work(v.string.size());
        return v;
    }

    class RecursionGuard {
    public:
        explicit RecursionGuard(int& depth) : depth_(depth) {
            if (++depth_ > maxRecursion) renderError("the template recurses too deeply");
        }
        ~RecursionGuard() { --depth_; }
        RecursionGuard(const RecursionGuard&) = delete;
        RecursionGuard& operator=(const RecursionGuard&) = delete;

    private:
        int& depth_;
    };

    Flow renderBody(const Body& body, std::string& out) {
        RecursionGuard guard(recursion_);
        for (const auto& n : body) {
            at_ = n->pos;
            const Flow f = render(*n, out);
            if (f != Flow::normal) return f;
        }
        return Flow::normal;
    }

    void assign(const std::vector<std::string>& targets, const Value& v) {
        if (targets.size() == 1) {
            scopes_.back()[targets[0]] = v;
            return;
        }
        if (v.type != Type::array || v.array->size() != targets.size()) renderError("cannot unpack into " + std::to_string(targets.size()) + " names");
        for (std::size_t i = 0; i < targets.size(); ++i) scopes_.back()[targets[i]] = (*v.array)[i];
    }

    Flow render(const Node& n, std::string& out) {
        switch (n.kind) {
        case Node::Kind::text: emit(out, n.text); break;
        case Node::Kind::output: emit(out, Jinja::toText(eval(*n.expr))); break;
        case Node::Kind::ifChain:
            for (const auto& [cond, body] : n.branches) {
                if (!cond || Jinja::truthy(eval(*cond))) return renderBody(body, out);
            }
            break;
        case Node::Kind::forLoop: return renderFor(n, out);
        case Node::Kind::set: {
            Value v = eval(*n.expr);
            if (!n.attribute.empty()) {
                Value* target = lookupRef(n.targets[0]);
                if (!target || target->type != Type::object) renderError("'" + n.targets[0] + "' is not a namespace");
                target->set(n.attribute, std::move(v));
            } else {
                assign(n.targets, v);
            }
            break;
        }
        case Node::Kind::setBlock: {
            std::string captured;
            renderBody(n.body, captured);
            scopes_.back()[n.targets[0]] = Value::of(std::move(captured));
            break;
        }
        case Node::Kind::macro: {
            macros_.push_back(std::make_unique<Jinja::MacroNode>(Jinja::MacroNode{&n}));
            Value m;
            m.type = Type::macro;
            m.macro = macros_.back().get();
            scopes_.back()[n.text] = m;
            break;
        }
        case Node::Kind::breakLoop: return Flow::breakLoop;
        case Node::Kind::continueLoop: return Flow::continueLoop;
        case Node::Kind::scope: return renderBody(n.body, out);
        }
        return Flow::normal;
    }

    Flow renderFor(const Node& n, std::string& out) {
        const Value iterable = eval(*n.expr);
        Array items;
        if (iterable.type == Type::array) {
            for (const Value& v : *iterable.array) work(footprint(v));
            items = *iterable.array;
        } else if (iterable.type == Type::object) {
            for (const auto& [k, v] : *iterable.object) items.push_back(Value::of(k));
        } else if (iterable.type == Type::string) {
            for (auto& c : characters(iterable.string)) items.push_back(Value::of(std::move(c)));
        } else if (iterable.type == Type::undefined || iterable.type == Type::none) {
            // nothing to iterate
        } else {
            renderError("cannot loop over a " + typeName(iterable));
        }
        if (n.filter) {
            Array kept;
            scopes_.emplace_back();
            for (const Value& item : items) {
                assign(n.targets, item);
                if (Jinja::truthy(eval(*n.filter))) kept.push_back(item);
            }
            scopes_.pop_back();
            items = std::move(kept);
        }
        if (items.empty()) return renderBody(n.elseBody, out);
        if (scopes_.size() > static_cast<std::size_t>(maxDepth)) renderError("loops nest too deeply");
        scopes_.emplace_back();
        const long long length = static_cast<long long>(items.size());
        for (long long i = 0; i < length; ++i) {
            if (++iterations_ > maxIterations) renderError("too many loop iterations");
            Object loop;
            loop.emplace_back("index", Value::of(i + 1));
            loop.emplace_back("index0", Value::of(i));
            loop.emplace_back("revindex", Value::of(length - i));
            loop.emplace_back("revindex0", Value::of(length - i - 1));
            loop.emplace_back("first", Value::of(i == 0));
            loop.emplace_back("last", Value::of(i == length - 1));
            loop.emplace_back("length", Value::of(length));
            loop.emplace_back("previtem", i > 0 ? items[static_cast<std::size_t>(i - 1)] : Value());
            loop.emplace_back("nextitem", i + 1 < length ? items[static_cast<std::size_t>(i + 1)] : Value());
            scopes_.back()["loop"] = Value::map(std::move(loop));
            assign(n.targets, items[static_cast<std::size_t>(i)]);
            const Flow f = renderBody(n.body, out);
            if (f == Flow::breakLoop) break;
        }
        scopes_.pop_back();
        return Flow::normal;
    }

    // ---------------------------------------------------------- eval

    Value eval(const Expr& e) {
        RecursionGuard guard(recursion_);
        switch (e.kind) {
        case Expr::Kind::literal: return e.literal;
        case Expr::Kind::name: return copied(lookup(e.name));
        case Expr::Kind::attribute: return copied(member(eval(*e.operands[0]), e.name));
        case Expr::Kind::index: return copied(subscript(eval(*e.operands[0]), eval(*e.operands[1])));
        case Expr::Kind::slice: return slice(e);
        case Expr::Kind::call: return call(e);
        case Expr::Kind::filter: return filter(e);
        case Expr::Kind::test: {
            const bool r = test(e);
            return Value::of(e.negated ? !r : r);
        }
        case Expr::Kind::unary: {
            const Value v = eval(*e.operands[0]);
            if (e.name == "not") return Value::of(!Jinja::truthy(v));
            if (e.name == "-") {
                if (v.type == Type::integer) return Value::of(checkedNegate(v.integer));
                if (v.type == Type::number) return Value::of(-v.number);
                renderError("cannot negate a " + typeName(v));
            }
            return v;
        }
        case Expr::Kind::binary: return binary(e);
        case Expr::Kind::ternary:
            if (Jinja::truthy(eval(*e.operands[0]))) return eval(*e.operands[1]);
            return e.operands[2] ? eval(*e.operands[2]) : Value();
        case Expr::Kind::list: {
            Array a;
            for (const auto& o : e.operands) a.push_back(eval(*o));
            return listOf(std::move(a));
        }
        case Expr::Kind::dict: {
            Value d = Value::map();
            for (std::size_t i = 0; i + 1 < e.operands.size(); i += 2) {
                const Value k = eval(*e.operands[i]);
                Value item = eval(*e.operands[i + 1]);
                work(footprint(item));
                d.set(Jinja::toText(k), std::move(item));
            }
            return d;
        }
        }
        return Value();
    }

    static Value member(const Value& target, const std::string& name) {
        if (target.type == Type::object) {
            if (const Value* v = target.find(name)) return *v;
        }
        return Value();
    }

    static Value subscript(const Value& target, const Value& key) {
        if (target.type == Type::object) {
            if (const Value* v = target.find(Jinja::toText(key))) return *v;
            return Value();
        }
        if (target.type == Type::array || target.type == Type::string) {
            if (!key.isNumeric()) return Value();
            long long i = asInteger(key, "an index");
            if (target.type == Type::array) {
                const long long n = static_cast<long long>(target.array->size());
                if (i < 0) i += n;
                if (i < 0 || i >= n) return Value();
                return (*target.array)[static_cast<std::size_t>(i)];
            }
            const auto chars = characters(target.string);
            const long long n = static_cast<long long>(chars.size());
            if (i < 0) i += n;
            if (i < 0 || i >= n) return Value();
            return Value::of(chars[static_cast<std::size_t>(i)]);
        }
        return Value();
    }

    Value slice(const Expr& e) {
        const Value target = eval(*e.operands[0]);
        auto opt = [&](std::size_t k) -> std::optional<long long> {
            if (!e.operands[k]) return std::nullopt;
            const Value v = eval(*e.operands[k]);
            if (v.type == Type::none || v.isUndefined()) return std::nullopt;
            return asInteger(v, "a slice bound");
        };
        const auto start = opt(1), stop = opt(2), stepOpt = opt(3);
        const long long step = stepOpt.value_or(1);
        if (step == 0) renderError("a slice step is zero");
        std::vector<Value> items;
        std::vector<std::string> chars;
        long long n;
        if (target.type == Type::array) {
            n = static_cast<long long>(target.array->size());
        } else if (target.type == Type::string) {
            chars = characters(target.string);
            n = static_cast<long long>(chars.size());
        } else {
            return Value();
        }
        auto clamp = [&](std::optional<long long> v, long long dflt, long long lo, long long hi) {
            if (!v) return dflt;
            long long x = *v < 0 ? *v + n : *v;
            return std::clamp(x, lo, hi);
        };
        long long b, end;
        if (step > 0) {
            b = clamp(start, 0, 0, n);
            end = clamp(stop, n, 0, n);
        } else {
            b = clamp(start, n - 1, -1, n - 1);
            end = clamp(stop, -1, -1, n - 1);
        }
        Array a;
        std::string s;
        // Wide arithmetic: the index may step past the end by up to |step|.
        for (__int128 i = b; step > 0 ? i < end : i > end; i += step) {
            if (target.type == Type::array) a.push_back((*target.array)[static_cast<std::size_t>(i)]);
            else s += chars[static_cast<std::size_t>(i)];
        }
        return target.type == Type::array ? listOf(std::move(a)) : text(std::move(s));
    }

    Value binary(const Expr& e) {
        const std::string& op = e.name;
        if (op == "and") {
            Value l = eval(*e.operands[0]);
            return Jinja::truthy(l) ? eval(*e.operands[1]) : l;
        }
        if (op == "or") {
            Value l = eval(*e.operands[0]);
            return Jinja::truthy(l) ? l : eval(*e.operands[1]);
        }
        const Value l = eval(*e.operands[0]);
        const Value r = eval(*e.operands[1]);
        if (op == "==") return Value::of(Jinja::equal(l, r));
        if (op == "!=") return Value::of(!Jinja::equal(l, r));
        if (op == "<") return Value::of(compareValues(l, r) < 0);
        if (op == ">") return Value::of(compareValues(l, r) > 0);
        if (op == "<=") return Value::of(compareValues(l, r) <= 0);
        if (op == ">=") return Value::of(compareValues(l, r) >= 0);
        if (op == "in" || op == "not in") {
            bool found = false;
            if (r.type == Type::array) {
                work(r.array->size());
                for (const Value& v : *r.array) found = found || Jinja::equal(v, l);
            } else if (r.type == Type::object) {
                found = r.find(Jinja::toText(l)) != nullptr;
            } else if (r.type == Type::string) {
                if (l.type != Type::string) renderError("'in' needs a string on the left of a string");
                found = r.string.find(l.string) != std::string::npos;
            } else if (!r.isUndefined() && r.type != Type::none) {
                renderError("'in' needs a list, mapping or string, not a " + typeName(r));
            }
            return Value::of(op == "in" ? found : !found);
        }
        if (op == "~") return concatenate(Jinja::toText(l), Jinja::toText(r));
        if (op == "+") {
            if (l.type == Type::array && r.type == Type::array) {
                if (l.array->size() + r.array->size() > maxItems) renderError("a list grows beyond a million items");
                Array a = *l.array;
                a.insert(a.end(), r.array->begin(), r.array->end());
                return listOf(std::move(a));
            }
            if (l.type == Type::string || r.type == Type::string) {
                if (l.isUndefined() || r.isUndefined() || l.type == Type::none || r.type == Type::none)
                    renderError("cannot add a " + typeName(l) + " and a " + typeName(r));
                return concatenate(Jinja::toText(l), Jinja::toText(r));
            }
        }
        if (!l.isNumeric() || !r.isNumeric()) {
            if (op == "*" && l.type == Type::string && r.type == Type::integer) {
                if (r.integer <= 0 || l.string.empty()) return Value::of(std::string());
                if (static_cast<unsigned long long>(r.integer) > maxOutputBytes / l.string.size()) renderError("a text grows beyond 16 MB");
                std::string s;
                s.reserve(l.string.size() * static_cast<std::size_t>(r.integer));
                for (long long k = 0; k < r.integer; ++k) s += l.string;
                return text(std::move(s));
            }
            renderError("cannot apply '" + op + "' to a " + typeName(l) + " and a " + typeName(r));
        }
        const bool ints = l.type == Type::integer && r.type == Type::integer;
        if (op == "+") return ints ? Value::of(checkedAdd(l.integer, r.integer)) : Value::of(l.asDouble() + r.asDouble());
        if (op == "-") return ints ? Value::of(checkedSub(l.integer, r.integer)) : Value::of(l.asDouble() - r.asDouble());
        if (op == "*") return ints ? Value::of(checkedMul(l.integer, r.integer)) : Value::of(l.asDouble() * r.asDouble());
        if (op == "/") {
            if (r.asDouble() == 0) renderError("division by zero");
            return Value::of(l.asDouble() / r.asDouble());
        }
        if (op == "//" || op == "%") {
            if (r.asDouble() == 0) renderError("division by zero");
            if (ints) {
                if (r.integer == -1) return op == "//" ? Value::of(checkedNegate(l.integer)) : Value::of(0LL);
                long long q = l.integer / r.integer, m = l.integer % r.integer;
                if (m != 0 && ((m < 0) != (r.integer < 0))) {
                    --q;
                    m += r.integer;
                }
                return Value::of(op == "//" ? q : m);
            }
            const double q = std::floor(l.asDouble() / r.asDouble());
            return op == "//" ? Value::of(q) : Value::of(l.asDouble() - q * r.asDouble());
        }
        if (op == "**") {
            if (ints && r.integer >= 0) return Value::of(checkedPower(l.integer, r.integer));
            return Value::of(std::pow(l.asDouble(), r.asDouble()));
        }
        renderError("unknown operator '" + op + "'");
    }

    // Positional and keyword arguments of a call, evaluated.
    struct Args {
        std::vector<Value> positional;
        std::vector<std::pair<std::string, Value>> keywords;
        const Value* get(std::size_t i, const char* key) const {
            for (const auto& [k, v] : keywords) {
                if (k == key) return &v;
            }
            return i < positional.size() ? &positional[i] : nullptr;
        }
    };
    Args arguments(const Expr& e, std::size_t skip) {
        Args a;
        for (std::size_t i = skip; i < e.operands.size(); ++i) a.positional.push_back(eval(*e.operands[i]));
        for (const auto& [k, v] : e.keywords) a.keywords.emplace_back(k, eval(*v));
        return a;
    }

    Value call(const Expr& e) {
        const Expr& callee = *e.operands[0];
        if (callee.kind == Expr::Kind::attribute) {
            const Value target = eval(*callee.operands[0]);
            return method(target, callee.name, arguments(e, 1));
        }
        if (callee.kind == Expr::Kind::name) {
            const Value fn = lookup(callee.name);
            if (fn.type == Type::macro) return callMacro(*fn.macro->node, arguments(e, 1));
            if (fn.isUndefined()) return global(callee.name, arguments(e, 1));
        }
        const Value fn = eval(callee);
        if (fn.type == Type::macro) return callMacro(*fn.macro->node, arguments(e, 1));
        renderError("a " + typeName(fn) + " is not callable");
    }

    Value concatenate(const std::string& a, const std::string& b) {
        if (a.size() + b.size() > maxOutputBytes) renderError("a text grows beyond 16 MB");
        return text(a + b);
    }

    Value callMacro(const Node& macro, const Args& args) {
        if (++depth_ > maxDepth) renderError("macros call each other too deeply");
        Scope scope;
        for (std::size_t i = 0; i < macro.params.size(); ++i) {
            const auto& [name, def] = macro.params[i];
            if (const Value* v = args.get(i, name.c_str())) scope[name] = *v;
            else scope[name] = def ? eval(*def) : Value();
        }
        // Macros see the globals and their own arguments, not the caller's locals.
        // Moved aside, not copied: a loop calling a macro must not copy its locals each time.
        std::vector<Scope> saved(std::make_move_iterator(scopes_.begin() + 1), std::make_move_iterator(scopes_.end()));
        scopes_.resize(1);
        scopes_.push_back(std::move(scope));
        auto restore = [&] {
            scopes_.resize(1);
            scopes_.insert(scopes_.end(), std::make_move_iterator(saved.begin()), std::make_move_iterator(saved.end()));
            --depth_;
        };
        std::string out;
        try {
            renderBody(macro.body, out);
        } catch (...) {
            restore();
            throw;
        }
        restore();
        return Value::of(std::move(out));
    }

    Value global(const std::string& name, const Args& args) {
        if (name == "raise_exception") {
            // The template's own reason may quote the messages, so it is not repeated.
            throw ChatTemplateError(ChatTemplateError::Kind::render, "The chat template refused the messages.");
        }
        if (name == "range") {
            long long start = 0, stop = 0, step = 1;
            if (args.positional.size() == 1) {
                stop = asInteger(args.positional[0], "range");
            } else if (args.positional.size() >= 2) {
                start = asInteger(args.positional[0], "range");
                stop = asInteger(args.positional[1], "range");
                if (args.positional.size() >= 3) step = asInteger(args.positional[2], "range");
            }
            if (step == 0) renderError("range() step is zero");
            const __int128 span = step > 0 ? static_cast<__int128>(stop) - start : static_cast<__int128>(start) - stop;
            const __int128 magnitude = step > 0 ? static_cast<__int128>(step) : -static_cast<__int128>(step);
            const __int128 count = span <= 0 ? 0 : (span + magnitude - 1) / magnitude;
            if (count > 1'000'000) renderError("range() is too long");
            Array a;
            a.reserve(static_cast<std::size_t>(count));
            for (__int128 k = 0; k < count; ++k) a.push_back(Value::of(static_cast<long long>(start + k * step)));
            return listOf(std::move(a));
        }
        if (name == "namespace" || name == "dict") {
            Value ns = Value::map();
            ns.isNamespace = name == "namespace";
            if (!args.positional.empty() && args.positional[0].type == Type::object) {
                for (const auto& [k, v] : *args.positional[0].object) ns.set(k, v);
            }
            for (const auto& [k, v] : args.keywords) ns.set(k, v);
            return ns;
        }
        if (name == "strftime_now") {
            const Value* fmt = args.get(0, "format");
            const std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);
            char buf[256];
            const std::size_t n = std::strftime(buf, sizeof buf, fmt ? Jinja::toText(*fmt).c_str() : "%Y-%m-%d", &local);
            return Value::of(std::string(buf, n));
        }
        renderError("unknown function '" + shownName(name) + "'");
    }

    Value method(const Value& target, const std::string& name, const Args& args) {
        auto argText = [&](std::size_t i, const char* key) -> std::optional<std::string> {
            const Value* v = args.get(i, key);
            if (!v || v->type == Type::none || v->isUndefined()) return std::nullopt;
            return Jinja::toText(*v);
        };
        if (target.type == Type::string) {
            const std::string& s = target.string;
            if (name == "strip" || name == "lstrip" || name == "rstrip") {
                const auto chars = argText(0, "chars");
                return Value::of(strip(s, chars ? &*chars : nullptr, name != "rstrip", name != "lstrip"));
            }
            if (name == "upper") return Value::of(upper(s));
            if (name == "lower") return Value::of(lower(s));
            if (name == "title") return Value::of(title(s));
            if (name == "capitalize") return Value::of(s.empty() ? s : upper(s.substr(0, 1)) + lower(s.substr(1)));
            if (name == "startswith" || name == "endswith") {
                const auto p = argText(0, "prefix").value_or("");
                const bool r = name == "startswith" ? s.rfind(p, 0) == 0 : (s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0);
                return Value::of(r);
            }
            if (name == "replace") {
                const auto a = argText(0, "old").value_or(""), b = argText(1, "new").value_or("");
                if (a.empty()) return Value::of(s);
                std::string r;
                std::size_t at = 0, hit;
                while ((hit = s.find(a, at)) != std::string::npos) {
                    r.append(s, at, hit - at);
                    r += b;
                    at = hit + a.size();
                    if (r.size() > maxOutputBytes) renderError("a text grows beyond 16 MB");
                }
                r.append(s, at);
                return text(std::move(r));
            }
            if (name == "split") {
                const auto sep = argText(0, "sep");
                const Value* maxv = args.get(1, "maxsplit");
                long long max = maxv && maxv->isNumeric() ? asInteger(*maxv, "maxsplit") : -1;
                Array parts;
                if (!sep) {
                    std::size_t i = 0;
                    while (i < s.size()) {
                        while (i < s.size() && isBlank(s[i])) ++i;
                        if (i >= s.size()) break;
                        std::size_t j = i;
                        if (max >= 0 && static_cast<long long>(parts.size()) == max) {
                            j = s.size();
                        } else {
                            while (j < s.size() && !isBlank(s[j])) ++j;
                        }
                        parts.push_back(Value::of(s.substr(i, j - i)));
                        i = j;
                    }
                } else {
                    if (sep->empty()) renderError("split() with an empty separator");
                    std::size_t at = 0, hit;
                    while ((max < 0 || static_cast<long long>(parts.size()) < max) && (hit = s.find(*sep, at)) != std::string::npos) {
                        parts.push_back(Value::of(s.substr(at, hit - at)));
                        at = hit + sep->size();
                    }
                    parts.push_back(Value::of(s.substr(at)));
                }
                return listOf(std::move(parts));
            }
            if (name == "find") return Value::of(static_cast<long long>(s.find(argText(0, "sub").value_or("")) == std::string::npos ? -1 : static_cast<long long>(s.find(argText(0, "sub").value_or("")))));
            if (name == "count") {
                const auto sub = argText(0, "sub").value_or("");
                long long c = 0;
                if (!sub.empty()) {
                    for (std::size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + sub.size())) ++c;
                }
                return Value::of(c);
            }
            if (name == "join") {
                const Value* list = args.get(0, "iterable");
                std::string r;
                if (list && list->type == Type::array) {
                    for (std::size_t i = 0; i < list->array->size(); ++i) {
                        r += (i ? s : "") + Jinja::toText((*list->array)[i]);
                        if (r.size() > maxOutputBytes) renderError("a text grows beyond 16 MB");
                    }
                }
                return text(std::move(r));
            }
        }
        if (target.type == Type::object) {
            if (name == "get") {
                const Value* key = args.get(0, "key");
                if (key) {
                    if (const Value* v = target.find(Jinja::toText(*key))) return *v;
                }
                const Value* def = args.get(1, "default");
                return def ? *def : Value::none();
            }
            if (name == "items" || name == "keys" || name == "values") {
                Array a;
                for (const auto& [k, v] : *target.object) {
                    if (name == "items") a.push_back(Value::list({Value::of(k), v}));
                    else if (name == "keys") a.push_back(Value::of(k));
                    else a.push_back(v);
                }
                return Value::list(std::move(a));
            }
        }
        if (target.type == Type::array && name == "append") {
            const Value* v = args.get(0, "item");
            if (target.array->size() >= maxItems) renderError("a list grows beyond a million items");
            work(v ? footprint(*v) : sizeof(Value));
            target.array->push_back(v ? *v : Value());
            return Value::none();
        }
        renderError("a " + typeName(target) + " has no method '" + shownName(name) + "'");
    }

    bool applyTest(const std::string& name, const Value& v, const std::vector<Value>& extra) {
        if (name == "defined") return !v.isUndefined();
        if (name == "undefined") return v.isUndefined();
        if (name == "none") return v.type == Type::none;
        if (name == "string") return v.type == Type::string;
        if (name == "number") return v.isNumeric();
        if (name == "integer") return v.type == Type::integer;
        if (name == "float") return v.type == Type::number;
        if (name == "boolean") return v.type == Type::boolean;
        if (name == "mapping") return v.type == Type::object;
        if (name == "sequence" || name == "iterable") return v.type == Type::array || v.type == Type::string || v.type == Type::object;
        if (name == "callable") return v.type == Type::macro;
        if (name == "true") return v.type == Type::boolean && v.boolean;
        if (name == "false") return v.type == Type::boolean && !v.boolean;
        if (name == "odd" || name == "even") {
            const long long i = asInteger(v, "odd/even");
            return name == "odd" ? (i % 2 != 0) : (i % 2 == 0);
        }
        if (name == "lower") return v.type == Type::string && lower(v.string) == v.string;
        if (name == "upper") return v.type == Type::string && upper(v.string) == v.string;
        if (!extra.empty()) {
            const Value& o = extra[0];
            if (name == "equalto" || name == "eq" || name == "sameas") return Jinja::equal(v, o);
            if (name == "ne") return !Jinja::equal(v, o);
            if (name == "in") {
                if (o.type == Type::array) {
                    for (const Value& x : *o.array) {
                        if (Jinja::equal(x, v)) return true;
                    }
                    return false;
                }
                if (o.type == Type::string && v.type == Type::string) return o.string.find(v.string) != std::string::npos;
                if (o.type == Type::object) return o.find(Jinja::toText(v)) != nullptr;
                return false;
            }
            if (name == "gt" || name == "greaterthan") return compareValues(v, o) > 0;
            if (name == "lt" || name == "lessthan") return compareValues(v, o) < 0;
            if (name == "ge") return compareValues(v, o) >= 0;
            if (name == "le") return compareValues(v, o) <= 0;
        }
        renderError("unknown test '" + shownName(name) + "'");
    }

    bool test(const Expr& e) {
        const Value v = eval(*e.operands[0]);
        std::vector<Value> extra;
        for (std::size_t i = 1; i < e.operands.size(); ++i) extra.push_back(eval(*e.operands[i]));
        return applyTest(e.name, v, extra);
    }

    Value filter(const Expr& e) {
        const Value v = eval(*e.operands[0]);
        const Args args = arguments(e, 1);
        return applyFilter(e.name, v, args);
    }

    Value applyFilter(const std::string& name, const Value& v, const Args& args) {
        auto needString = [&]() -> const std::string& {
            if (v.type != Type::string) renderError("the filter '" + shownName(name) + "' needs a string, not a " + typeName(v));
            return v.string;
        };
        auto needList = [&]() -> const Array& {
            if (v.type != Type::array) renderError("the filter '" + shownName(name) + "' needs a list, not a " + typeName(v));
            work(v.array->size());
            return *v.array;
        };
        if (name == "trim") return Value::of(strip(needString(), nullptr, true, true));
        if (name == "upper") return Value::of(upper(needString()));
        if (name == "lower") return Value::of(lower(needString()));
        if (name == "title") return Value::of(title(needString()));
        if (name == "capitalize") {
            const std::string& s = needString();
            return Value::of(s.empty() ? s : upper(s.substr(0, 1)) + lower(s.substr(1)));
        }
        if (name == "safe") return v;
        if (name == "string") return Value::of(Jinja::toText(v));
        if (name == "length" || name == "count") {
            if (v.type == Type::string) return Value::of(static_cast<long long>(characters(v.string).size()));
            if (v.type == Type::array) return Value::of(static_cast<long long>(v.array->size()));
            if (v.type == Type::object) return Value::of(static_cast<long long>(v.object->size()));
            renderError("a " + typeName(v) + " has no length");
        }
        if (name == "tojson") {
            const Value* indent = args.get(0, "indent");
            long long width = indent && indent->isNumeric() ? asInteger(*indent, "indent") : -1;
            if (width > 1000) renderError("the indent width is too large");
            return text(Jinja::toJson(v, static_cast<int>(width)));
        }
        if (name == "default" || name == "d") {
            const Value* def = args.get(0, "default_value");
            const Value* boolean = args.get(1, "boolean");
            const bool useDefault = v.isUndefined() || (boolean && Jinja::truthy(*boolean) && !Jinja::truthy(v));
            return useDefault ? (def ? *def : Value::of(std::string())) : v;
        }
        if (name == "int") {
            if (v.type == Type::string) {
                try {
                    return Value::of(static_cast<long long>(std::stoll(v.string)));
                } catch (const std::exception&) {
                    return Value::of(0LL);
                }
            }
            if (v.type == Type::number && std::isnan(v.number)) return Value::of(0LL);
            return Value::of(v.isNumeric() || v.type == Type::boolean ? asInteger(v, "int") : 0LL);
        }
        if (name == "float") {
            if (v.type == Type::string) {
                try {
                    return Value::of(std::stod(v.string));
                } catch (const std::exception&) {
                    return Value::of(0.0);
                }
            }
            return Value::of(v.isNumeric() ? v.asDouble() : 0.0);
        }
        if (name == "abs") {
            if (v.type == Type::integer) return Value::of(v.integer < 0 ? checkedNegate(v.integer) : v.integer);
            if (v.type == Type::number) return Value::of(std::fabs(v.number));
            renderError("abs needs a number");
        }
        if (name == "list") {
            if (v.type == Type::array) return Value::list(*v.array);
            if (v.type == Type::string) {
                Array a;
                for (auto& c : characters(v.string)) a.push_back(Value::of(std::move(c)));
                return Value::list(std::move(a));
            }
            if (v.type == Type::object) {
                Array a;
                for (const auto& [k, x] : *v.object) a.push_back(Value::of(k));
                return Value::list(std::move(a));
            }
            renderError("cannot make a list of a " + typeName(v));
        }
        if (name == "first" || name == "last") {
            if (v.type == Type::string) {
                const auto chars = characters(v.string);
                if (chars.empty()) return Value();
                return Value::of(name == "first" ? chars.front() : chars.back());
            }
            const Array& a = needList();
            if (a.empty()) return Value();
            return name == "first" ? a.front() : a.back();
        }
        if (name == "join") {
            const Value* sep = args.get(0, "d");
            const Value* attribute = args.get(1, "attribute");
            std::string r;
            const Array& a = needList();
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i && sep) r += Jinja::toText(*sep);
                r += Jinja::toText(attribute ? member(a[i], Jinja::toText(*attribute)) : a[i]);
                if (r.size() > maxOutputBytes) renderError("a text grows beyond 16 MB");
            }
            return text(std::move(r));
        }
        if (name == "items" || name == "dictsort") {
            if (v.type != Type::object) renderError("the filter '" + name + "' needs a mapping");
            Array a;
            for (const auto& [k, x] : *v.object) a.push_back(Value::list({Value::of(k), x}));
            if (name == "dictsort") {
                std::stable_sort(a.begin(), a.end(), [](const Value& x, const Value& y) {
                    return lower((*x.array)[0].string) < lower((*y.array)[0].string);
                });
            }
            return Value::list(std::move(a));
        }
        if (name == "reverse") {
            if (v.type == Type::string) {
                auto chars = characters(v.string);
                std::reverse(chars.begin(), chars.end());
                std::string s;
                for (const auto& c : chars) s += c;
                return Value::of(std::move(s));
            }
            Array a = needList();
            std::reverse(a.begin(), a.end());
            return Value::list(std::move(a));
        }
        if (name == "sort") {
            Array a = needList();
            work(a.size() * 32); // about log2 of a million comparisons per item
            const Value* reverse = args.get(0, "reverse");
            const Value* attribute = args.get(2, "attribute");
            std::stable_sort(a.begin(), a.end(), [&](const Value& x, const Value& y) {
                const Value kx = attribute ? member(x, Jinja::toText(*attribute)) : x;
                const Value ky = attribute ? member(y, Jinja::toText(*attribute)) : y;
                return compareValues(kx, ky) < 0;
            });
            if (reverse && Jinja::truthy(*reverse)) std::reverse(a.begin(), a.end());
            return Value::list(std::move(a));
        }
        if (name == "unique") {
            Array a;
            for (const Value& x : needList()) {
                work(a.size());
                if (std::none_of(a.begin(), a.end(), [&](const Value& y) { return Jinja::equal(x, y); })) a.push_back(x);
            }
            return Value::list(std::move(a));
        }
        if (name == "sum") {
            long long si = 0;
            double sd = 0;
            bool anyFloat = false;
            for (const Value& x : needList()) {
                if (x.type == Type::number) anyFloat = true;
                if (x.type == Type::integer && !anyFloat) si = checkedAdd(si, x.integer);
                sd += x.asDouble();
            }
            return anyFloat ? Value::of(sd) : Value::of(si);
        }
        if (name == "max" || name == "min") {
            const Array& a = needList();
            if (a.empty()) return Value();
            Value best = a[0];
            for (const Value& x : a) {
                const int c = compareValues(x, best);
                if (name == "max" ? c > 0 : c < 0) best = x;
            }
            return best;
        }
        if (name == "replace") {
            Args m;
            m.positional = args.positional;
            return method(Value::of(needString()), "replace", m);
        }
        if (name == "indent") {
            const Value* width = args.get(0, "width");
            const Value* first = args.get(1, "first");
            const long long w = width ? std::max(0LL, asInteger(*width, "indent")) : 4;
            if (static_cast<unsigned long long>(w) > maxOutputBytes) renderError("a text grows beyond 16 MB");
            const std::string pad(static_cast<std::size_t>(w), ' ');
            const std::string& s = needString();
            std::string r = (first && Jinja::truthy(*first)) ? pad : "";
            for (std::size_t i = 0; i < s.size(); ++i) {
                r.push_back(s[i]);
                if (s[i] == '\n' && i + 1 < s.size() && s[i + 1] != '\n') {
                    if (r.size() + pad.size() > maxOutputBytes) renderError("a text grows beyond 16 MB");
                    r += pad;
                }
            }
            return text(std::move(r));
        }
        if (name == "map") {
            const Array& a = needList();
            Array out;
            if (const Value* attribute = args.get(99, "attribute")) {
                const Value* def = args.get(99, "default");
                for (const Value& x : a) {
                    Value m = member(x, Jinja::toText(*attribute));
                    out.push_back(m.isUndefined() && def ? *def : m);
                }
            } else {
                if (args.positional.empty()) renderError("map() needs a filter name or an attribute");
                const std::string f = Jinja::toText(args.positional[0]);
                Args rest;
                rest.positional.assign(args.positional.begin() + 1, args.positional.end());
                for (const Value& x : a) out.push_back(applyFilter(f, x, rest));
            }
            return Value::list(std::move(out));
        }
        if (name == "select" || name == "reject" || name == "selectattr" || name == "rejectattr") {
            const bool byAttribute = name == "selectattr" || name == "rejectattr";
            const bool keep = name == "select" || name == "selectattr";
            const std::size_t t = byAttribute ? 1 : 0;
            std::string attribute = byAttribute && !args.positional.empty() ? Jinja::toText(args.positional[0]) : "";
            std::optional<std::string> testName;
            if (args.positional.size() > t) testName = Jinja::toText(args.positional[t]);
            std::vector<Value> extra(args.positional.begin() + static_cast<std::ptrdiff_t>(std::min(args.positional.size(), t + 1)), args.positional.end());
            Array out;
            for (const Value& x : needList()) {
                const Value subject = byAttribute ? member(x, attribute) : x;
                const bool r = testName ? applyTest(*testName, subject, extra) : Jinja::truthy(subject);
                if (r == keep) out.push_back(x);
            }
            return Value::list(std::move(out));
        }
        renderError("unknown filter '" + shownName(name) + "'");
    }

    std::vector<Scope> scopes_;
    std::vector<std::unique_ptr<Jinja::MacroNode>> macros_;
    int depth_ = 0;
    int recursion_ = 0;
    long long iterations_ = 0;
    std::size_t work_ = 0;
    std::optional<std::string_view> source_;
    std::size_t at_ = 0;
};

} // namespace

ChatTemplate ChatTemplate::parse(std::string_view source) {
    auto program = std::make_shared<Program>();
    program->source = std::string(source);
    errorSource = program->source;
    errorOffset = 0;
    Parser parser(lex(program->source));
    program->body = parser.parseAll();
    return ChatTemplate(std::move(program));
}

std::string ChatTemplate::render(const nlohmann::ordered_json& context) const {
    ContainerArena arena; // outlives the renderer: emptied after every value is released
    Renderer renderer(context);
    renderer.setSource(program_->source);
    return renderer.run(program_->body);
}

const std::string& ChatTemplate::source() const { return program_->source; }

} // namespace murvel

#pragma once

// The parsed form of a template (segments, tokens, expression and statement
// trees), its limits, and the errors of parsing and rendering.
#include "Tokenizers/Jinja/Value.hpp"
#include "Tokenizers/TokenizerError.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murvel::Jinja {

// Deeper templates would overflow the stack of the recursive parser and
// renderer; published templates nest a handful of levels.
inline constexpr int maxNesting = 100;  // blocks, brackets, unary chains while parsing
inline constexpr int maxExpressionHeight = 200;

// Where a syntax error is: the lexer and parser set it before they look at a
// token, so messages give a line and column and never quote the template.
inline thread_local std::string_view errorSource;
inline thread_local std::size_t errorOffset = 0;

std::string lineAndColumn(std::string_view src, std::size_t offset);
[[noreturn]] void syntaxError(const std::string& what);
[[noreturn]] void renderError(const std::string& what);
// Names of statements, filters and functions are shown; literal text never is.
std::string shownName(const std::string& name);

struct Token {
    enum class Kind { name, string, integer, number, op, end } kind;
    std::string text;
    long long integer = 0;
    double number = 0;
    std::size_t pos = 0;  // byte offset in the template
};

struct Segment {
    enum class Kind { text, output, statement } kind;
    std::string text;
    std::vector<Token> tokens;
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
    enum class Kind {
        literal,
        name,
        attribute,
        index,
        slice,
        call,
        filter,
        test,
        unary,
        binary,
        ternary,
        list,
        dict
    } kind;
    Value literal;
    std::string name;               // name, attribute, filter/test name, operator
    std::vector<ExprPtr> operands;  // sub-expressions (slice: target, start, stop, step, each may be null)
    std::vector<std::pair<std::string, ExprPtr>> keywords;  // call keyword arguments
    bool negated = false;                                   // `is not`
    int height = 1;                                         // of this tree; evaluating it recurses this deep
};

inline void raiseHeight(Expr& parent, const Expr& child) {
    parent.height = std::max(parent.height, child.height + 1);
    if (parent.height > maxExpressionHeight) syntaxError("an expression nests too deeply");
}
inline void adopt(Expr& parent, ExprPtr child) {
    if (child) raiseHeight(parent, *child);
    parent.operands.push_back(std::move(child));
}
inline void adoptKeyword(Expr& parent, std::string key, ExprPtr child) {
    raiseHeight(parent, *child);
    parent.keywords.emplace_back(std::move(key), std::move(child));
}

struct Node;
using Body = std::vector<std::unique_ptr<Node>>;

struct Node {
    enum class Kind { text, output, ifChain, forLoop, set, setBlock, macro, breakLoop, continueLoop, scope } kind;
    std::size_t pos = 0;  // byte offset of its tag in the template
    std::string text;
    ExprPtr expr;                                    // output, set value, for iterable
    std::vector<std::pair<ExprPtr, Body>> branches;  // if / elif / else (null condition)
    std::vector<std::string> targets;                // for / set names
    std::string attribute;                           // set ns.attr
    ExprPtr filter;                                  // for ... if filter
    Body body;
    Body elseBody;
    std::vector<std::pair<std::string, ExprPtr>> params;  // macro parameters with defaults
};

struct MacroNode {
    const Node* node;
};

}  // namespace murvel::Jinja

/*
 * Builds the tree of nodes and expressions from the lexer's segments by recursive descent.
 * parseBody() walks the segments, and statement() calls it again for nested blocks with the words
 * that may end them; the ending statement is left unread for the caller, who passes it with
 * enterStop(). Inside a tag the expression methods call one another from the loosest to the
 * tightest binding and share the cursor tokens_ and at_. The end token that the lexer puts last in
 * a tag stops that cursor. One nesting count, shared by blocks and expressions, bounds the
 * recursion.
 */
#include "Tokenizers/Jinja/Parser.hpp"

#include <algorithm>

namespace murvel::Jinja {

namespace {

// Counts the parser's recursion so that brackets and blocks nested beyond
// reason give a syntax error instead of a stack overflow.
class NestingGuard {
public:
    explicit NestingGuard(int& depth) : depth_(depth) {
        if (++depth_ > maxNesting) syntaxError("the template nests too deeply");
    }
    // Runs on a normal return and when a syntax error unwinds through the guarded method, so the
    // count follows the real depth of the calls.
    ~NestingGuard() { --depth_; }
    // A copy would lower the shared count a second time when it is destroyed.
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    int& depth_;
};

// Used for a single parse: it owns the segments, and its methods move text out of them as they
// build nodes.
class Parser {
public:
    explicit Parser(std::vector<Segment> segments) : segments_(std::move(segments)) {}

    Body parseAll() {
        // With no stop words, no statement can end this body early, so it runs to the last
        // segment.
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
        // Blocks recurse through statement() and back into this method, so each nested block costs
        // one level here.
        NestingGuard guard(depth_);
        Body body;
        while (index_ < segments_.size()) {
            Segment& seg = segments_[index_];
            if (seg.kind == Segment::Kind::text) {
                // The lexer emits empty texts between adjacent tags; they are skipped so the tree
                // holds no empty nodes.
                if (!seg.text.empty()) {
                    auto n = std::make_unique<Node>();
                    n->kind = Node::Kind::text;
                    n->text = std::move(seg.text);
                    body.push_back(std::move(n));
                }
                ++index_;
                continue;
            }
            // The cursor is set before the statement is looked at, because the expression and
            // token helpers below read from it.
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
            // An empty statement tag holds just the end token, so it is refused here too.
            if (first.kind != Token::Kind::name) syntaxError("a statement does not start with a keyword");
            // Returns without moving index_, so the caller can read the stop statement with
            // stopWord() and learn which of the words ended the body.
            if (std::find(stops.begin(), stops.end(), first.text) != stops.end()) return body;
            // Moves past this segment before statement() runs, because a nested parseBody() must
            // start at the segment after the opening tag.
            ++index_;
            ++at_;
            body.push_back(statement(first.text));
            body.back()->pos = first.pos;
        }
        // The segments ran out inside a block. The lists of stops put the closing word last, so an
        // open "if" reports a missing 'endif', placed at the end of the source.
        if (!stops.empty()) {
            errorOffset = errorSource.size();
            syntaxError("missing '" + stops.back() + "'");
        }
        return body;
    }

    // Valid only after a parseBody() call with stops has returned, since index_ then rests on the
    // stop statement. It must be read before enterStop(), which moves on.
    std::string stopWord() const { return segments_[index_].tokens[0].text; }
    void enterStop() {
        tokens_ = &segments_[index_].tokens;
        // Starts at 1 to skip the stop word itself; an "elif" goes on to read its condition from
        // there.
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
                // One pass adds one branch, and the move leaves cond empty until an "elif" fills
                // it again below.
                n->branches.emplace_back(std::move(cond), std::move(b));
                const std::string stop = stopWord();
                enterStop();
                if (stop == "endif") {
                    expectEnd();
                    break;
                }
                if (stop == "else") {
                    expectEnd();
                    // After "else" the one accepted stop is "endif", so a further "elif" or "else"
                    // reaches statement() and is an error.
                    Body e = parseBody({"endif"});
                    enterStop();
                    expectEnd();
                    // A null condition marks the "else" branch, which comes last in the list.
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
            // Read without the ternary form, so that in "for x in items if x.ok" the "if" is left
            // over and starts the loop's filter instead of a conditional expression.
            n->expr = ternaryless();
            if (acceptName("if")) n->filter = orExpr();
            acceptName("recursive");
            expectEnd();
            n->body = parseBody({"else", "endfor"});
            // The body stopped at "else" or "endfor". After an "else", the cursor rests on
            // "endfor" once the second body is read, so the enterStop() below serves both cases.
            if (stopWord() == "else") {
                enterStop();
                expectEnd();
                n->elseBody = parseBody({"endfor"});
            }
            enterStop();
            expectEnd();
        } else if (word == "set") {
            n->targets.push_back(name());
            // For "set ns.x = 1" the target is ns and the attribute is x.
            if (acceptOp(".")) n->attribute = name();
            while (acceptOp(",")) n->targets.push_back(name());
            // The "=" decides the form: with it the value is an expression in the tag, without it
            // the value is the body up to "endset".
            if (acceptOp("=")) {
                n->kind = Node::Kind::set;
                n->expr = expression();
                if (peekOp(",")) {
                    // a, b = 1, 2
                    auto list = std::make_unique<Expr>();
                    list->kind = Expr::Kind::list;
                    // The first value was already parsed as a plain expression, so it becomes the
                    // first item of the new list before the rest are read.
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
                    // A parameter without a default keeps a null expression, which sets it apart
                    // from one whose default is none.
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
        // Looking at a token also records its position, so a syntax error raised next points at
        // the token last looked at. The index stays in range because the accepting helpers step
        // over matched tokens, and none of them matches the end token.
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
    // Checks for the end token without passing it; the cursor is reset when the next tag is
    // entered.
    void expectEnd() {
        if (peek().kind != Token::Kind::end) syntaxError("unexpected text in a tag");
    }
    std::string name() {
        if (peek().kind != Token::Kind::name) syntaxError("expected a name");
        return (*tokens_)[at_++].text;
    }

    // For a filter, test or attribute the name is what follows "|", "is" or "."; for operators it
    // holds the operator text.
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
        // Brackets, arguments, subscripts and the "else" part come back here, so this guard bounds
        // their nesting.
        NestingGuard guard(depth_);
        ExprPtr value = orExpr();
        if (acceptName("if")) {
            auto t = make(Expr::Kind::ternary);
            ExprPtr cond = orExpr();
            ExprPtr otherwise;
            // Calling expression() again makes chains group to the right: "a if x else b if y else
            // c" reads as "a if x else (b if y else c)".
            if (acceptName("else")) otherwise = expression();
            // The children are stored as condition, value, alternative, which is not their order
            // in the source. Without "else" the third one is null.
            adopt(*t, std::move(cond));
            adopt(*t, std::move(value));
            adopt(*t, std::move(otherwise));
            return t;
        }
        return value;
    }
    ExprPtr ternaryless() { return orExpr(); }
    ExprPtr orExpr() {
        // The binary levels share this pattern: read one operand of the next tighter level, then
        // fold further ones in from the left, so "a or b or c" becomes "(a or b) or c".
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
            // A run of "not" recurses here without passing through expression(), so it needs a
            // guard of its own. The operand includes comparisons: "not a == b" means "not (a ==
            // b)".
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
            if (peek().kind == Token::Kind::op && (peek().text == "==" || peek().text == "!=" || peek().text == "<" ||
                                                   peek().text == ">" || peek().text == "<=" || peek().text == ">=")) {
                op = (*tokens_)[at_++].text;
            } else if (acceptName("in")) {
                op = "in";
            } else if (peekName("not") && (*tokens_)[at_ + 1].kind == Token::Kind::name &&
                       (*tokens_)[at_ + 1].text == "in") {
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
            // Folding from the left matters for "-": 10 - 3 - 2 is built as (10 - 3) - 2 = 5.
            l = binary(op, std::move(l), concat());
        }
        return l;
    }
    ExprPtr concat() {
        // "~" binds tighter than "+" and "-" but looser than "*", so "a ~ b * 2" joins a with the
        // product.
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
        // Grouped from the left, as Jinja does and unlike Python: 2 ** 3 ** 2 is (2 ** 3) ** 2 =
        // 64. Operands come from unary(), so -2 ** 2 is (-2) ** 2 = 4.
        ExprPtr l = unary();
        while (acceptOp("**")) l = binary("**", std::move(l), unary());
        return l;
    }
    ExprPtr unary() {
        if (peekOp("-") || peekOp("+")) {
            // Repeated signs recurse directly into this method, so they are counted here.
            NestingGuard guard(depth_);
            auto e = make(Expr::Kind::unary, (*tokens_)[at_++].text);
            adopt(*e, unary());
            return filters(std::move(e));
        }
        // Attributes, subscripts and calls attach first and filters after them: "a.b|upper"
        // filters a.b. In "a + b|upper" the filter covers b alone.
        return filters(postfix(primary()));
    }
    ExprPtr filters(ExprPtr e) {
        while (true) {
            if (acceptOp("|")) {
                auto f = make(Expr::Kind::filter, name());
                // The filtered value becomes the first child and the arguments follow it. The new
                // node then takes the place of e, so "x|trim|upper" applies trim first.
                adopt(*f, std::move(e));
                if (acceptOp("(")) arguments(*f);
                e = std::move(f);
            } else if (acceptName("is")) {
                auto t = make(Expr::Kind::test);
                // "is not" belongs to the test and sets a flag; it is not parsed as a separate
                // "not" operator.
                t->negated = acceptName("not");
                t->name = name();
                adopt(*t, std::move(e));
                if (acceptOp("(")) {
                    arguments(*t);
                } else if (peek().kind == Token::Kind::string || peek().kind == Token::Kind::integer ||
                           peek().kind == Token::Kind::number ||
                           (peek().kind == Token::Kind::name && !peekName("and") && !peekName("or") &&
                            !peekName("else") && !peekName("if") && !peekName("in") && !peekName("not"))) {
                    adopt(*t, postfix(primary()));
                }
                e = std::move(t);
            } else {
                return e;
            }
        }
    }
    // Expects the opening bracket to have been passed already and consumes the closing one.
    void arguments(Expr& call) {
        if (acceptOp(")")) return;
        do {
            // A keyword argument is a name directly followed by "=". The lexer makes "==" a token
            // of its own, so "f(a == b)" is still a positional argument.
            if (peek().kind == Token::Kind::name && (*tokens_)[at_ + 1].kind == Token::Kind::op &&
                (*tokens_)[at_ + 1].text == "=") {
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
        // Each suffix wraps what was built so far, so "a.b[0](c)" becomes a call of an index of an
        // attribute.
        while (true) {
            if (acceptOp(".")) {
                auto a = make(Expr::Kind::attribute, name());
                adopt(*a, std::move(e));
                e = std::move(a);
            } else if (acceptOp("[")) {
                // A bracket holding a ":" is a slice whose four children are target, start, stop
                // and step, with null for a part left out. "x[::-1]" has null start and stop and a
                // step of -1; "x[1]" has no ":" and is an index.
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
                while (peek().kind == Token::Kind::string) s += (*tokens_)[at_++].text;  // adjacent literals join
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
                // The constants are accepted in Jinja's and Python's spelling; another name
                // becomes a variable reference.
                if (t.text == "true" || t.text == "True")
                    e->literal = Value::of(true);
                else if (t.text == "false" || t.text == "False")
                    e->literal = Value::of(false);
                else if (t.text == "none" || t.text == "None")
                    e->literal = Value::none();
                else
                    return make(Expr::Kind::name, t.text);
                return e;
            }
            case Token::Kind::op:
                if (t.text == "(") {
                    ExprPtr inner = expression();
                    // A comma is what makes a list: "(a)" is just a, while "(a,)" is a list of one
                    // item, since a trailing comma is allowed.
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
                            // Allows a trailing comma, as in "[1, 2,]".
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
                            // Keys and values alternate among the children: {'a': 1, 'b': 2} gives
                            // 'a', 1, 'b', 2.
                            adopt(*dict, expression());
                            expectOp(":");
                            adopt(*dict, expression());
                        } while (acceptOp(","));
                        expectOp("}");
                    }
                    return dict;
                }
                break;
            case Token::Kind::end:
                syntaxError("an expression ends too early");
        }
        syntaxError("an unexpected token");
    }

    std::vector<Segment> segments_;
    // The next segment to read, or the stop statement itself just after parseBody() has returned
    // on one.
    std::size_t index_ = 0;
    // Points into segments_, which is not resized during parsing, so the pointer stays valid.
    const std::vector<Token>* tokens_ = nullptr;
    std::size_t at_ = 0;
    // Lowered again by each guard, so it measures how deep the calls are now and not the size of
    // the template.
    int depth_ = 0;
};

}  // namespace

// Takes the segments by value, so a caller that moves them in avoids a copy; the parser lives for
// this one call.
Body parse(std::vector<Segment> segments) {
    Parser parser(std::move(segments));
    return parser.parseAll();
}

}  // namespace murvel::Jinja

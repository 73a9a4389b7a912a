/*
 * Walks a parsed template tree and builds its output text from a JSON context. run() starts
 * renderBody(), which hands each node to render(); that calls eval() for expressions and recurses
 * for nested bodies. Variables live in scopes_, a stack whose first entry holds the globals and
 * whose last entry receives assignments. break and continue travel upwards as Flow values until
 * renderFor() consumes them. Limits on output, list size, iterations and nesting are enforced
 * along the way and end the render with an error.
 */
#include "Tokenizers/Jinja/Renderer.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace murvel::Jinja {

// The first scope must exist even when the context is not an object, because callMacro() keeps
// exactly that one and assignments write to scopes_.back(). Top-level assignments land here too,
// so macros can see them.
Renderer::Renderer(const nlohmann::ordered_json& context) {
    scopes_.emplace_back();
    if (context.is_object()) {
        for (auto it = context.begin(); it != context.end(); ++it) scopes_.back()[it.key()] = fromJson(it.value());
    }
}

std::string Renderer::run(const Body& body) {
    std::string out;
    try {
        // A Flow other than normal that gets this far met no enclosing loop. The error is raised
        // inside the try block so that it also gets a position.
        if (renderBody(body, out) != Flow::normal) renderError("'break' or 'continue' outside a loop");
    } catch (const ChatTemplateError& e) {
        // Only render errors gain a position, and only when the source is known; the rest pass
        // through unchanged. at_ is the start of the node most recently begun, which may lie
        // inside a macro body.
        if (e.kind() != ChatTemplateError::Kind::render || !source_) throw;
        std::string m = e.message();
        // Drops the final full stop so the position can go before the one added below.
        if (!m.empty() && m.back() == '.') m.pop_back();
        throw ChatTemplateError(e.kind(), m + " (at " + lineAndColumn(*source_, at_) + ").");
    }
    return out;
}

Value Renderer::lookup(const std::string& name) const {
    // Searches from the innermost scope outwards, so a loop variable or macro argument hides a
    // global of the same name. A name found nowhere yields a default Value, not an error.
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
        const auto f = it->find(name);
        if (f != it->end()) return f->second;
    }
    return Value();
}

// Same search order as lookup(), but gives access to the stored value so that it can be changed in
// place. The pointer refers into scopes_, so use it before anything alters the stack.
Value* Renderer::lookupRef(const std::string& name) {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
        const auto f = it->find(name);
        if (f != it->end()) return &f->second;
    }
    return nullptr;
}

void Renderer::emit(std::string& out, std::string_view text) {
    // Checked before appending, so the buffer does not pass the limit. The limit applies to each
    // buffer by itself: set blocks and macros collect into their own strings.
    if (out.size() + text.size() > maxOutputBytes) renderError("the output grows beyond 16 MB");
    work(text.size());
    out.append(text);
}

Value Renderer::text(std::string s) {
    if (s.size() > maxOutputBytes) renderError("a text grows beyond 16 MB");
    work(s.size());
    return Value::of(std::move(s));
}

// The item count is checked first, then the footprint of each item is passed to work(), so a short
// list of large values costs more than one of small values.
Value Renderer::listOf(Array a) {
    if (a.size() > maxItems) renderError("a list grows beyond a million items");
    for (const Value& v : a) work(footprint(v));
    return Value::list(std::move(a));
}

Flow Renderer::renderBody(const Body& body, std::string& out) {
    // Shares the recursion_ counter with eval(), so nested bodies and nested expressions draw on
    // the same depth allowance.
    RecursionGuard guard(recursion_);
    for (const auto& n : body) {
        at_ = n->pos;
        const Flow f = render(*n, out);
        // Stops at the first break or continue; the remaining sibling nodes are skipped and the
        // caller decides what happens next.
        if (f != Flow::normal) return f;
    }
    return Flow::normal;
}

// One target takes the whole value, even a list. Several targets need a list of exactly that
// length: k, v with ["a", 1] gives k = "a" and v = 1, while a list of three fails before anything
// is stored.
void Renderer::assign(const std::vector<std::string>& targets, const Value& v) {
    if (targets.size() == 1) {
        scopes_.back()[targets[0]] = v;
        return;
    }
    if (v.type != Type::array || v.array->size() != targets.size())
        renderError("cannot unpack into " + std::to_string(targets.size()) + " names");
    for (std::size_t i = 0; i < targets.size(); ++i) scopes_.back()[targets[i]] = (*v.array)[i];
}

Flow Renderer::render(const Node& n, std::string& out) {
    switch (n.kind) {
        case Node::Kind::text:
            emit(out, n.text);
            break;
        case Node::Kind::output:
            emit(out, toText(eval(*n.expr)));
            break;
        case Node::Kind::ifChain:
            for (const auto& [cond, body] : n.branches) {
                // A branch without a condition is the else part. Conditions after the first match
                // are not evaluated, and the body's Flow is returned so that a break inside an if
                // reaches its loop.
                if (!cond || truthy(eval(*cond))) return renderBody(body, out);
            }
            break;
        case Node::Kind::forLoop:
            return renderFor(n, out);
        case Node::Kind::set: {
            // Evaluated before lookupRef(), because the expression may call a macro, which
            // rearranges scopes_ while a pointer into it would be held.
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
            // Each MacroNode is allocated separately, so the raw pointer kept in the Value stays
            // valid when macros_ grows. It points at the tree node itself, so the parsed body must
            // outlive any call of the macro.
            macros_.push_back(std::make_unique<MacroNode>(MacroNode{&n}));
            Value m;
            m.type = Type::macro;
            m.macro = macros_.back().get();
            scopes_.back()[n.text] = m;
            break;
        }
        case Node::Kind::breakLoop:
            return Flow::breakLoop;
        case Node::Kind::continueLoop:
            return Flow::continueLoop;
        case Node::Kind::scope:
            return renderBody(n.body, out);
    }
    return Flow::normal;
}

// Works on its own item list, so a body that changes the iterated variable does not alter the
// number of passes. Mappings yield their keys, strings their characters, and undefined or none
// count as empty.
Flow Renderer::renderFor(const Node& n, std::string& out) {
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
    // Filtering is a separate pass before the loop, so index, length and last count kept items
    // only: [1, 2, 3, 4] filtered to even numbers gives length 2. The temporary scope keeps the
    // targets from leaking, and "loop" in the condition still means an enclosing loop.
    if (n.filter) {
        Array kept;
        scopes_.emplace_back();
        for (const Value& item : items) {
            assign(n.targets, item);
            if (truthy(eval(*n.filter))) kept.push_back(item);
        }
        scopes_.pop_back();
        items = std::move(kept);
    }
    // Also taken when the filter rejects everything. No loop scope exists yet, so a break in the
    // else part is returned and acts on the enclosing loop.
    if (items.empty()) return renderBody(n.elseBody, out);
    if (scopes_.size() > static_cast<std::size_t>(maxDepth)) renderError("loops nest too deeply");
    scopes_.emplace_back();
    const long long length = static_cast<long long>(items.size());
    for (long long i = 0; i < length; ++i) {
        // iterations_ is not reset per loop, so nested loops add up: 10 outer passes with 10 inner
        // ones each count 110.
        if (++iterations_ > maxIterations) renderError("too many loop iterations");
        Object loop;
        // For three items the first pass has index 1, index0 0, revindex 3 and revindex0 2; the
        // last has 3, 2, 1 and 0. previtem and nextitem are default Values at the ends.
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
        // continue needs no case here: renderBody() has already left the body early, and the loop
        // simply moves on. Neither Flow leaves this loop.
        if (f == Flow::breakLoop) break;
    }
    scopes_.pop_back();
    return Flow::normal;
}

Value Renderer::eval(const Expr& e) {
    RecursionGuard guard(recursion_);
    switch (e.kind) {
        case Expr::Kind::literal:
            return e.literal;
        case Expr::Kind::name:
            return copied(lookup(e.name));
        case Expr::Kind::attribute:
            return copied(member(eval(*e.operands[0]), e.name));
        case Expr::Kind::index:
            return copied(subscript(eval(*e.operands[0]), eval(*e.operands[1])));
        case Expr::Kind::slice:
            return slice(e);
        case Expr::Kind::call:
            return call(e);
        case Expr::Kind::filter:
            return filter(e);
        case Expr::Kind::test: {
            const bool r = test(e);
            return Value::of(e.negated ? !r : r);
        }
        case Expr::Kind::unary: {
            const Value v = eval(*e.operands[0]);
            if (e.name == "not") return Value::of(!truthy(v));
            if (e.name == "-") {
                // The lowest integer has no positive counterpart, so a plain minus could overflow.
                if (v.type == Type::integer) return Value::of(checkedNegate(v.integer));
                if (v.type == Type::number) return Value::of(-v.number);
                renderError("cannot negate a " + typeName(v));
            }
            return v;
        }
        case Expr::Kind::binary:
            return binary(e);
        case Expr::Kind::ternary:
            if (truthy(eval(*e.operands[0]))) return eval(*e.operands[1]);
            // Only the chosen side is evaluated. The third operand slot must be present but may be
            // null, for a ternary without an else.
            return e.operands[2] ? eval(*e.operands[2]) : Value();
        case Expr::Kind::list: {
            Array a;
            for (const auto& o : e.operands) a.push_back(eval(*o));
            return listOf(std::move(a));
        }
        case Expr::Kind::dict: {
            Value d = Value::map();
            // Operands alternate key, value. Keys are turned into text here and in subscript(), so
            // a mapping written with the key 1 can be read back with 1.
            for (std::size_t i = 0; i + 1 < e.operands.size(); i += 2) {
                const Value k = eval(*e.operands[i]);
                Value item = eval(*e.operands[i + 1]);
                work(footprint(item));
                d.set(toText(k), std::move(item));
            }
            return d;
        }
    }
    return Value();
}

Value Renderer::member(const Value& target, const std::string& name) {
    if (target.type == Type::object) {
        if (const Value* v = target.find(name)) return *v;
    }
    return Value();
}

// Misses give a default Value instead of an error: an absent key, an index out of range or a
// non-numeric index into a list or string.
Value Renderer::subscript(const Value& target, const Value& key) {
    if (target.type == Type::object) {
        if (const Value* v = target.find(toText(key))) return *v;
        return Value();
    }
    if (target.type == Type::array || target.type == Type::string) {
        if (!key.isNumeric()) return Value();
        long long i = asInteger(key, "an index");
        if (target.type == Type::array) {
            const long long n = static_cast<long long>(target.array->size());
            // Negative indexes count from the end: with three items -1 becomes 2, while -4 becomes
            // -1 and is rejected by the next check.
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

Value Renderer::slice(const Expr& e) {
    const Value target = eval(*e.operands[0]);
    // Operands 1 to 3 are start, stop and step. The slots must exist, but a null slot, none or an
    // undefined value all mean the bound was left out.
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
        // A negative bound is shifted once by the length and then clamped, so far-off bounds
        // shorten the slice instead of failing: -3 in five items becomes 2, and -9 becomes 0 for a
        // forward slice.
        long long x = *v < 0 ? *v + n : *v;
        return std::clamp(x, lo, hi);
    };
    long long b, end;
    if (step > 0) {
        b = clamp(start, 0, 0, n);
        end = clamp(stop, n, 0, n);
    } else {
        // Going backwards, -1 means "before the first item". Five items with step -1 and no bounds
        // run from 4 down to 0. An explicit stop of -1 is shifted to 4 instead, so it differs from
        // an omitted one.
        b = clamp(start, n - 1, -1, n - 1);
        end = clamp(stop, -1, -1, n - 1);
    }
    Array a;
    std::string s;
    // Wide arithmetic: the index may step past the end by up to |step|.
    for (__int128 i = b; step > 0 ? i < end : i > end; i += step) {
        if (target.type == Type::array)
            a.push_back((*target.array)[static_cast<std::size_t>(i)]);
        else
            s += chars[static_cast<std::size_t>(i)];
    }
    return target.type == Type::array ? listOf(std::move(a)) : text(std::move(s));
}

Value Renderer::binary(const Expr& e) {
    const std::string& op = e.name;
    // and and or give back one of the operands, not a boolean, and evaluate the right side only
    // when needed: "" or "x" gives "x".
    if (op == "and") {
        Value l = eval(*e.operands[0]);
        return truthy(l) ? eval(*e.operands[1]) : l;
    }
    if (op == "or") {
        Value l = eval(*e.operands[0]);
        return truthy(l) ? l : eval(*e.operands[1]);
    }
    const Value l = eval(*e.operands[0]);
    const Value r = eval(*e.operands[1]);
    if (op == "==") return Value::of(equal(l, r));
    if (op == "!=") return Value::of(!equal(l, r));
    if (op == "<") return Value::of(compareValues(l, r) < 0);
    if (op == ">") return Value::of(compareValues(l, r) > 0);
    if (op == "<=") return Value::of(compareValues(l, r) <= 0);
    if (op == ">=") return Value::of(compareValues(l, r) >= 0);
    if (op == "in" || op == "not in") {
        bool found = false;
        // Lists are compared item by item, mappings by key text and strings by substring, where an
        // empty string is found in any string. Undefined or none on the right contains nothing, so
        // "not in" is true.
        if (r.type == Type::array) {
            work(r.array->size());
            for (const Value& v : *r.array) found = found || equal(v, l);
        } else if (r.type == Type::object) {
            found = r.find(toText(l)) != nullptr;
        } else if (r.type == Type::string) {
            if (l.type != Type::string) renderError("'in' needs a string on the left of a string");
            found = r.string.find(l.string) != std::string::npos;
        } else if (!r.isUndefined() && r.type != Type::none) {
            renderError("'in' needs a list, mapping or string, not a " + typeName(r));
        }
        return Value::of(op == "in" ? found : !found);
    }
    if (op == "~") return concatenate(toText(l), toText(r));
    if (op == "+") {
        if (l.type == Type::array && r.type == Type::array) {
            if (l.array->size() + r.array->size() > maxItems) renderError("a list grows beyond a million items");
            Array a = *l.array;
            a.insert(a.end(), r.array->begin(), r.array->end());
            return listOf(std::move(a));
        }
        // Text on either side turns + into concatenation, as in "a" + 1. Undefined and none are
        // refused here, whereas ~ above passes both operands to toText() without that check.
        if (l.type == Type::string || r.type == Type::string) {
            if (l.isUndefined() || r.isUndefined() || l.type == Type::none || r.type == Type::none)
                renderError("cannot add a " + typeName(l) + " and a " + typeName(r));
            return concatenate(toText(l), toText(r));
        }
    }
    if (!l.isNumeric() || !r.isNumeric()) {
        if (op == "*" && l.type == Type::string && r.type == Type::integer) {
            // Besides covering counts of zero or less, the empty-string case keeps the next line
            // from dividing by zero.
            if (r.integer <= 0 || l.string.empty()) return Value::of(std::string());
            // Dividing the limit avoids an overflowing product: with a limit of 10 bytes and a
            // 3-byte text, 10 / 3 allows 3 repeats. It must come before reserve().
            if (static_cast<unsigned long long>(r.integer) > maxOutputBytes / l.string.size())
                renderError("a text grows beyond 16 MB");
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
    // Division gives a floating-point result even for two integers, so 7 / 2 is 3.5.
    if (op == "/") {
        if (r.asDouble() == 0) renderError("division by zero");
        return Value::of(l.asDouble() / r.asDouble());
    }
    if (op == "//" || op == "%") {
        if (r.asDouble() == 0) renderError("division by zero");
        if (ints) {
            // Dividing the lowest integer by -1 overflows in C++, for the remainder as well, so
            // this divisor never reaches the machine division.
            if (r.integer == -1) return op == "//" ? Value::of(checkedNegate(l.integer)) : Value::of(0LL);
            long long q = l.integer / r.integer, m = l.integer % r.integer;
            // C++ rounds towards zero, but the result here rounds down and the remainder takes the
            // divisor's sign. For -7 and 2, q = -3 and m = -1 become -4 and 1.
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
        // A negative exponent leaves the integers, so 2 ** -1 goes through pow() and gives 0.5.
        if (ints && r.integer >= 0) return Value::of(checkedPower(l.integer, r.integer));
        return Value::of(std::pow(l.asDouble(), r.asDouble()));
    }
    renderError("unknown operator '" + op + "'");
}

// skip leaves out leading operands that are not arguments: call() and filter() pass 1 because
// operand 0 is the callee or the filtered value.
Args Renderer::arguments(const Expr& e, std::size_t skip) {
    Args a;
    for (std::size_t i = skip; i < e.operands.size(); ++i) a.positional.push_back(eval(*e.operands[i]));
    for (const auto& [k, v] : e.keywords) a.keywords.emplace_back(k, eval(*v));
    return a;
}

Value Renderer::call(const Expr& e) {
    const Expr& callee = *e.operands[0];
    if (callee.kind == Expr::Kind::attribute) {
        const Value target = eval(*callee.operands[0]);
        return method(target, callee.name, arguments(e, 1));
    }
    if (callee.kind == Expr::Kind::name) {
        // A variable takes precedence over a built-in function of the same name; global() is tried
        // only when the name is undefined. A defined value that is not a macro ends in the error
        // below.
        const Value fn = lookup(callee.name);
        if (fn.type == Type::macro) return callMacro(*fn.macro->node, arguments(e, 1));
        if (fn.isUndefined()) return global(callee.name, arguments(e, 1));
    }
    const Value fn = eval(callee);
    if (fn.type == Type::macro) return callMacro(*fn.macro->node, arguments(e, 1));
    renderError("a " + typeName(fn) + " is not callable");
}

Value Renderer::concatenate(const std::string& a, const std::string& b) {
    if (a.size() + b.size() > maxOutputBytes) renderError("a text grows beyond 16 MB");
    return text(a + b);
}

// Runs the body on a stack of globals plus arguments: [globals, loop A, loop B] becomes [globals,
// arguments] and is put back afterwards. The rendered text is returned as a string value instead
// of going to the caller's output.
Value Renderer::callMacro(const Node& macro, const Args& args) {
    if (++depth_ > maxDepth) renderError("macros call each other too deeply");
    Scope scope;
    for (std::size_t i = 0; i < macro.params.size(); ++i) {
        const auto& [name, def] = macro.params[i];
        if (const Value* v = args.get(i, name.c_str()))
            scope[name] = *v;
        else
            scope[name] = def ? eval(*def) : Value();
    }
    // Macros see the globals and their own arguments, not the caller's locals.
    // Moved aside, not copied: a loop calling a macro must not copy its locals each time.
    std::vector<Scope> saved(std::make_move_iterator(scopes_.begin() + 1), std::make_move_iterator(scopes_.end()));
    scopes_.resize(1);
    scopes_.push_back(std::move(scope));
    auto restore = [&] {
        // Cutting back to the globals also removes loop scopes left behind when an error escapes
        // from the body. It must run on both ways out, or the caller would lose its local
        // variables.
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

// Gives the plain result; eval() applies the negation of "is not".
bool Renderer::test(const Expr& e) {
    const Value v = eval(*e.operands[0]);
    std::vector<Value> extra;
    for (std::size_t i = 1; i < e.operands.size(); ++i) extra.push_back(eval(*e.operands[i]));
    return applyTest(e.name, v, extra);
}

Value Renderer::filter(const Expr& e) {
    // The input is evaluated before the arguments. In a chain it is itself a filter expression, so
    // the inner filter runs first.
    const Value v = eval(*e.operands[0]);
    const Args args = arguments(e, 1);
    return applyFilter(e.name, v, args);
}

}  // namespace murvel::Jinja

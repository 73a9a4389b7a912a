/*
 * Does the integer arithmetic, conversions, text changes and ordering that templates ask for,
 * turning results that do not fit and types that do not match into render errors. Arithmetic goes
 * through the compiler's overflow builtins and ends in outOfRange on failure, which throws and
 * never returns. The case and strip helpers work byte by byte, while characters splits by UTF-8
 * sequence. Nothing is kept between calls.
 */
#include "Tokenizers/Jinja/Support.hpp"

#include "Tokenizers/Detail/Utf8.hpp"

#include <cctype>
#include <cmath>

namespace murvel::Jinja {

void outOfRange() {
    renderError("an integer result is out of range");
}

long long checkedAdd(long long a, long long b) {
    long long r;
    // The builtin returns true when the exact sum does not fit. Since outOfRange never returns, a
    // wrapped r cannot reach the caller.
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
// Subtracting from zero catches the one value without a positive counterpart, the smallest long
// long.
long long checkedNegate(long long a) {
    return checkedSub(0, a);
}

// Squares and multiplies, so the steps grow with the bits of the exponent. For 3 to the 5th:
// result 3, base 9, then base 81, then result 243.
long long checkedPower(long long base, long long exponent) {
    if (base == 0 || base == 1) return exponent == 0 ? 1 : base;
    if (base == -1) return exponent % 2 == 0 ? 1 : -1;
    long long result = 1;
    while (exponent > 0) {
        if (exponent & 1) result = checkedMul(result, base);
        exponent >>= 1;
        // Squares only while bits remain. For 2 to the 32nd the last step has base 2^32, and one
        // more squaring would report an overflow although the result fits.
        if (exponent > 0) base = checkedMul(base, base);
    }
    return result;
}

// A float as an integer, refusing what does not fit (the cast would be undefined).
long long integralPart(double d) {
    // The upper bound is 2^63, one more than the largest long long, so it is excluded; -2^63
    // itself fits and passes. NaN and infinities fail isfinite. The cast then drops the fraction:
    // 2.9 gives 2, -2.9 gives -2.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) outOfRange();
    return static_cast<long long>(d);
}

enum class Flow { normal, breakLoop, continueLoop };

std::string typeName(const Value& v) {
    switch (v.type) {
        case Type::undefined:
            return "undefined";
        case Type::none:
            return "none";
        case Type::boolean:
            return "boolean";
        case Type::integer:
            return "integer";
        case Type::number:
            return "float";
        case Type::string:
            return "string";
        case Type::array:
            return "list";
        case Type::object:
            return "mapping";
        case Type::macro:
            return "macro";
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
        // A length of 0 means no sequence was recognised here; taking a single byte keeps the loop
        // moving and loses no input.
        if (n == 0) n = 1;
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string strip(const std::string& s, const std::string* chars, bool left, bool right) {
    // With chars given, it is a set and not a prefix: "ab" strips "baXab" down to "X". A null
    // chars means blanks.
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
    // The cast to unsigned char matters: toupper is undefined for negative values, which bytes
    // above 127 have where char is signed.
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
            // Digits continue a word and other non-letters end it: "3rd place" becomes "3rd
            // Place", and "it's" becomes "It'S".
            start = !std::isalnum(u);
        }
    }
    return s;
}

// Negative, zero or positive for less, equal or greater. Integers and floats mix, but a boolean is
// not numeric here, so comparing true with 1 is an error.
int compareValues(const Value& a, const Value& b) {
    if (a.isNumeric() && b.isNumeric()) return a.asDouble() < b.asDouble() ? -1 : (a.asDouble() > b.asDouble() ? 1 : 0);
    if (a.type == Type::string && b.type == Type::string)
        return a.string < b.string ? -1 : (a.string > b.string ? 1 : 0);
    if (a.type == Type::boolean && b.type == Type::boolean) return int(a.boolean) - int(b.boolean);
    renderError("cannot compare a " + typeName(a) + " with a " + typeName(b));
}

}  // namespace murvel::Jinja

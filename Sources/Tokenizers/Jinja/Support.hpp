#pragma once

// Checked integer arithmetic, conversions and the text helpers that the
// renderer and the built-ins share.
#include "Tokenizers/Jinja/Syntax.hpp"

#include <string>
#include <vector>

namespace murvel::Jinja {

using Type = Value::Type;

// Each throws ChatTemplateError (render) instead of overflowing.
[[noreturn]] void outOfRange();
long long checkedAdd(long long a, long long b);
long long checkedSub(long long a, long long b);
long long checkedMul(long long a, long long b);
long long checkedNegate(long long a);
long long checkedPower(long long base, long long exponent);
// A float as an integer, refusing what does not fit (the cast would be undefined).
long long integralPart(double d);
long long asInteger(const Value& v, const char* what);

std::string typeName(const Value& v);
// Scalars of a UTF-8 string, for indexing and slicing by character.
std::vector<std::string> characters(const std::string& s);
bool isBlank(char c);
std::string strip(const std::string& s, const std::string* chars, bool left, bool right);
std::string upper(std::string s);
std::string lower(std::string s);
std::string title(std::string s);
int compareValues(const Value& a, const Value& b);

}  // namespace murvel::Jinja

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel::Eval {

// The whole process argument list, read three ways. Flags are whole, separate
// arguments; a value is the next argument unless that begins with "--".
class Arguments {
public:
    explicit Arguments(std::vector<std::string> list) : list_(std::move(list)) {}

    bool has(std::string_view flag) const;
    // Only the first occurrence counts, even when it has no usable value.
    std::optional<std::string> value(std::string_view flag) const;
    // Every occurrence that has a usable value, in order.
    std::vector<std::string> values(std::string_view flag) const;

    // The arguments after each "--compare" up to the next flag: both
    // `--compare A:s --compare B:s` and `--compare A:s B:s`.
    std::vector<std::string> compareSpecs() const;

    // Why the list cannot be run, as one line: an argument no mode reads, a
    // flag without its value, a split that is none. Nothing when it can.
    std::optional<std::string> refusal() const;

    const std::vector<std::string>& list() const { return list_; }

private:
    std::vector<std::string> list_;
};

// An optional sign, then decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> parseInteger(std::string_view text);
// A decimal number that is finite.
std::optional<double> parseFiniteNumber(std::string_view text);

}  // namespace murvel::Eval

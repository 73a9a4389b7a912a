/*
 * Looks up flags in the stored argument list, checks the list as a whole and parses numbers. The
 * lookups scan the list afresh on each call and share one rule: an argument that begins with "--"
 * is never taken as a value. refusal() walks the list once, consuming values along with their
 * flags, so whatever is left over is unknown. The number parsers return nothing for text they
 * cannot use up completely and leave the error message to their callers.
 */
#include "MurvelApp/Eval/EvalArguments.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace murvel::Eval {

namespace {
// A single dash does not make a flag, so `--iterations -5` passes -5 on as a value and countFlag
// refuses it.
bool isFlag(const std::string& argument) {
    return argument.starts_with("--");
}
}  // namespace

bool Arguments::has(std::string_view flag) const {
    for (const auto& argument : list_) {
        if (argument == flag) return true;
    }
    return false;
}

std::optional<std::string> Arguments::value(std::string_view flag) const {
    for (std::size_t i = 0; i < list_.size(); ++i) {
        if (list_[i] != flag) continue;
        if (i + 1 >= list_.size() || isFlag(list_[i + 1])) return std::nullopt;
        return list_[i + 1];
    }
    return std::nullopt;
}

std::vector<std::string> Arguments::values(std::string_view flag) const {
    std::vector<std::string> found;
    // Written as i + 1 < size because size() - 1 would wrap around on an empty list.
    for (std::size_t i = 0; i + 1 < list_.size(); ++i) {
        if (list_[i] == flag && !isFlag(list_[i + 1])) found.push_back(list_[i + 1]);
    }
    return found;
}

std::vector<std::string> Arguments::compareSpecs() const {
    std::vector<std::string> found;
    for (std::size_t i = 0; i < list_.size(); ++i) {
        if (list_[i] != "--compare") continue;
        for (std::size_t j = i + 1; j < list_.size() && !isFlag(list_[j]); ++j) found.push_back(list_[j]);
    }
    return found;
}

namespace {

// A flag that is in neither table nor handled by name in refusal() stops the program before
// dispatch. The array sizes must follow the entries: too small does not compile, and too large
// leaves an empty name that would match an empty argument.
constexpr std::array<std::string_view, 10> switches{
    "--eval",      "--selftest",       "--cancel-stress", "--typing-latency", "--dry-run",
    "--json",      "--verbose",        "--allow-test-split", "--triage",      "--compare"};
constexpr std::array<std::string_view, 19> valueFlags{
    "--competitive", "--snapshot", "--audit",  "--blind-review", "--sensitivity",      "--corpus", "--split",
    "--iterations",  "--cases",    "--keystrokes", "--max-warm-p95-ms", "--boundary", "--rescore",
    "--contamination", "--strategy", "--replay", "--record",     "--gate",             "--floors"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, const std::string& argument) {
    return std::find(names.begin(), names.end(), argument) != names.end();
}

}  // namespace

std::optional<std::string> Arguments::refusal() const {
    std::vector<std::string> unknown;
    std::optional<std::string> problem;
    // The program name comes first.
    for (std::size_t i = 1; i < list_.size(); ++i) {
        const std::string& argument = list_[i];
        const bool hasValue = i + 1 < list_.size() && !isFlag(list_[i + 1]);
        if (argument == "--compare") {
            while (i + 1 < list_.size() && !isFlag(list_[i + 1])) ++i;
        } else if (argument == "--triage") {
            if (hasValue) ++i;  // the run file, or none when --replay names it
        } else if (among(switches, argument)) {
        } else if (among(valueFlags, argument)) {
            if (!hasValue) {
                // Only the first problem is kept, while unknown arguments are all collected.
                if (!problem) problem = argument + " needs a value";
                continue;
            }
            // Stepping over the value keeps it from being judged as an argument; in `--cases 5 6`
            // the 6 is reported as unknown.
            const std::string& value = list_[++i];
            // As the usage says; every split is the run without the flag (labelled "all").
            if (argument == "--split" && value != "dev" && value != "test" && !problem) {
                problem = "--split takes dev or test; without it the run takes every split";
            }
        } else {
            unknown.push_back(argument);
        }
    }
    // Unknown arguments outrank other problems: `--gate --jsn` reports --jsn, not the missing
    // value.
    if (!unknown.empty()) {
        std::string line = unknown.size() == 1 ? "unrecognized option:" : "unrecognized options:";
        for (const std::string& argument : unknown) line += " " + argument;
        return line;
    }
    return problem;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    // from_chars takes a leading minus but no plus, so the plus is removed here. Without the
    // second test "+-5" would then read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both conditions are needed: "12x" parses without an error but stops early, while
    // 9223372036854775808 is used up and reported as out of range.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parseFiniteNumber(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also accepts "inf" and "nan", hence the test for a finite value. Exponents work:
    // "1e3" gives 1000.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace murvel::Eval

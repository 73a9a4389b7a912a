#include "MurvelApp/Eval/EvalArguments.hpp"

#include <charconv>
#include <cmath>

namespace murvel::Eval {

namespace {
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
    for (std::size_t i = 0; i + 1 < list_.size(); ++i) {
        if (list_[i] == flag && !isFlag(list_[i + 1])) found.push_back(list_[i + 1]);
    }
    return found;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parseFiniteNumber(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace murvel::Eval

#pragma once

// The class of a caret position, shared by the gates, the corpus slicer and
// the per-caret-type reports.

#include <array>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murvel {

enum class CaretType {
    shortPrefix,    // at most 10 characters once surrounding whitespace is stripped
    afterNewline,   // at the start of a line, possibly after spaces and tabs
    afterSentence,  // after a sentence end and a space
    midWord,        // right after a word character
    wordStart,      // anywhere else
};

namespace CaretTypes {

inline constexpr std::array<CaretType, 5> allCases = {CaretType::shortPrefix, CaretType::afterNewline,
                                                      CaretType::afterSentence, CaretType::midWord,
                                                      CaretType::wordStart};

// The case name, which is also the JSON form.
std::string_view rawValue(CaretType type);
std::optional<CaretType> fromRawValue(std::string_view raw);

// The class of a caret standing at the end of `prefix`.
CaretType classify(std::string_view prefix);
// The class of a caret standing after the first `offset` characters of a
// character list (each entry one user-perceived character); offset <= size.
CaretType classify(std::span<const std::string_view> chars, std::size_t offset);
CaretType classify(std::span<const std::string> chars, std::size_t offset);

// The same classes for every caret of one character list, in time linear in its length: one call
// per offset walks back over the white space before it, so a document holding a long run of white
// space cost the run's square.
class Classifier {
public:
    // The list must outlive the classifier.
    explicit Classifier(std::span<const std::string_view> chars);
    CaretType operator()(std::size_t offset) const;

private:
    std::span<const std::string_view> chars_;
    std::size_t firstContent_ = 0;
    std::vector<std::size_t> contentEnd_;     // per offset: the end of the last non-white character before it
    std::vector<std::size_t> blankRunStart_;  // per offset: where the spaces and tabs right before it start
};

}  // namespace CaretTypes

void to_json(nlohmann::json& json, CaretType type);
// Throws nlohmann::json::exception for a name that is no case.
void from_json(const nlohmann::json& json, CaretType& type);

}  // namespace murvel

/*
 * Keeps the caps and labels of each suggestion length in one table, from which the accessors, the
 * parser and the JSON functions read. cleanPolicy() turns a row into settings for the output
 * cleaner, so an edited cap reaches it without further changes.
 */
#include "MurvelCore/CompletionLength.hpp"

#include <nlohmann/json.hpp>

namespace murvel {

namespace {

struct Row {
    std::string_view raw;
    std::string_view menuTitle;
    std::int64_t maxChars;
    std::int64_t confidentMaxChars;
    std::int64_t maxTokens;
};

// Rows stand in enum order, as the enum value is the index. A new length needs a row here and an
// entry in allCompletionLengths, or parsing will not find it. The confident cap is twice the plain
// one in each row.
constexpr std::array<Row, 5> kRows = {{
    {"short", "Short (~ 1 \u2013 2 words)", 8, 16, 16},
    {"medium", "Medium (~ 2 \u2013 4 words)", 12, 24, 20},
    {"long", "Long (~ 4 \u2013 7 words)", 28, 56, 32},
    {"veryLong", "Very Long (~ 7 \u2013 10 words)", 48, 96, 48},
    {"ultraLong", "Ultra Long (~ 10 \u2013 15 words)", 80, 160, 72},
}};

const Row& row(CompletionLength length) {
    return kRows[static_cast<std::size_t>(length)];
}

}  // namespace

std::string_view rawValue(CompletionLength length) {
    return row(length).raw;
}

std::optional<CompletionLength> completionLengthFromRawValue(std::string_view raw) {
    for (const CompletionLength length : allCompletionLengths) {
        if (row(length).raw == raw) return length;
    }
    return std::nullopt;
}

std::string_view menuTitle(CompletionLength length) {
    return row(length).menuTitle;
}
std::int64_t maxChars(CompletionLength length) {
    return row(length).maxChars;
}
std::int64_t confidentMaxChars(CompletionLength length) {
    return row(length).confidentMaxChars;
}
std::int64_t maxTokens(CompletionLength length) {
    return row(length).maxTokens;
}

CompletionPrompt::CleanPolicy cleanPolicy(CompletionLength length) {
    CompletionPrompt::CleanPolicy policy;
    policy.stripPrefixEcho = false;
    policy.stripWrappingQuotes = false;
    // The names cross over here: for medium, policy.maxChars becomes 24 and cautiousMaxChars
    // becomes 12.
    policy.maxChars = confidentMaxChars(length);
    policy.stripLeadingNewlines = true;
    policy.boundaryCut = true;
    policy.cautiousMaxChars = maxChars(length);
    policy.confidentLeadingMargin = completionLengthConfidentLeadingMargin;
    return policy;
}

void to_json(nlohmann::json& json, CompletionLength length) {
    json = std::string(rawValue(length));
}

void from_json(const nlohmann::json& json, CompletionLength& length) {
    const auto parsed = completionLengthFromRawValue(json.get<std::string>());
    // Thrown before the assignment, so length keeps its old value.
    if (!parsed) throw nlohmann::json::other_error::create(501, "unknown completion length", &json);
    length = *parsed;
}

}  // namespace murvel

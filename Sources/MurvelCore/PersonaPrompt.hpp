#pragma once

// The user's persona prompt and per-application instructions in one
// canonical form, so that stored, compared and prompted texts agree; and a
// first draft from the account's name and preferred languages.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel::PersonaPrompt {

inline constexpr std::string_view writingGuidance =
    "Write in a friendly, professional and empathetic voice. Keep your sentences short, concise and readable.";
inline constexpr std::int64_t maxBudgetTokens = 192;
inline constexpr std::int64_t appMaxBudgetTokens = 96;

// LF line endings, trimmed, at most one empty line between paragraphs.
std::string normalized(std::string_view text);
// Keys trimmed and non-empty, values normalised and non-empty.
std::map<std::string, std::string> normalizedAppPrompts(const std::map<std::string, std::string>& prompts);
// The normalised instructions for one application, or the empty string.
std::string appPrompt(const std::optional<std::string>& bundleID, const std::map<std::string, std::string>& prompts);

// The draft: "My name is …." and "I usually write in …." when known, then
// the writing guidance. `locale` names the languages (e.g. "en", "de_DE").
std::string suggestedDraft(const std::optional<std::string>& accountName,
                           const std::vector<std::string>& preferredLanguageIdentifiers, std::string_view locale);
// The same for the logged-in user: the account's full name from the password
// database and the languages of LANGUAGE, LC_ALL, LC_MESSAGES and LANG.
std::string suggestedDraftForThisMac(std::string_view locale);
// The same, naming the languages in the process's current locale.
std::string suggestedDraftForThisMac();

// The steps, usable on their own.
std::optional<std::string> languageCode(std::string_view identifier);
std::vector<std::string> languageNames(const std::vector<std::string>& identifiers, int limit, std::string_view locale);
std::string joinAnd(const std::vector<std::string>& names);
// The user's full name (GECOS up to its first comma), when the account has one.
std::optional<std::string> accountFullName();
// Preferred language identifiers from the locale environment, most preferred first.
std::vector<std::string> preferredLanguageIdentifiers();

}  // namespace murvel::PersonaPrompt

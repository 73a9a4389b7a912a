/*
 * Cleans persona texts, finds the one for an application and drafts a first text from the account
 * name and language settings. normalized is the base that the per-application functions build on.
 * For a draft, suggestedDraftForThisMac gathers the name from the user database and the languages
 * from environment variables, and passes them to suggestedDraft. That function turns the languages
 * into readable names through languageNames and joinAnd.
 */
#include "MurvelCore/PersonaPrompt.hpp"

#include <pwd.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "MurvelCore/AppIds.hpp"
#include "MurvelCore/CompletionPromptText.hpp"

namespace murvel::PersonaPrompt {
namespace {

constexpr int draftLanguageLimit = 3;

std::string trimmedCopy(std::string_view text) {
    return std::string(PromptText::trimWhitespace(text));
}

}  // namespace

std::string normalized(std::string_view text) {
    std::string unified;
    unified.reserve(text.size());
    // Both "\r\n" and a lone "\r" become one line feed, so "a\r\nb\rc" turns into "a\nb\nc". This
    // has to precede the counting of line feeds below, which knows no other line ending.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            unified += text[i];
        } else {
            unified += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        }
    }
    std::string_view trimmed = PromptText::trimWhitespace(unified);
    // Any run of three or more line feeds becomes exactly two.
    std::string out;
    out.reserve(trimmed.size());
    std::size_t run = 0;
    for (char c : trimmed) {
        // Any other character resets the count, even a space, so blank lines that contain spaces
        // are not collapsed.
        run = c == '\n' ? run + 1 : 0;
        if (run <= 2) out += c;
    }
    return out;
}

// Drops entries whose identifier or text is blank. If two keys trim to the same identifier, the
// later one in map order wins: " a" sorts before "a", so the text of "a" stays.
std::map<std::string, std::string> normalizedAppPrompts(const std::map<std::string, std::string>& prompts) {
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : prompts) {
        std::string id = trimmedCopy(key);
        if (id.empty()) continue;
        std::string text = normalized(value);
        if (text.empty()) continue;
        out[id] = std::move(text);
    }
    return out;
}

std::string appPrompt(const std::optional<std::string>& bundleID, const std::map<std::string, std::string>& prompts) {
    if (!bundleID) return {};
    std::string id = trimmedCopy(*bundleID);
    if (id.empty()) return {};
    auto found = AppIds::find(prompts, id);
    // Normalised on the way out as well, because the map passed in may hold raw text.
    return found == prompts.end() ? std::string() : normalized(found->second);
}

std::optional<std::string> languageCode(std::string_view identifier) {
    std::string id(identifier);
    // ICU reads both locale identifiers ("en_GB") and language tags ("en-GB")
    // here; the language tag reading catches forms like "zh-Hant-TW".
    icu::Locale locale(id.c_str());
    // Only the language part is kept, so "en_GB" gives "en". An empty language counts as a failed
    // reading and leads to the second attempt.
    if (!locale.isBogus() && locale.getLanguage()[0] != '\0') return std::string(locale.getLanguage());
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale tagged = icu::Locale::forLanguageTag(id, status);
    if (U_SUCCESS(status) && !tagged.isBogus() && tagged.getLanguage()[0] != '\0')
        return std::string(tagged.getLanguage());
    return std::nullopt;
}

std::vector<std::string> languageNames(const std::vector<std::string>& identifiers, int limit,
                                       std::string_view locale) {
    std::vector<std::string> names;
    if (limit < 1) return names;
    icu::Locale displayLocale(std::string(locale).c_str());
    std::set<std::string> seen;
    for (const std::string& raw : identifiers) {
        // The limit counts accepted names, not identifiers tried, so unreadable or repeated
        // entries do not use up places.
        if (static_cast<int>(names.size()) >= limit) break;
        std::string id = trimmedCopy(raw);
        if (id.empty()) continue;
        auto code = languageCode(id);
        if (!code) continue;
        std::string lowerCode = PromptText::toLower(*code);
        // "en_US" and "en_GB" both reduce to "en", so English is named once, at its first
        // position.
        if (!seen.insert(lowerCode).second) continue;
        icu::UnicodeString display;
        icu::Locale(code->c_str()).getDisplayLanguage(displayLocale, display);
        std::string name;
        display.toUTF8String(name);
        name = trimmedCopy(name);
        // ICU gives back the code itself when it has no name for a language. Such a result is not
        // fit for a sentence and is skipped.
        if (name.empty() || PromptText::toLower(name) == lowerCode) continue;
        names.push_back(std::move(name));
    }
    return names;
}

std::string joinAnd(const std::vector<std::string>& names) {
    if (names.empty()) return {};
    if (names.size() == 1) return names[0];
    if (names.size() == 2) return names[0] + " and " + names[1];
    std::string out;
    // Three names come out as "A, B, and C".
    for (std::size_t i = 0; i + 1 < names.size(); ++i) out += names[i] + ", ";
    return out + "and " + names.back();
}

std::string suggestedDraft(const std::optional<std::string>& accountName,
                           const std::vector<std::string>& preferredLanguageIdentifiers, std::string_view locale) {
    std::vector<std::string> sentences;
    std::string name = accountName ? trimmedCopy(*accountName) : std::string();
    if (!name.empty()) sentences.push_back("My name is " + name + ".");
    std::vector<std::string> languages = languageNames(preferredLanguageIdentifiers, draftLanguageLimit, locale);
    if (!languages.empty()) sentences.push_back("I usually write in " + joinAnd(languages) + ".");
    std::string draft;
    for (const std::string& sentence : sentences) {
        if (!draft.empty()) draft += ' ';
        draft += sentence;
    }
    // The line break separates the introduction from the guidance. With neither a name nor a
    // language, the draft is the guidance alone.
    if (!draft.empty()) draft += '\n';
    draft += writingGuidance;
    return draft;
}

std::optional<std::string> accountFullName() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no figure, hence the fixed fallback size. The strings in
    // `entry` point into this buffer, so the name is copied before the function returns.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // A return of 0 with a null result means that the user has no entry.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result || !result->pw_gecos)
        return std::nullopt;
    std::string_view gecos = result->pw_gecos;
    // The field holds comma-separated parts with the full name first. Without a comma, find gives
    // npos and the whole text is taken.
    std::string name = trimmedCopy(gecos.substr(0, gecos.find(',')));
    if (name.empty()) return std::nullopt;
    return name;
}

std::vector<std::string> preferredLanguageIdentifiers() {
    std::vector<std::string> out;
    auto add = [&](std::string_view value) {
        // POSIX locale names carry a codeset and a modifier: "de_DE.UTF-8@euro".
        value = value.substr(0, value.find_first_of(".@"));
        // "C" and "POSIX" name no language. Empty pieces, as in "de::en", are dropped here too.
        if (value.empty() || value == "C" || value == "POSIX") return;
        out.emplace_back(value);
    };
    if (const char* language = std::getenv("LANGUAGE")) {
        std::string_view list = language;
        // LANGUAGE is a list in order of preference: "de:en" adds "de", then "en".
        while (!list.empty()) {
            std::size_t colon = list.find(':');
            add(list.substr(0, colon));
            if (colon == std::string_view::npos) break;
            list.remove_prefix(colon + 1);
        }
    }
    // Each variable that is set adds its value, so repeats are possible; languageNames removes
    // them later.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = std::getenv(variable)) add(value);
    return out;
}

std::string suggestedDraftForThisMac(std::string_view locale) {
    return suggestedDraft(accountFullName(), preferredLanguageIdentifiers(), locale);
}

std::string suggestedDraftForThisMac() {
    return suggestedDraftForThisMac(icu::Locale::getDefault().getName());
}

}  // namespace murvel::PersonaPrompt

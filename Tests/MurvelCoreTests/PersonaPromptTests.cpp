/*
 * Pins down how persona text is cleaned, looked up and drafted. Raw text goes through normalized,
 * the per-application map is built from cleaned keys and values, and lookups clean the identifier
 * in the same way, so both sides meet on one spelling. The draft tests pass name and languages in
 * directly, while the last test reads them from the process environment and therefore has to
 * restore it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "MurvelCore/PersonaPrompt.hpp"

namespace murvel::PersonaPrompt {
namespace {

TEST(PersonaPromptTests, NormalisesLineEndingsAndBlankLines) {
    // Both CR LF and a lone CR become LF, the ends are trimmed, and a run of line breaks shrinks
    // to two: the five after "three" leave one empty line.
    EXPECT_EQ(normalized("\r\n  one\r\ntwo\rthree\n\n\n\n\nfour  \n\n"), "one\ntwo\nthree\n\nfour");
    EXPECT_EQ(normalized(" \n\t \r\n "), "");
    EXPECT_EQ(normalized("a\n \n \nb"), "a\n \n \nb");  // lines of blanks are not touched
}

TEST(PersonaPromptTests, AppPromptsAreKeyedByTrimmedIdentifiers) {
    // Of three entries one survives: a blank key has no application to belong to, and a value that
    // normalises to nothing counts as no prompt.
    std::map<std::string, std::string> prompts = {
        {"  com.example.mail ", " Be brief.\r\n"}, {"   ", "orphan"}, {"org.empty", " \n "}};
    auto normalizedMap = normalizedAppPrompts(prompts);
    EXPECT_EQ(normalizedMap, (std::map<std::string, std::string>{{"com.example.mail", "Be brief."}}));
    EXPECT_EQ(appPrompt(std::nullopt, normalizedMap), "");
    EXPECT_EQ(appPrompt("  ", normalizedMap), "");
    EXPECT_EQ(appPrompt("com.example.other", normalizedMap), "");
    EXPECT_EQ(appPrompt(" com.example.mail\n", normalizedMap), "Be brief.");
    EXPECT_EQ(appPrompt("COM.example.mail", normalizedMap), "Be brief.");  // letter case aside, as every id
}

TEST(PersonaPromptTests, DraftNamesTheUserAndUpToThreeLanguages) {
    EXPECT_EQ(suggestedDraft(std::nullopt, {}, "en"), writingGuidance);
    EXPECT_EQ(suggestedDraft("  ", {"zz", "   "}, "en"), writingGuidance);
    // Regional variants merge before the limit applies: en-US and en_GB give one "English",
    // leaving room for French.
    EXPECT_EQ(suggestedDraft(" Ada Lovelace ", {"en-US", "en_GB", "fr"}, "en"),
              "My name is Ada Lovelace. I usually write in English and French.\n" + std::string(writingGuidance));
    // An unknown code takes no slot. "xx" is skipped, German, French and Spanish fill the three
    // places, and Italian is dropped.
    EXPECT_EQ(suggestedDraft(std::nullopt, {"de", "xx", "fr-CA", "es", "it"}, "en"),
              "I usually write in German, French, and Spanish.\n" + std::string(writingGuidance));
    // The third argument sets the language of the language names only; the sentence around them
    // stays English.
    EXPECT_EQ(suggestedDraft(std::nullopt, {"fr"}, "de"),
              "I usually write in Franz\u00F6sisch.\n" + std::string(writingGuidance));
}

TEST(PersonaPromptTests, JoinsWithASerialComma) {
    EXPECT_EQ(joinAnd({}), "");
    EXPECT_EQ(joinAnd({"A"}), "A");
    EXPECT_EQ(joinAnd({"A", "B"}), "A and B");
    EXPECT_EQ(joinAnd({"A", "B", "C"}), "A, B, and C");
}

// Restores the locale variables a test changes, so that later tests in the
// same process see the environment they started with.
class LocaleEnvironment {
public:
    LocaleEnvironment() {
        for (const char* name : names)
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
    }
    // Clearing all four names first matters: a variable that was unset at the start has no saved
    // entry and would otherwise keep the test's value.
    ~LocaleEnvironment() {
        for (const char* name : names) unsetenv(name);
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    }

private:
    static constexpr const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(PersonaPromptTests, PreferredLanguagesComeFromTheLocaleEnvironment) {
    // Must be constructed before the first setenv, or it would save the test's own values.
    LocaleEnvironment restore;
    setenv("LANGUAGE", "de_DE:fr", 1);
    setenv("LC_ALL", "C", 1);
    setenv("LC_MESSAGES", "", 1);
    setenv("LANG", "es_ES.UTF-8", 1);
    // LANGUAGE is split at the colon and comes first; "C" and the empty value add nothing, and
    // LANG loses its ".UTF-8" suffix.
    EXPECT_EQ(preferredLanguageIdentifiers(), (std::vector<std::string>{"de_DE", "fr", "es_ES"}));
    EXPECT_TRUE(suggestedDraftForThisMac("en").ends_with("I usually write in German, French, and Spanish.\n" +
                                                         std::string(writingGuidance)));
}

}  // namespace
}  // namespace murvel::PersonaPrompt

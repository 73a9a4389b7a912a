#pragma once

// The applications whose preedit becomes part of what they edit. A browser
// puts it into the page (the field's value holds it, and input and
// composition events carry it to the page's scripts; Gecko commits it on a
// click), and an office suite lays it out as the document's own text (its
// colour, counted in the word count). Their ghost is never a preedit.

#include <optional>
#include <string>
#include <string_view>

namespace murvel::InputMethod {

enum class AppFamily {
    other,
    gecko,     // Firefox, Thunderbird
    chromium,  // Chromium, Chrome and the browsers built on it
    office,    // LibreOffice
};

// From the program name GTK's IBus modules append to the client name
// ("firefox-esr", "chromium", "soffice.bin").
AppFamily appFamilyFromProgram(std::string_view program);
// From the accessibility tree: the toolkit the application names ("Gecko",
// "Chromium", "VCL"), else its name ("Firefox", "soffice").
AppFamily appFamilyFromTree(const std::optional<std::string>& toolkit, const std::optional<std::string>& appName);

inline bool preeditJoinsText(AppFamily family) {
    return family != AppFamily::other;
}

}  // namespace murvel::InputMethod

/*
 * Sorts applications into families by comparing lower-case names with fixed ones. A toolkit name
 * has to match exactly, while a program name needs to match only at its start; the tree's route
 * falls back to the program table when the toolkit doesn't decide.
 */
#include "InputMethod/AppFamily.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace murvel::InputMethod {

namespace {

std::string lowered(std::string_view s) {
    std::string out(s);
    // The byte goes in as unsigned char because tolower is undefined for negative values.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

struct Known {
    std::string_view prefix;
    AppFamily family;
};

// Program names start with these, whatever the packaging appends ("-esr",
// "-bin", ".bin", "-stable", "-browser").
constexpr std::array<Known, 14> knownPrograms{{
    {"firefox", AppFamily::gecko},
    {"thunderbird", AppFamily::gecko},
    {"librewolf", AppFamily::gecko},
    {"icecat", AppFamily::gecko},
    {"seamonkey", AppFamily::gecko},
    {"chromium", AppFamily::chromium},
    {"chrome", AppFamily::chromium},
    {"google-chrome", AppFamily::chromium},
    {"brave", AppFamily::chromium},
    {"vivaldi", AppFamily::chromium},
    {"microsoft-edge", AppFamily::chromium},
    {"opera", AppFamily::chromium},
    {"soffice", AppFamily::office},
    {"libreoffice", AppFamily::office},
}};

}  // namespace

AppFamily appFamilyFromProgram(std::string_view program) {
    const std::string name = lowered(program);
    for (const Known& k : knownPrograms) {
        // "soffice.bin" matches by its start, but "my-firefox" does not.
        if (name.starts_with(k.prefix)) return k.family;
    }
    return AppFamily::other;
}

AppFamily appFamilyFromTree(const std::optional<std::string>& toolkit, const std::optional<std::string>& appName) {
    if (toolkit) {
        const std::string t = lowered(*toolkit);
        if (t == "gecko") return AppFamily::gecko;
        if (t == "chromium" || t == "chrome") return AppFamily::chromium;
        if (t == "vcl") return AppFamily::office;
    }
    // An unlisted toolkit doesn't end the search: "GTK" with the name "Firefox" still gives gecko.
    if (appName) return appFamilyFromProgram(*appName);
    return AppFamily::other;
}

}  // namespace murvel::InputMethod

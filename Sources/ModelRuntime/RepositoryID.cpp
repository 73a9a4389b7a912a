/*
 * Checks repository ids and relative paths by their slash-separated segments, and percent-encodes
 * text for URLs. Ids accept a short list of ASCII characters, whereas paths refuse only certain
 * segments and characters. Neither check alters its input: text is accepted as it stands or
 * refused.
 */
#include "ModelRuntime/RepositoryID.hpp"

namespace murvel {

namespace {

bool isIDCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

bool isValidSegment(std::string_view segment) {
    // Both dot names consist of allowed characters, so the loop alone would accept them as folder
    // names.
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
        if (!isIDCharacter(c)) return false;
    }
    return true;
}

bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string escape(std::string_view text, bool keepSlash) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Bytes are read as unsigned so that the shift gives an index from 0 to 15; the two bytes C3
    // A9 become %C3%A9.
    for (unsigned char c : text) {
        if (isUnreserved(c) || (keepSlash && c == '/')) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace

std::optional<RepositoryID> RepositoryID::parse(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto nameSpace = text.substr(0, slash);
    // Any further slash stays in the name and fails the character check, so "a/b/c" is refused.
    auto name = text.substr(slash + 1);
    if (!isValidSegment(nameSpace) || !isValidSegment(name)) return std::nullopt;
    return RepositoryID{std::string(nameSpace), std::string(name)};
}

namespace URLEscaping {

std::string component(std::string_view text) {
    return escape(text, false);
}
std::string path(std::string_view text) {
    return escape(text, true);
}

}  // namespace URLEscaping

bool isSafeRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    // The bound includes the length so that a trailing slash yields an empty last segment: "a/" is
    // refused, while "a" ends after one pass.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto segment = path.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        for (char c : segment) {
            if (c == '\\' || c == '\0') return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace murvel

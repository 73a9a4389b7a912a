#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace murvel {

// A model repository id as it reaches folder names and URLs: exactly `namespace/name`, each a
// non-empty run of ASCII letters, digits, '-', '_' and '.', neither "." nor "..".
struct RepositoryID {
    std::string nameSpace;
    std::string name;

    static std::optional<RepositoryID> parse(std::string_view text);
    std::string text() const { return nameSpace + "/" + name; }
    // The hub cache's folder name: "models--<namespace>--<name>".
    std::string cacheFolderName() const { return "models--" + nameSpace + "--" + name; }

    bool operator==(const RepositoryID&) const = default;
};

namespace URLEscaping {

// Percent-encodes every byte outside the unreserved set (letters, digits, "-._~").
std::string component(std::string_view text);
// As `component`, but keeps '/' between path segments.
std::string path(std::string_view text);

}  // namespace URLEscaping

// Whether a relative path named by the hub is safe to create below a cache folder: non-empty
// segments, none "." or "..", no leading '/', no backslash or NUL.
bool isSafeRelativePath(std::string_view path);

}  // namespace murvel

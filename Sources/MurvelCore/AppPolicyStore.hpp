#pragma once

// Resolves the policy of an application, named by its bundle identifier:
// the user's switches first, then a built-in table of applications whose
// text comes from the typed keys, and of sensitive applications (password
// managers) that stay off unless the user switches them on.

#include "MurvelCore/AppPolicy.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>

namespace murvel {

class AppPolicyStore {
public:
    explicit AppPolicyStore(std::map<std::string, AppPolicy> overrides = {}, bool defaultEnabled = true);

    // Identifiers compare exactly: letter case matters, nothing is trimmed.
    AppPolicy policy(const std::optional<std::string>& bundleID) const;

    static const std::set<std::string>& sensitiveApps();

    bool defaultEnabled() const { return defaultEnabled_; }
    const std::map<std::string, AppPolicy>& overrides() const { return overrides_; }
    void setOverride(const std::string& bundleID, const AppPolicy& policy) { overrides_[bundleID] = policy; }
    const std::map<std::string, AppPolicy>& curated() const { return curated_; }

    friend bool operator==(const AppPolicyStore&, const AppPolicyStore&) = default;

private:
    bool defaultEnabled_;
    std::map<std::string, AppPolicy> overrides_;
    std::map<std::string, AppPolicy> curated_;
};

// Published bundle identifiers of the applications the built-in table names.
namespace BundleIdentifiers {
inline constexpr const char* slack = "com.tinyspeck.slackmacgap";
inline constexpr const char* discord = "com.hnc.Discord";
inline constexpr const char* visualStudioCode = "com.microsoft.VSCode";
}  // namespace BundleIdentifiers

}  // namespace murvel

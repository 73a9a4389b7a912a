#pragma once

// Resolves the policy of an application, named by its desktop-file id (the
// freedesktop application id, "org.gnome.gedit"): the user's switches first,
// then a built-in table of applications whose text comes from the typed
// keys, and of sensitive applications (password managers) that stay off
// unless the user switches them on.

#include "MurvelCore/AppIds.hpp"
#include "MurvelCore/AppPolicy.hpp"

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace murvel {

// One application of the built-in tables under every desktop id its
// distribution, Flatpak and Snap editions install.
struct BuiltInApplication {
    std::string_view name;
    std::span<const std::string_view> ids;
};

class AppPolicyStore {
public:
    explicit AppPolicyStore(std::map<std::string, AppPolicy> overrides = {}, bool defaultEnabled = true);

    // Identifiers compare as AppIds::same does: letter case aside, nothing
    // trimmed. Of two overrides for one application, the one spelled as asked wins.
    AppPolicy policy(const std::optional<std::string>& bundleID) const;

    // Every desktop id of the sensitive applications.
    static const std::set<std::string, AppIds::Less>& sensitiveApps();
    // The keystroke-buffer applications (Slack, Discord, Visual Studio Code),
    // then the sensitive ones (the desktop's password and key managers, then
    // the password managers).
    static std::span<const BuiltInApplication> keystrokeBufferApplications();
    static std::span<const BuiltInApplication> sensitiveApplications();

    bool defaultEnabled() const { return defaultEnabled_; }
    const std::map<std::string, AppPolicy>& overrides() const { return overrides_; }
    void setOverride(const std::string& bundleID, const AppPolicy& policy) { overrides_[bundleID] = policy; }
    const std::map<std::string, AppPolicy, AppIds::Less>& curated() const { return curated_; }

    friend bool operator==(const AppPolicyStore&, const AppPolicyStore&) = default;

private:
    bool defaultEnabled_;
    std::map<std::string, AppPolicy> overrides_;
    std::map<std::string, AppPolicy, AppIds::Less> curated_;
};

// The desktop id each built-in application is best known by (its Flathub id).
namespace BundleIdentifiers {
inline constexpr const char* slack = "com.slack.Slack";
inline constexpr const char* discord = "com.discordapp.Discord";
inline constexpr const char* visualStudioCode = "com.visualstudio.code";
inline constexpr const char* keePassXC = "org.keepassxc.KeePassXC";
}  // namespace BundleIdentifiers

}  // namespace murvel

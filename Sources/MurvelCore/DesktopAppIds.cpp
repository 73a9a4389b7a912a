#include "MurvelCore/DesktopAppIds.hpp"

#include "MurvelCore/AppPolicyStore.hpp"

#include <utility>

namespace murvel::DesktopAppIds {

namespace {

// Desktop ids of the distribution packages, Flathub and the vendors' own
// packages, for every application of the built-in policy tables.
constexpr std::pair<std::string_view, std::string_view> kTable[] = {
    {"slack", BundleIdentifiers::slack},
    {"com.slack.Slack", BundleIdentifiers::slack},
    {"discord", BundleIdentifiers::discord},
    {"com.discordapp.Discord", BundleIdentifiers::discord},
    {"code", BundleIdentifiers::visualStudioCode},
    {"code-url-handler", BundleIdentifiers::visualStudioCode},
    {"com.visualstudio.code", BundleIdentifiers::visualStudioCode},
    // The desktop's password and key manager stands where the keychain application does.
    {"org.gnome.seahorse.Application", "com.apple.keychainaccess"},
    {"seahorse", "com.apple.keychainaccess"},
    {"org.kde.kwalletmanager5", "com.apple.keychainaccess"},
    {"1password", "com.1password.1password"},
    {"com.onepassword.OnePassword", "com.1password.1password"},
    {"bitwarden", "com.bitwarden.desktop"},
    {"com.bitwarden.desktop", "com.bitwarden.desktop"},
    {"dashlane", "com.dashlane.Dashlane"},
    {"org.keepassxc.KeePassXC", "org.keepassxc.keepassxc"},
    {"keepassxc", "org.keepassxc.keepassxc"},
    {"lastpass", "com.lastpass.LastPass"},
    {"enpass", "in.sinew.Enpass-Desktop"},
    {"nordpass", "com.nordsec.nordpass"},
    {"com.nordpass.NordPass", "com.nordsec.nordpass"},
    {"proton-pass", "me.proton.pass.electron"},
    {"me.proton.Pass", "me.proton.pass.electron"},
};

}  // namespace

std::string policyIdentifier(std::string_view desktopID) {
    constexpr std::string_view suffix = ".desktop";
    if (desktopID.size() > suffix.size() && desktopID.ends_with(suffix)) desktopID.remove_suffix(suffix.size());
    for (const auto& [desktop, published] : kTable) {
        if (desktop == desktopID) return std::string(published);
    }
    return std::string(desktopID);
}

}  // namespace murvel::DesktopAppIds

#include "MurvelCore/AppPolicyStore.hpp"

namespace murvel {

AppPolicyStore::AppPolicyStore(std::map<std::string, AppPolicy> overrides, bool defaultEnabled)
    : defaultEnabled_(defaultEnabled), overrides_(std::move(overrides)) {
    using Capture = AppPolicy::CaptureStrategy;
    using Insertion = AppPolicy::InsertionStrategy;
    // Their editors show the Accessibility interface little or no text.
    for (const char* id : {BundleIdentifiers::slack, BundleIdentifiers::discord, BundleIdentifiers::visualStudioCode}) {
        curated_[id] = AppPolicy{true, Capture::keystrokeBuffer, Insertion::auto_};
    }
    for (const std::string& id : sensitiveApps()) {
        curated_[id] = AppPolicy{false, Capture::auto_, Insertion::auto_};
    }
}

const std::set<std::string>& AppPolicyStore::sensitiveApps() {
    static const std::set<std::string> apps = {
        "com.apple.keychainaccess",       // Keychain Access
        "com.1password.1password",        // 1Password
        "com.agilebits.onepassword7",     // 1Password 7
        "com.agilebits.onepassword-osx",  // 1Password, older edition
        "com.bitwarden.desktop",          // Bitwarden
        "com.dashlane.Dashlane",          // Dashlane
        "org.keepassxc.keepassxc",        // KeePassXC
        "com.lastpass.LastPass",          // LastPass
        "in.sinew.Enpass-Desktop",        // Enpass
        "com.nordsec.nordpass",           // NordPass
        "me.proton.pass.electron",        // Proton Pass
    };
    return apps;
}

AppPolicy AppPolicyStore::policy(const std::optional<std::string>& bundleID) const {
    const AppPolicy automatic{defaultEnabled_, AppPolicy::CaptureStrategy::auto_, AppPolicy::InsertionStrategy::auto_};
    if (!bundleID) return automatic;
    if (const auto found = overrides_.find(*bundleID); found != overrides_.end()) return found->second;
    if (const auto found = curated_.find(*bundleID); found != curated_.end()) {
        const bool sensitive = sensitiveApps().contains(*bundleID);
        return AppPolicy{sensitive ? false : defaultEnabled_, found->second.capture, found->second.insertion};
    }
    return automatic;
}

}  // namespace murvel

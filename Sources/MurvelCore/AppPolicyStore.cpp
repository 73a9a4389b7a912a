/*
 * Turns the built-in id tables into one case-insensitive map when a store is constructed, and
 * answers a lookup from the overrides first, then from that map, then from the default switch. A
 * curated entry supplies the two strategies, but its enabled flag is not what a lookup returns:
 * policy() works that out again from the sensitive set and the store's default. The sensitive set
 * is built once and shared by all stores.
 */
#include "MurvelCore/AppPolicyStore.hpp"

#include <array>

namespace murvel {

namespace {

// Distribution packages name their entry after the program, Flathub by
// reverse DNS, Snap "<snap>_<app>".
constexpr std::array<std::string_view, 3> kSlack = {"com.slack.Slack", "slack", "slack_slack"};
constexpr std::array<std::string_view, 3> kDiscord = {"com.discordapp.Discord", "discord", "discord_discord"};
constexpr std::array<std::string_view, 4> kCode = {"com.visualstudio.code", "code", "code-url-handler", "code_code"};

constexpr std::array<std::string_view, 2> kSeahorse = {"org.gnome.seahorse.Application", "seahorse"};
constexpr std::array<std::string_view, 4> kKWallet = {"org.kde.kwalletmanager5", "org.kde.kwalletmanager",
                                                      "kwalletmanager5", "kwalletmanager"};
constexpr std::array<std::string_view, 3> kOnePassword = {"1password", "com.onepassword.OnePassword",
                                                          "1password_1password"};
constexpr std::array<std::string_view, 3> kBitwarden = {"com.bitwarden.desktop", "bitwarden", "bitwarden_bitwarden"};
constexpr std::array<std::string_view, 2> kDashlane = {"dashlane", "dashlane_dashlane"};
constexpr std::array<std::string_view, 3> kKeePassXC = {"org.keepassxc.KeePassXC", "keepassxc", "keepassxc_keepassxc"};
constexpr std::array<std::string_view, 2> kLastPass = {"lastpass", "lastpass_lastpass"};
constexpr std::array<std::string_view, 3> kEnpass = {"enpass", "io.enpass.Enpass", "enpass_enpass"};
constexpr std::array<std::string_view, 3> kNordPass = {"nordpass", "com.nordpass.NordPass", "nordpass_nordpass"};
constexpr std::array<std::string_view, 3> kProtonPass = {"proton-pass", "me.proton.Pass", "proton-pass_proton-pass"};

// Each entry holds a span over one of the id arrays above. Those have static storage, so the spans
// given out by the accessors stay valid for the whole run.
constexpr std::array<BuiltInApplication, 3> kKeystrokeBuffer = {{
    {"Slack", kSlack},
    {"Discord", kDiscord},
    {"Visual Studio Code", kCode},
}};

constexpr std::array<BuiltInApplication, 10> kSensitive = {{
    {"Passwords and Keys", kSeahorse},
    {"KWalletManager", kKWallet},
    {"1Password", kOnePassword},
    {"Bitwarden", kBitwarden},
    {"Dashlane", kDashlane},
    {"KeePassXC", kKeePassXC},
    {"LastPass", kLastPass},
    {"Enpass", kEnpass},
    {"NordPass", kNordPass},
    {"Proton Pass", kProtonPass},
}};

}  // namespace

std::span<const BuiltInApplication> AppPolicyStore::keystrokeBufferApplications() {
    return kKeystrokeBuffer;
}

std::span<const BuiltInApplication> AppPolicyStore::sensitiveApplications() {
    return kSensitive;
}

AppPolicyStore::AppPolicyStore(std::map<std::string, AppPolicy> overrides, bool defaultEnabled)
    : defaultEnabled_(defaultEnabled), overrides_(std::move(overrides)) {
    using Capture = AppPolicy::CaptureStrategy;
    using Insertion = AppPolicy::InsertionStrategy;
    // Their editors show the accessibility tree little or no text.
    for (const BuiltInApplication& app : kKeystrokeBuffer) {
        // policy() replaces the true with defaultEnabled_: in a store whose default is off, Slack
        // resolves to off but keeps keystrokeBuffer.
        for (std::string_view id : app.ids) curated_[std::string(id)] = AppPolicy{true, Capture::keystrokeBuffer, Insertion::auto_};
    }
    // Written second, so an id listed in both tables would end up with the sensitive entry.
    for (const std::string& id : sensitiveApps()) {
        curated_[id] = AppPolicy{false, Capture::auto_, Insertion::auto_};
    }
}

const std::set<std::string, AppIds::Less>& AppPolicyStore::sensitiveApps() {
    static const std::set<std::string, AppIds::Less> apps = [] {
        std::set<std::string, AppIds::Less> ids;
        for (const BuiltInApplication& app : kSensitive) {
            for (std::string_view id : app.ids) ids.emplace(id);
        }
        return ids;
    }();
    return apps;
}

AppPolicy AppPolicyStore::policy(const std::optional<std::string>& bundleID) const {
    const AppPolicy automatic{defaultEnabled_, AppPolicy::CaptureStrategy::auto_, AppPolicy::InsertionStrategy::auto_};
    // Without an id there is nothing to look up, so only the default switch decides.
    if (!bundleID) return automatic;
    // overrides_ is ordered by exact bytes, hence the helper, which scans for another letter case
    // when the exact spelling is absent. The override is returned whole, so one with enabled set
    // to true switches on even a password manager.
    if (const auto found = AppIds::find(overrides_, *bundleID); found != overrides_.end()) return found->second;
    if (const auto found = curated_.find(*bundleID); found != curated_.end()) {
        // Looked up without regard to case, as in curated_: "LastPass" finds "lastpass" and stays
        // off even when defaultEnabled_ is true.
        const bool sensitive = sensitiveApps().contains(*bundleID);
        return AppPolicy{sensitive ? false : defaultEnabled_, found->second.capture, found->second.insertion};
    }
    return automatic;
}

}  // namespace murvel

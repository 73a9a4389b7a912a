#include "MurvelCore/DesktopAppIds.hpp"

#include "MurvelCore/AppPolicyStore.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

TEST(DesktopAppIds, MapsBuiltInApplicationsAndPassesOthers) {
    EXPECT_EQ(DesktopAppIds::policyIdentifier("org.keepassxc.KeePassXC"), "org.keepassxc.keepassxc");
    EXPECT_EQ(DesktopAppIds::policyIdentifier("org.keepassxc.KeePassXC.desktop"), "org.keepassxc.keepassxc");
    EXPECT_EQ(DesktopAppIds::policyIdentifier("code"), BundleIdentifiers::visualStudioCode);
    EXPECT_EQ(DesktopAppIds::policyIdentifier("org.gnome.TextEditor"), "org.gnome.TextEditor");
    EXPECT_EQ(DesktopAppIds::policyIdentifier(".desktop"), ".desktop");
    // Every password manager the table names is off by default under its published id.
    const AppPolicyStore store;
    for (const char* id : {"seahorse", "1password", "bitwarden", "keepassxc", "proton-pass", "enpass"}) {
        EXPECT_FALSE(store.policy(DesktopAppIds::policyIdentifier(id)).enabled) << id;
    }
}

}  // namespace
}  // namespace murvel

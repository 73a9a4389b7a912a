/*
 * Checks how a Wayland session is recognised and where its socket lies, with the environment's
 * values passed in as arguments, so no test depends on the real session.
 */
#include "MurvelBase/DesktopSession.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

TEST(DesktopSession, WaylandFromTheSessionTypeElseANamedCompositor) {
    struct Case {
        const char* sessionType;
        const char* waylandDisplay;
        bool wayland;
    };
    // A session type of "wayland" or "x11" settles the answer alone. With another value, such as
    // "tty", or none, the display name decides.
    const Case cases[] = {
        {"wayland", nullptr, true},      {"wayland", "", true},   {"wayland", "wayland-0", true},
        {"x11", "wayland-0", false},     {"x11", nullptr, false}, {nullptr, "wayland-0", true},
        {"", "wayland-0", true},         {"tty", "wayland-0", true},
        {nullptr, "", false},  // an empty name names no compositor
        {nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DesktopSession::isWayland(c.sessionType, c.waylandDisplay), c.wayland)
            << (c.sessionType ? c.sessionType : "(unset)") << " / " << (c.waylandDisplay ? c.waylandDisplay : "(unset)");
    }
}

TEST(DesktopSession, SocketBelowTheRuntimeFolderUnlessAbsolute) {
    EXPECT_EQ(DesktopSession::waylandSocket("wayland-0", "/run/user/1000"), "/run/user/1000/wayland-0");
    EXPECT_EQ(DesktopSession::waylandSocket("/tmp/w/sock", nullptr), "/tmp/w/sock");
    // A relative name needs a runtime folder, and without one there is no path to give.
    EXPECT_EQ(DesktopSession::waylandSocket("wayland-0", ""), std::nullopt);
    EXPECT_EQ(DesktopSession::waylandSocket("", "/run/user/1000"), std::nullopt);
    EXPECT_EQ(DesktopSession::waylandSocket(nullptr, "/run/user/1000"), std::nullopt);
}

}  // namespace
}  // namespace murvel

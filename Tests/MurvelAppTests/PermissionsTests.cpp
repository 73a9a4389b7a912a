/*
 * Checks how the state of the desktop session decides whether the pipeline may start, and how the
 * doctor report words that state. Each test starts from a fake session with everything granted and
 * switches off what it needs, so a changed result can be traced to that switch. The gate tests
 * read the answers and count the queries made; the report tests compare the text, whole or in
 * part, with the same answers written out.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "MurvelApp/Permissions/Permissions.hpp"
#include "Support/FakeDesktopAccess.hpp"

namespace murvel {
namespace {

TEST(PermissionsTest, GateFollowsTheSessionServices) {
    struct Case {
        const char* name;
        FakeDesktopAccess access;
        bool accessibility;
        bool input;
    };
    // Takes a fully granted session, lets the caller's lambda change it, and returns it by value,
    // so each table row differs from the first by its own change alone.
    auto with = [](auto change) {
        FakeDesktopAccess a = FakeDesktopAccess::allGranted();
        change(a);
        return a;
    };
    // The two input rows that look alike differ in result: an engine that is not registered yet
    // passes, since starting the pipeline registers it, but one that is registered and not active
    // means another source is chosen, and fails.
    const Case cases[] = {
        {"all granted", FakeDesktopAccess::allGranted(), true, true},
        {"no accessibility bus", with([](auto& a) { a.a11yBus = false; }), false, true},
        {"accessibility off", with([](auto& a) { a.a11yEnabled = false; }), false, true},
        {"no ibus-daemon", with([](auto& a) { a.daemon = false; }), true, false},
        {"engine not registered yet", with([](auto& a) { a.registered = a.active = false; }), true, true},
        {"another input source chosen", with([](auto& a) { a.active = false; }), true, false},
    };
    for (auto c : cases) {
        EXPECT_EQ(Permissions::hasAccessibility(c.access), c.accessibility) << c.name;
        EXPECT_EQ(Permissions::hasInputMonitoring(c.access), c.input) << c.name;
        EXPECT_EQ(Permissions::isReady(c.access), c.accessibility && c.input) << c.name;
    }
}

// The gate stops at the first failure. With the accessibility bus off, neither the enabled flag
// nor the daemon is queried, so both counters stay at 0; querying everything first and combining
// the answers later would fail here.
TEST(PermissionsTest, InputChecksAreNotAskedWithoutAccessibility) {
    FakeDesktopAccess access = FakeDesktopAccess::allGranted();
    access.a11yBus = false;
    EXPECT_FALSE(Permissions::isReady(access));
    EXPECT_EQ(access.enabledQueries, 0);
    EXPECT_EQ(access.daemonQueries, 0);
}

TEST(PermissionsTest, RequestingAccessibilityTurnsTheBusOnOnlyWhenOff) {
    FakeDesktopAccess access = FakeDesktopAccess::allGranted();
    Permissions::requestAccessibility(access);
    // Already on: nothing is requested.
    EXPECT_EQ(access.enableRequests, 0);
    access.a11yEnabled = false;
    Permissions::requestAccessibility(access);
    // Off, with the bus present: one request is made, and it turns the setting on.
    EXPECT_EQ(access.enableRequests, 1);
    EXPECT_TRUE(access.a11yEnabled);
    access.a11yBus = false;
    access.a11yEnabled = false;
    Permissions::requestAccessibility(access);
    // Without the bus there is nothing to turn on, so the count stays at 1 although the setting is
    // off again.
    EXPECT_EQ(access.enableRequests, 1);
}

// The two leading newlines end the report's last line and leave a blank one. The note has no
// newline at its end, so neither has the report.
const char* const kNote =
    "\n\n"
    "  NOTE: these answers describe the desktop session this process runs in: its D-Bus\n"
    "  session bus and display. Run from a terminal, that is the terminal's session, which\n"
    "  outside the desktop (ssh, another seat) can print false while Murvel is fine, and the\n"
    "  engine lines are true only while a Murvel agent runs. To check the real app, open its\n"
    "  tray menu; the top line reports the same state from inside it.";

// Compares the whole report, so the order of the lines, their spacing and the lack of extra lines
// are fixed here; the other report tests look for fragments.
TEST(PermissionsTest, ReportWithEverythingGranted) {
    FakeDesktopAccess access = FakeDesktopAccess::allGranted();
    const std::string expected =
        std::string() +
        "Murvel permissions doctor\n"
        "  app id    : app.murvel.Murvel\n"
        "  path      : /usr/bin/murvel\n"
        "  Accessibility     atspiBus=true  IsEnabled=true  => hasAccessibility=true\n"
        "  IBus engine       ibusDaemon=true  engineRegistered=true  engineActive=true  => hasInputMonitoring=true\n"
        "  X11 capture       x11Capture=true  (optional \u2014 on-screen OCR context)\n"
        "  Clipboard         readable=true  (optional \u2014 clipboard context; never prints contents)\n"
        "  isReady   : true   (pipeline starts only when true)\n"
        "  Updates           DISABLED \u2014 no self-updater in a source build; git pull and scripts/run update it" +
        kNote;
    EXPECT_EQ(Permissions::doctorReport(access), expected);
}

TEST(PermissionsTest, ReportFromATerminalWithoutAnAgent) {
    // Before any agent runs the engine is unknown to the daemon: the gate still
    // passes, since starting the pipeline registers it.
    FakeDesktopAccess access = FakeDesktopAccess::allGranted();
    access.registered = access.active = false;
    access.a11yEnabled = false;
    // Without a display both the X11 capture and the clipboard lines turn false. They are
    // optional: isReady is false below because of the accessibility setting alone.
    access.display = false;
    const std::string report = Permissions::doctorReport(access);
    EXPECT_NE(
        report.find("\n  Accessibility     atspiBus=true  IsEnabled=false  => hasAccessibility=false\n"
                    "  IBus engine       ibusDaemon=true  engineRegistered=false  engineActive=false"
                    "  => hasInputMonitoring=true\n"
                    "  X11 capture       x11Capture=false  (optional \u2014 on-screen OCR context)\n"
                    "  Clipboard         readable=false  (optional \u2014 clipboard context; never prints contents)\n"
                    "  isReady   : false   (pipeline starts only when true)\n"),
        std::string::npos)
        << report;
    // The note must be the very end of the report, with nothing after it.
    EXPECT_EQ(report.substr(report.size() - std::string(kNote).size()), kNote);
}

TEST(PermissionsTest, ReportOnWaylandSaysWhatItCannotDo) {
    FakeDesktopAccess access = FakeDesktopAccess::allGranted();
    // The display is still granted here, yet x11Capture must read false: under Wayland the capture
    // line gives the reason, and a further line about focus follows it.
    access.wayland = true;
    const std::string report = Permissions::doctorReport(access);
    EXPECT_NE(report.find("\n  X11 capture       wayland=true  x11Capture=false  (optional \u2014 on-screen OCR "
                          "context: Wayland lets no application read other windows, so there is none; ghosts show "
                          "in the field as preedit, through GNOME Shell's input method in a window on Xwayland where it "
                          "runs, Qt fields and browsers get none; the accessory button only there, on Xwayland)\n  "
                          "Wayland focus     a "
                          "field that had the focus before the agent started gets suggestions from the next focus "
                          "change (click another window and back)\n"),
              std::string::npos)
        << report;
    // The gate does not depend on it.
    EXPECT_TRUE(Permissions::isReady(access));
    EXPECT_FALSE(Permissions::hasScreenRecording(access));
}

TEST(PermissionsTest, ReportWithoutTheDaemonShowsNoEngine) {
    FakeDesktopAccess access = FakeDesktopAccess::allGranted();
    // Just the daemon is switched off, but the report must show the engine as neither registered
    // nor active too, because without a daemon there is nothing to hold that state.
    access.daemon = false;
    const std::string report = Permissions::doctorReport(access);
    EXPECT_NE(report.find("  IBus engine       ibusDaemon=false  engineRegistered=false  engineActive=false"
                          "  => hasInputMonitoring=false\n"),
              std::string::npos)
        << report;
}

// Each copy is told how it is updated, and which program the desktop's component starts.
TEST(PermissionsTest, ReportIsTrueToTheCopyThatRuns) {
    struct Case {
        InstalledCopy::Kind copy;
        std::optional<std::string> component;
        const char* updates;
        // Null means that the report must have no component line at all, as when no component is
        // installed.
        const char* componentLine;
    } cases[] = {
        {InstalledCopy::Kind::sourceBuild, std::nullopt,
         "  Updates           DISABLED \u2014 no self-updater in a source build; git pull and scripts/run update it",
         nullptr},
        {InstalledCopy::Kind::installed, "/usr/bin/murvel",
         "  Updates           DISABLED \u2014 no self-updater in an installed copy; build the new version and cmake "
         "--install it again",
         "\n  IBus component    starts /usr/bin/murvel  (this program)\n"},
        {InstalledCopy::Kind::packaged, "/home/me/murvel/build/bin/murvel",
         "  Updates           DISABLED \u2014 no self-updater in the Debian package; install the newer murvel package",
         "\n  IBus component    starts /home/me/murvel/build/bin/murvel  (not this program: "
         "scripts/install-ibus-component names this one)\n"},
    };
    // The fake's own path is /usr/bin/murvel, so the installed row's component matches the running
    // program and the packaged row's, which points into a build folder, does not.
    for (const Case& c : cases) {
        FakeDesktopAccess access = FakeDesktopAccess::allGranted();
        access.copy = c.copy;
        access.component = c.component;
        const std::string report = Permissions::doctorReport(access);
        // Joining the newline, the update line and the note into one search text proves that the
        // update line starts a line and that nothing stands between it and the note, such as a
        // misplaced component line.
        EXPECT_NE(report.find(std::string("\n") + c.updates + kNote), std::string::npos) << report;
        if (c.componentLine) {
            EXPECT_NE(report.find(c.componentLine), std::string::npos) << report;
        } else {
            EXPECT_EQ(report.find("IBus component"), std::string::npos) << report;
        }
        // Advice to pull the sources makes sense for a source build alone, so the other kinds must
        // not contain it anywhere.
        if (c.copy != InstalledCopy::Kind::sourceBuild) {
            EXPECT_EQ(report.find("git pull"), std::string::npos) << report;
        }
    }
}

}  // namespace
}  // namespace murvel

#include "InputMethod/FocusedClient.hpp"
#include "InputMethod/ImeFieldReader.hpp"
#include "InputMethod/ImeGhostRenderer.hpp"
#include "InputMethodTests/Support/FakeAccessibleTree.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace murvel::InputMethod {
namespace {

std::optional<ClientKind> kindOf(const ClientProfile* row) {
    return row ? std::optional<ClientKind>(row->kind) : std::nullopt;
}

// Each client as the focus, the tree and the identity name it, and what the
// rest of the input method asks of it.
TEST(FocusedClient, EachClientMergedWithItsApplication) {
    struct Case {
        const char* client;
        const char* toolkit;    // the tree's snapshot; null: none came
        const char* desktopId;  // the identity's; null: none came
        std::optional<ClientKind> application;
        bool joins, fromTree, treeLosesKeys, caretEachKey, shellCaretFollows, asked;
    } cases[] = {
        {"gtk3-im:firefox-esr", "GTK", nullptr, ClientKind::gecko, true, true, true, true, false, false},
        {"gtk3-im:thunderbird", nullptr, nullptr, ClientKind::gecko, true, true, true, true, false, false},
        // An Electron program: only its tree says it is Chromium (and asked
        // for its text from the focus on, it stays asked).
        {"gtk3-im:code", "Chromium", nullptr, ClientKind::chromium, true, true, false, false, false, true},
        {"gtk3-im:soffice.bin", nullptr, nullptr, ClientKind::office, true, false, false, false, true, true},
        // Behind GNOME Shell: Writer named by its identity; an editor whose
        // identity has no row of its own is the shell's client; nobody named yet.
        {"gnome-shell", nullptr, "libreoffice-writer", ClientKind::office, true, false, false, false, true, true},
        {"gnome-shell", nullptr, "org.gnome.TextEditor", ClientKind::shell, false, false, false, false, true, true},
        {"gnome-shell", "Gecko", nullptr, ClientKind::gecko, true, true, true, true, false, true},
        {"gnome-shell", "GTK", nullptr, ClientKind::shell, false, false, false, false, true, true},
        {"gnome-shell", nullptr, nullptr, std::nullopt, true, false, false, false, false, true},
        {"QIBusInputContext", "Qt", nullptr, ClientKind::qt, false, false, false, false, true, true},
        {"gtk4-im:gnome-text-editor", "GTK", nullptr, ClientKind::gtk4, false, false, false, false, true, true},
        {"fake", nullptr, nullptr, std::nullopt, true, false, false, false, false, false},
    };
    std::uint64_t generation = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client + std::string(" ") + (c.toolkit ? c.toolkit : "-") + " " +
                     (c.desktopId ? c.desktopId : "-"));
        FocusedClient focused;
        focused.focus(++generation, c.client);
        if (c.toolkit) focused.treeNamed(generation, std::string(c.toolkit), std::nullopt);
        if (c.desktopId) focused.identityNamed(generation, std::string(c.desktopId));
        EXPECT_EQ(kindOf(focused.application()), c.application);
        EXPECT_EQ(focused.preeditMayJoinText(), c.joins);
        EXPECT_EQ(focused.textFromTree(), c.fromTree);
        EXPECT_EQ(focused.treeReadsLoseFastKeys(), c.treeLosesKeys);
        EXPECT_EQ(focused.reportsCaretEachKey(), c.caretEachKey);
        EXPECT_EQ(focused.shellCaretFollowsText(), c.shellCaretFollows);
        EXPECT_EQ(focused.asksForText(), c.asked);
    }
}

// The program in the client's name outranks what comes later; the tree
// outranks the identity, whichever comes first; a tree that names no
// application's toolkit may still name it by its application's name.
TEST(FocusedClient, WhoseWordHolds) {
    FocusedClient focused;
    focused.focus(1, "gtk3-im:firefox-esr");
    focused.treeNamed(1, std::string("VCL"), std::nullopt);
    focused.identityNamed(1, std::string("libreoffice-writer"));
    EXPECT_EQ(kindOf(focused.application()), ClientKind::gecko);

    focused.focus(2, "gnome-shell");
    focused.identityNamed(2, std::string("libreoffice-writer"));
    EXPECT_EQ(kindOf(focused.application()), ClientKind::office);
    focused.treeNamed(2, std::string("GTK"), std::string("Thunderbird"));
    EXPECT_EQ(kindOf(focused.application()), ClientKind::gecko);
    focused.identityNamed(2, std::string("libreoffice-writer"));
    EXPECT_EQ(kindOf(focused.application()), ClientKind::gecko);
    // An identity that names no entry leaves what was known.
    focused.focus(3, "gnome-shell");
    focused.identityNamed(3, std::nullopt);
    EXPECT_EQ(focused.application(), nullptr);
}

// Each focus starts from its own client name, and an answer asked for an
// older focus (the tree or the identity of the field left) changes nothing.
TEST(FocusedClient, ANewFocusResolvesAfreshAndOldAnswersAreIgnored) {
    FocusedClient focused;
    focused.focus(1, "gnome-shell");
    focused.treeNamed(1, std::string("Gecko"), std::nullopt);
    ASSERT_EQ(kindOf(focused.application()), ClientKind::gecko);
    focused.focus(2, "gnome-shell");
    EXPECT_EQ(focused.application(), nullptr) << "the browser focused before";
    focused.treeNamed(1, std::string("Gecko"), std::nullopt);
    focused.identityNamed(1, std::string("firefox-esr"));
    EXPECT_EQ(focused.application(), nullptr);
    focused.treeNamed(2, std::string("GTK"), std::nullopt);
    EXPECT_EQ(kindOf(focused.application()), ClientKind::shell);

    focused.focus(3, "gtk3-im:firefox-esr");
    focused.focus(4, "gtk3-im:mousepad");
    EXPECT_EQ(kindOf(focused.application()), ClientKind::gtk3);
    EXPECT_FALSE(focused.preeditMayJoinText());
    focused.leave(5);
    focused.treeNamed(4, std::string("Gecko"), std::nullopt);
    EXPECT_EQ(focused.application(), nullptr);
    EXPECT_EQ(focused.client().kind, ClientKind::none);
}

struct DeferredRunner final : AccessibilityRunner {
    std::shared_ptr<AccessibleDesktop> desktop;
    std::vector<Job> jobs;
    void submit(Job job) override { jobs.push_back(std::move(job)); }
    void runAll() {
        for (auto pending = std::move(jobs); Job& job : pending)
            if (auto then = job(*desktop)) then();
    }
};

struct RecordingOverlay final : GhostRendering {
    int shown = 0;
    void show(std::string_view, const Rect&, const TextStyle&) override { ++shown; }
    void hide() override {}
    bool isVisible() const override { return true; }
};

// The session's focused client is what the reader's tree and identity
// answers refine as they come, for the focus they were asked for; the ghost
// behind GNOME Shell follows it: none for a browser, whose caret reports lag.
TEST(FocusedClient, TheReadersAnswersRefineTheSessionsClient) {
    EngineHandle handle;
    ImeSession session{handle};
    auto desktop = std::make_shared<FakeDesktop>();
    auto runner = std::make_shared<DeferredRunner>();
    runner->desktop = desktop;
    AppIdentityResolver::Sources sources;
    sources.focusedWindow = [] { return std::optional<WindowClues>(WindowClues{"libreoffice-writer", {}, {}, {}}); };
    sources.installedEntries = [] {
        return std::vector<DesktopAppIds::Entry>{
            {"libreoffice-writer", "LibreOffice Writer", "", "libreoffice --writer %U", false}};
    };
    ImeFieldReader reader(session, runner);
    reader.setIdentityResolver(std::make_shared<AppIdentityResolver>(sources));
    auto overlay = std::make_shared<RecordingOverlay>();
    ImeGhostRenderer renderer(session, overlay, OverlayReach::xwayland);
    const Rect caret{200, 100, 1, 17};

    // The identity alone names Writer; its tree's snapshot, Gecko, is kept
    // back until the next focus.
    desktop->field->toolkit = "Gecko";
    session.focusIn("gnome-shell");
    reader.noteFocusChanged();
    ASSERT_EQ(runner->jobs.size(), 1u) << "the identity is asked for as the focus arrives";
    runner->runAll();
    EXPECT_EQ(kindOf(session.focusedClient().application()), ClientKind::office);
    renderer.show("rrow", caret, {});
    EXPECT_EQ(renderer.lastSurface(), GhostSurface::overlay) << "Writer's caret follows its text";
    reader.role();  // the snapshot is asked for
    const std::uint64_t first = session.focusGeneration();
    auto late = std::move(runner->jobs);

    session.focusIn("gnome-shell");
    for (AccessibilityRunner::Job& job : late)
        if (auto then = job(*desktop)) then();
    EXPECT_EQ(session.focusedClient().application(), nullptr) << "answered for focus " << first;
    reader.noteFocusChanged();
    reader.role();
    runner->runAll();
    EXPECT_EQ(kindOf(session.focusedClient().application()), ClientKind::gecko);
    renderer.show("rrow", caret, {});
    EXPECT_EQ(renderer.lastSurface(), GhostSurface::none);
}

}  // namespace
}  // namespace murvel::InputMethod

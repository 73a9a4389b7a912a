#include "ContextCaptureTests/FakeFieldReader.hpp"
#include "InputMethod/AppIdentity.hpp"
#include "InputMethod/GLibMainLoop.hpp"
#include "InputMethod/ImeAccessory.hpp"
#include "InputMethod/ImeFieldReader.hpp"
#include "InputMethod/ImeGhostRenderer.hpp"
#include "InputMethod/ImeTextInserter.hpp"
#include "InputMethod/InputMethodService.hpp"
#include "MurvelAppCore/ManualMainLoop.hpp"
#include "Support/FakeAccessibleTree.hpp"

#include "MurvelCore/FieldClassification.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>

#include <limits>
#include <thread>
#include <vector>

namespace murvel::InputMethod {
namespace {

struct RecordingOverlay final : GhostRendering {
    std::vector<std::string> shown;
    std::optional<Rect> at;
    int hides = 0;
    bool drawable = true;  // false: the display is gone, nothing reaches the screen
    void show(std::string_view text, const Rect& caret, const TextStyle&) override {
        shown.emplace_back(text);
        at = caret;
    }
    void hide() override { ++hides; }
    bool isVisible() const override { return drawable; }
};

struct Adapters : ::testing::Test {
    EngineHandle handle;
    ImeSession session{handle};
    std::shared_ptr<RecordingOverlay> overlay = std::make_shared<RecordingOverlay>();
};

TEST_F(Adapters, GhostGoesToPreeditForGtkAndToTheOverlayForQt) {
    ImeGhostRenderer renderer(session, overlay);
    session.focusIn("gtk3-im:test");
    renderer.show("world", {200, 100, 1, 17}, {});
    EXPECT_EQ(renderer.lastSurface(), GhostSurface::preedit);
    EXPECT_TRUE(overlay->shown.empty());

    session.focusIn("QIBusInputContext");
    renderer.show("world", {200, 100, 1, 17}, {});
    EXPECT_EQ(renderer.lastSurface(), GhostSurface::overlay);
    ASSERT_EQ(overlay->shown.size(), 1u);
    EXPECT_EQ(*overlay->at, (Rect{200, 100, 1, 17}));
    EXPECT_TRUE(renderer.isVisible());
    // An overlay whose display went away shows nothing: no shortcut may take that ghost.
    overlay->drawable = false;
    EXPECT_FALSE(renderer.isVisible());
    overlay->drawable = true;

    // A caret that cannot place anything hides the overlay instead.
    renderer.show("world", {std::numeric_limits<double>::quiet_NaN(), 100, 1, 17}, {});
    EXPECT_EQ(renderer.lastSurface(), GhostSurface::none);
    EXPECT_EQ(overlay->shown.size(), 1u);
    EXPECT_GE(overlay->hides, 1);

    session.surroundingText("\u25CF\u25CF", 2, 2);
    renderer.show("world", {200, 100, 1, 17}, {});
    EXPECT_EQ(renderer.lastSurface(), GhostSurface::none);

    ImeGhostRenderer noOverlay(session, nullptr);
    session.focusIn("QIBusInputContext");
    noOverlay.show("world", {200, 100, 1, 17}, {});
    EXPECT_EQ(noOverlay.lastSurface(), GhostSurface::none);
}

// Browsers, mail and office lay a preedit out as their own text (a page sees
// it in the field's value and in composition events; Gecko commits it on a
// click): their ghost is an overlay on X11, and nothing on GNOME Shell's path
// until the tree names the application behind it.
TEST_F(Adapters, ClientsWhosePreeditJoinsTheTextGetTheOverlayOrNothing) {
    ImeFieldReader reader(session);
    ImeGhostRenderer renderer(session, overlay);
    ImeGhostRenderer noOverlay(session, nullptr);
    struct Case {
        const char* client;
        GhostSurface onX11, withoutOverlay;
    } cases[] = {
        {"gtk3-im:firefox-esr", GhostSurface::overlay, GhostSurface::none},
        {"gtk3-im:thunderbird", GhostSurface::overlay, GhostSurface::none},
        {"gtk3-im:chromium", GhostSurface::overlay, GhostSurface::none},
        {"gtk4-im:chromium", GhostSurface::overlay, GhostSurface::none},
        {"gtk3-im:soffice.bin", GhostSurface::overlay, GhostSurface::none},
        {"gtk3-im:mousepad", GhostSurface::preedit, GhostSurface::preedit},
        // Who is behind the shell is not known here (no tree): no preedit.
        {"gnome-shell", GhostSurface::none, GhostSurface::none},
    };
    for (const Case& c : cases) {
        session.focusIn(c.client);
        session.cursorLocation({200, 100, 0, 17});
        renderer.show("rrow", {200, 100, 1, 17}, {});
        EXPECT_EQ(renderer.lastSurface(), c.onX11) << c.client;
        noOverlay.show("rrow", {200, 100, 1, 17}, {});
        EXPECT_EQ(noOverlay.lastSurface(), c.withoutOverlay) << c.client;
        // No stand-in caret for a client that draws no preedit of ours.
        const auto caret = reader.caretRect(0);
        if (c.onX11 != GhostSurface::preedit) {
            EXPECT_TRUE(!caret || caret->source != CaretSource::clientPreedit) << c.client;
        }
    }
    // Browsers send a cursor location but no text: it is their caret.
    session.focusIn("gtk3-im:chromium");
    session.cursorLocation({151, 181, 0, 21});
    auto caret = reader.caretRectWithoutIndex();
    ASSERT_TRUE(caret);
    EXPECT_EQ(caret->source, CaretSource::ibusCursor);
    EXPECT_EQ(caret->rect, (Rect{151, 181, 1, 21}));
    // Once a client sends its text, a caret needs its index (stale after a reset).
    session.surroundingText("See you", 7, 7);
    EXPECT_FALSE(reader.caretRectWithoutIndex());
}

// From a Wayland session the overlay is an Xwayland window: only GNOME
// Shell's path, whose caret is the screen's, gets it, and there only for an
// application the tree has named and whose reports follow the caret.
TEST_F(Adapters, XwaylandOverlayOnlyForGnomeShellsPath) {
    ImeGhostRenderer renderer(session, overlay, OverlayReach::xwayland);
    struct Case {
        const char* client;
        const char* toolkit;  // the tree's; null: not read yet
        GhostSurface surface;
    } cases[] = {
        {"gtk3-im:gedit", nullptr, GhostSurface::preedit},
        {"gtk3-im:firefox-esr", nullptr, GhostSurface::none},
        {"gtk3-im:soffice", nullptr, GhostSurface::none},
        {"QIBusInputContext", nullptr, GhostSurface::none},
        {"gnome-shell", nullptr, GhostSurface::none},  // not named yet
        {"gnome-shell", "GTK", GhostSurface::overlay},
        {"gnome-shell", "Gecko", GhostSurface::none},  // a browser
        {"gnome-shell", "VCL", GhostSurface::overlay},  // Writer
    };
    for (const Case& c : cases) {
        session.focusIn(c.client);
        if (c.toolkit) session.focusedClient().treeNamed(session.focusGeneration(), c.toolkit, std::nullopt);
        renderer.show("rrow", {200, 100, 1, 17}, {});
        EXPECT_EQ(renderer.lastSurface(), c.surface) << c.client << " " << (c.toolkit ? c.toolkit : "-");
    }
    session.focusIn("gnome-shell");
    session.focusedClient().treeNamed(session.focusGeneration(), "GTK", std::nullopt);
    session.contentType(purposePassword, 0);
    renderer.show("rrow", {200, 100, 1, 17}, {});
    EXPECT_EQ(renderer.lastSurface(), GhostSurface::none);
}

struct DeferredRunner final : AccessibilityRunner {
    std::shared_ptr<AccessibleDesktop> desktop;
    std::vector<Job> jobs;
    void submit(Job job) override { jobs.push_back(std::move(job)); }
    void runAll() {
        while (!jobs.empty()) {
            Job job = std::move(jobs.front());
            jobs.erase(jobs.begin());
            if (auto then = job(*desktop)) then();
        }
    }
};

// A field reader on a fake desktop whose tree reads wait for runAll(), on a
// clock the test moves.
struct ClockedTreeReader {
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<DeferredRunner> runner = [this] {
        auto made = std::make_shared<DeferredRunner>();
        made->desktop = desktop;
        return made;
    }();
    ImeFieldReader reader;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    explicit ClockedTreeReader(ImeSession& session) : reader(session, runner), session(session) {
        reader.setClock([this] { return now; });
    }
    // The field holding `value` with the caret at its end, focused in `client` and read once.
    void focusField(const char* client, const std::string& value) {
        desktop->field->value = value;
        desktop->field->caret = static_cast<int>(value.size());
        session.focusIn(client);
        reader.noteFocusChanged();
        runner->runAll();
    }
    ImeSession& session;
};

// Runs the default main context until the reader's timer has asked the tree
// (two seconds at most).
void untilAsked(DeferredRunner& runner) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (runner.jobs.empty() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
}

// GNOME Shell's GTK clients send with each change of their text the caret of
// the text before it: the caret is that report moved by what the change typed,
// in the field's font; a report that stays put while the text changes (a
// browser's) and an application not named yet give none.
TEST_F(Adapters, ShellCaretFollowsTheTextFromTheLaggingReport) {
    auto desktop = std::make_shared<FakeDesktop>();
    auto runner = std::make_shared<DeferredRunner>();
    runner->desktop = desktop;
    desktop->field->runAttributes = {{"family-name", "Monospace"}, {"size", "11"}};
    ImeFieldReader reader(session, runner);
    FontMeasure measure;
    measure.advance = [](const std::string& family, double points, std::string_view text) -> std::optional<double> {
        if (family != "Monospace" || points != 11) return std::nullopt;
        return 9.0 * static_cast<double>(scalarCount(text));
    };
    reader.setFontMeasure(measure);
    session.onFocusChanged = [&] { reader.noteFocusChanged(); };
    session.onCaretMoved = [&] { reader.noteCaretMoved(); };
    auto x = [&]() -> std::optional<double> {
        auto caret = reader.caretRect(0);
        runner->runAll();
        caret = reader.caretRect(0);
        if (caret) {
            EXPECT_EQ(caret->source, CaretSource::ibusCursor);
        }
        return caret ? std::optional<double>(caret->rect.x) : std::nullopt;
    };

    session.focusIn("gnome-shell");
    session.surroundingText("", 0, 0);
    session.cursorLocation({300, 174, 0, 17});
    EXPECT_EQ(x(), 300);  // the focus's report is of the text as it is
    session.surroundingText("P", 1, 1);
    EXPECT_EQ(x(), 309);
    session.cursorLocation({309, 174, 0, 17});  // the report of "P" comes with the next change, before or after it
    session.surroundingText("Pl", 2, 2);
    EXPECT_EQ(x(), 318);
    session.surroundingText("Ple", 3, 3);
    session.cursorLocation({318, 174, 0, 17});
    EXPECT_EQ(x(), 327);
    session.surroundingText("Ple", 2, 2);  // the caret moved left
    session.cursorLocation({327, 174, 0, 17});
    EXPECT_EQ(x(), 318);
    session.reset();  // a click: the caret is not known until the client's next text
    EXPECT_FALSE(x());
    session.surroundingText("Ple\n", 4, 4);
    session.cursorLocation({318, 174, 0, 17});
    EXPECT_FALSE(x());  // onto a new line: where it starts is not known
    session.surroundingText("Ple\nS", 5, 5);
    session.cursorLocation({300, 191, 0, 17});
    EXPECT_EQ(x(), 309);
    // A report that stays put while the text changes is stale.
    session.surroundingText("Ple\nSe", 6, 6);
    session.surroundingText("Ple\nSee", 7, 7);
    EXPECT_FALSE(x());

    // A field whose font the tree does not name (yet): the ghost's own font measures.
    desktop->field->runAttributes.clear();
    reader.setGhostTextWidth([](std::string_view text, const Rect&, const TextStyle&) {
        return 8.0 * static_cast<double>(scalarCount(text));
    });
    session.focusIn("fake");
    session.focusIn("gnome-shell");
    session.surroundingText("", 0, 0);
    session.cursorLocation({300, 174, 0, 17});
    session.surroundingText("P", 1, 1);
    EXPECT_EQ(x(), 308);

    // Firefox reports its caret only on focus and at its first key.
    desktop->field->toolkit = "Gecko";
    desktop->field->application = "Firefox";
    session.focusIn("fake");
    session.focusIn("gnome-shell");
    session.surroundingText("", 0, 0);
    session.cursorLocation({216, 220, 0, 19});
    EXPECT_FALSE(x());

    // Writer's report comes after its change, the caret of the text it comes
    // with; until it has come, the caret there is of the text before.
    desktop->field->toolkit = "VCL";
    desktop->field->application = "soffice";
    session.focusIn("fake");
    session.focusIn("gnome-shell");
    session.surroundingText("", 0, 0);
    session.cursorLocation({216, 220, 0, 19});
    EXPECT_EQ(x(), 216);
    session.surroundingText("S", 1, 1);
    EXPECT_FALSE(x());
    session.cursorLocation({226, 220, 0, 19});
    EXPECT_EQ(x(), 226);
    session.surroundingText("Se", 2, 2);
    session.cursorLocation({235, 220, 0, 19});
    EXPECT_EQ(x(), 235);
    // For a space ending its paragraph it sends no text, only its caret:
    // that tells the space arrived, and the next key need not wait.
    auto now = std::chrono::steady_clock::now();
    session.shellPath().clock = [&now] { return now; };
    session.onKey = [](const KeyPress&) { return false; };
    EXPECT_TRUE(session.processKey(' ', 57, 0));
    now += std::chrono::milliseconds(40);
    EXPECT_TRUE(session.keyMustWait('y', 21, 0));
    session.cursorLocation({240, 220, 0, 19});
    EXPECT_FALSE(session.keyMustWait('y', 21, 0));
    session.reset();
    EXPECT_FALSE(x());
}

// A browser sends no surrounding text: the text before its caret comes from
// the tree, and only a read made since the caret's last move counts.
TEST_F(Adapters, TextBeforeTheCaretFromTheTreeOnlyWhenReadSinceTheLastMove) {
    auto desktop = std::make_shared<FakeDesktop>();
    auto runner = std::make_shared<DeferredRunner>();
    runner->desktop = desktop;
    ImeFieldReader reader(session, runner);
    desktop->field->value = "Dear Ann, see you tomo";
    desktop->field->caret = 22;
    session.focusIn("gtk3-im:firefox-esr");
    reader.noteFocusChanged();
    EXPECT_FALSE(reader.textBeforeCaretWithoutIndex());
    runner->runAll();
    EXPECT_EQ(reader.textBeforeCaretWithoutIndex(), "Dear Ann, see you tomo");

    desktop->field->value = "Dear Ann, see you tomor";
    desktop->field->caret = 23;
    reader.noteCaretMoved();
    EXPECT_FALSE(reader.textBeforeCaretWithoutIndex());  // from before the key
    reader.noteCaretMoved();                             // moved again while the read is out
    runner->runAll();
    EXPECT_EQ(reader.textBeforeCaretWithoutIndex(), "Dear Ann, see you tomor");

    // A password field's text is never read.
    desktop->field->role = "password text";
    session.focusIn("gtk3-im:firefox-esr");
    reader.noteFocusChanged();
    runner->runAll();
    EXPECT_FALSE(reader.textBeforeCaretWithoutIndex());

    // A client that sends its text is read from that: an editor, and Writer,
    // whose tree is left alone after the focus.
    desktop->field->role = "text";
    for (const char* client : {"gtk3-im:mousepad", "gtk3-im:soffice"}) {
        session.focusIn(client);
        session.surroundingText("abc", 3, 3);
        reader.noteFocusChanged();
        reader.noteCaretMoved();
        runner->runAll();  // the field's snapshot, once
        reader.noteKey({{KeyKind::character, "c"}, 0, 0});
        reader.noteCaretMoved();
        EXPECT_TRUE(runner->jobs.empty()) << client;
        EXPECT_FALSE(reader.textBeforeCaretWithoutIndex()) << client;
        EXPECT_EQ(reader.value(), "abc") << client;
        EXPECT_EQ(reader.caretIndex(), 3) << client;
    }
}

// Each read is served by the application's main loop, the one its keys wait
// for: while the keys come fast, the tree is read only once they pause.
TEST_F(Adapters, TheTreeIsReadOnceTheKeysPause) {
    ClockedTreeReader tree(session);
    auto& desktop = tree.desktop;
    auto& runner = tree.runner;
    auto& reader = tree.reader;
    auto& now = tree.now;
    tree.focusField("gtk3-im:firefox-esr", "See you tomo");
    ASSERT_EQ(reader.textBeforeCaretWithoutIndex(), "See you tomo");

    const KeyPress r{{KeyKind::character, "r"}, 0, 0};
    for (const char* typed : {"See you tomor", "See you tomorr"}) {
        desktop->field->value = typed;
        desktop->field->caret = static_cast<int>(std::string_view(typed).size());
        reader.noteKey(r);
        reader.noteCaretMoved();  // the client's reset and caret after the key
        EXPECT_TRUE(runner->jobs.empty()) << "a read while the keys come";
        now += std::chrono::milliseconds(15);
    }
    EXPECT_FALSE(reader.textBeforeCaretWithoutIndex());

    now += std::chrono::milliseconds(40);
    untilAsked(*runner);
    ASSERT_FALSE(runner->jobs.empty()) << "no read once the keys paused";
    runner->runAll();
    EXPECT_EQ(reader.textBeforeCaretWithoutIndex(), "See you tomorr");
}

// Gecko loses keys to reads among keys typed faster than a person types: after
// a run of them its tree waits for a longer pause, also across the short gaps
// between a tool's runs of keys (a line, then its BackSpaces); a person's
// keys, and a client whose keys the reads leave alone, are read once the keys
// pause.
TEST_F(Adapters, AfterKeysFasterThanAPersonTypesGeckoIsReadOnlyAfterALongerPause) {
    struct Case {
        const char* client;
        std::vector<int> gapsMs;  // before each key
        bool readAfterShortPause;
    } cases[] = {
        {"gtk3-im:thunderbird", {15, 15, 15, 15, 15, 15}, false},
        {"gtk3-im:thunderbird", {60, 60, 60, 60, 60, 60}, true},
        {"gtk3-im:chromium", {15, 15, 15, 15, 15, 15}, true},
        {"gtk3-im:thunderbird", {15, 15, 15, 15, 90, 15}, false},
        {"gtk3-im:thunderbird", {15, 15, 15, 15, 350, 15}, false},
        {"gtk3-im:thunderbird", {15, 15, 15, 15, 1100, 60}, true},
    };
    for (const Case& c : cases) {
        std::string gaps;
        for (int g : c.gapsMs) gaps += " " + std::to_string(g);
        SCOPED_TRACE(std::string(c.client) + " gaps" + gaps + " ms");
        ClockedTreeReader tree(session);
        auto& runner = tree.runner;
        auto& reader = tree.reader;
        auto& now = tree.now;
        tree.focusField(c.client, "Meet");
        for (int gap : c.gapsMs) {
            now += std::chrono::milliseconds(gap);
            reader.noteKey({{KeyKind::character, "e"}, 0, 0});
            reader.noteCaretMoved();
        }
        runner->runAll();  // a read begun between a person's keys
        now += std::chrono::milliseconds(60);
        const auto waited = std::chrono::steady_clock::now() + std::chrono::milliseconds(120);
        while (runner->jobs.empty() && std::chrono::steady_clock::now() < waited) g_main_context_iteration(nullptr, FALSE);
        EXPECT_EQ(!runner->jobs.empty(), c.readAfterShortPause);
        now += std::chrono::milliseconds(300);
        untilAsked(*runner);
        EXPECT_FALSE(runner->jobs.empty()) << "never read";
        runner->runAll();
    }
}

// A read from before the key's effect is read again: in Gecko with room
// between the reads, which else keep its main loop from that very key.
TEST_F(Adapters, AReadFromBeforeTheKeysEffectIsRetriedWithRoomInGecko) {
    struct Case {
        const char* client;
        bool retriedWithin60ms;
    } cases[] = {{"gtk3-im:thunderbird", false}, {"gtk3-im:chromium", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client);
        ClockedTreeReader tree(session);
        auto& desktop = tree.desktop;
        auto& runner = tree.runner;
        auto& reader = tree.reader;
        auto& now = tree.now;
        tree.focusField(c.client, "tom");
        reader.noteKey({{KeyKind::character, "o"}, 0, 0});
        now += std::chrono::milliseconds(400);
        untilAsked(*runner);
        ASSERT_FALSE(runner->jobs.empty());
        runner->runAll();  // still "tom"
        const auto waited = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
        while (runner->jobs.empty() && std::chrono::steady_clock::now() < waited) g_main_context_iteration(nullptr, FALSE);
        EXPECT_EQ(!runner->jobs.empty(), c.retriedWithin60ms);
        desktop->field->value = "tomo";
        desktop->field->caret = 4;
        untilAsked(*runner);
        ASSERT_FALSE(runner->jobs.empty()) << "never read again";
        runner->runAll();
        EXPECT_EQ(reader.textBeforeCaretWithoutIndex(), "tomo");
    }
}

// A browser's caret report lags behind its keys (Chromium's stays at the
// line's start while typing): its ghost window waits for the caret of the
// current text, the tree's or the client's own report made since the last
// key, and a click makes what was known old again.
TEST_F(Adapters, TheGhostWindowWaitsForTheCaretOfTheCurrentText) {
    struct Case {
        const char* client;
        bool reportsAfterKey;
        int pauseMs;  // before the tree is read: Gecko's is longer after keys this fast
    } cases[] = {{"gtk3-im:chromium", false, 40}, {"gtk3-im:firefox-esr", true, 300}};
    const Rect lineStart{100, 200, 0, 20};
    const Rect reported{164, 200, 0, 20};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client);
        ClockedTreeReader tree(session);
        auto& desktop = tree.desktop;
        auto& runner = tree.runner;
        auto& reader = tree.reader;
        auto& now = tree.now;
        overlay = std::make_shared<RecordingOverlay>();
        ImeGhostRenderer renderer(session, overlay);
        renderer.setOverlayPlace([&](const Rect& caret) { return reader.overlayPlace(caret); });
        int treeTexts = 0;
        reader.setOnTreeText([&] { ++treeTexts; });

        session.focusIn(c.client);
        session.cursorLocation(lineStart);
        reader.noteFocusChanged();
        runner->runAll();
        treeTexts = 0;
        // The page keeps the space typed last as a no-break space.
        desktop->field->value = "See you\u00a0";
        desktop->field->caret = 8;
        desktop->field->glyphs[7] = Rect{160, 200, 4, 20};
        for (const char* key : {"y", "o", "u", " "}) {
            reader.noteKey({{KeyKind::character, key}, 0, 0});
            now += std::chrono::milliseconds(15);
        }
        renderer.show("tomorrow", Rect{101, 200, 1, 20}, {});
        EXPECT_TRUE(overlay->shown.empty()) << "drawn at a caret from before the keys";
        EXPECT_TRUE(renderer.waitsForCaret());
        EXPECT_FALSE(renderer.isVisible()) << "a waiting ghost takes no shortcut";
        EXPECT_EQ(renderer.lastSurface(), GhostSurface::overlay);

        if (c.reportsAfterKey) {
            // One report for each key, the last key's last.
            for (double x : {140.0, 148.0, 156.0}) {
                session.cursorLocation(Rect{x, 200, 0, 20});
                reader.noteCaretMoved();
            }
            session.cursorLocation(reported);
            reader.noteCaretMoved();
            renderer.show("tomorrow", Rect{101, 200, 1, 20}, {});
            ASSERT_EQ(overlay->shown.size(), 1u);
            EXPECT_EQ(*overlay->at, (Rect{164, 200, 1, 20})) << "at the client's report after the key";
            overlay->shown.clear();
            reader.noteKey({{KeyKind::character, "t"}, 0, 0});
            desktop->field->value += "t";
            desktop->field->caret = 9;
            desktop->field->glyphs[8] = Rect{164, 200, 5, 20};
        }
        now += std::chrono::milliseconds(c.pauseMs);
        untilAsked(*runner);
        runner->runAll();
        EXPECT_EQ(treeTexts, 1) << "the pipeline is told of the tree's caret";
        renderer.show("tomorrow", Rect{101, 200, 1, 20}, {});
        ASSERT_EQ(overlay->shown.size(), 1u);
        EXPECT_EQ(*overlay->at, c.reportsAfterKey ? (Rect{169, 200, 1, 20}) : (Rect{164, 200, 1, 20}));
        EXPECT_TRUE(renderer.isVisible());

        reader.noteClick();
        EXPECT_FALSE(reader.overlayPlace(Rect{101, 200, 1, 20})) << "after a click the caret is not known";
    }
}

// Gecko reports a clicked caret only with its next key: after a click its old
// report places nothing (the accessory button stood on the text there), and
// the tree, read once the click has reached the client, tells the new caret.
TEST_F(Adapters, AfterAClickTheCaretComesFromTheTreeNotTheOldReport) {
    ClockedTreeReader tree(session);
    auto& desktop = tree.desktop;
    auto& runner = tree.runner;
    auto& reader = tree.reader;
    auto& now = tree.now;
    desktop->field->value = "See you tomo";
    desktop->field->caret = 12;
    desktop->field->glyphs[11] = Rect{200, 300, 8, 20};
    session.focusIn("gtk3-im:thunderbird");
    session.cursorLocation(Rect{208, 300, 0, 20});
    reader.noteFocusChanged();
    reader.noteCaretMoved();
    runner->runAll();
    ASSERT_EQ(reader.caretIndex(), 12);

    // A click on the line's first letter.
    desktop->field->caret = 1;
    desktop->field->glyphs[0] = Rect{100, 300, 8, 20};
    reader.noteClick();
    EXPECT_FALSE(reader.caretIndex());
    EXPECT_FALSE(reader.caretRectWithoutIndex()) << "the report from before the click";
    EXPECT_FALSE(reader.overlayPlace(Rect{208, 300, 1, 20}));
    runner->runAll();
    EXPECT_TRUE(runner->jobs.empty()) << "read before the click reached the client";
    now += std::chrono::milliseconds(120);
    untilAsked(*runner);
    ASSERT_FALSE(runner->jobs.empty()) << "the tree is never read after the click";
    runner->runAll();
    ASSERT_EQ(reader.caretIndex(), 1);
    auto caret = reader.caretRect(1);
    ASSERT_TRUE(caret);
    EXPECT_LT(caret->rect.x, 150) << "at the clicked caret";

    // The client's own report after the next key is the caret again.
    reader.noteKey({{KeyKind::character, "x"}, 0, 0});
    session.cursorLocation(Rect{116, 300, 0, 20});
    reader.noteCaretMoved();
    EXPECT_EQ(reader.overlayPlace(Rect{1, 1, 1, 20}), (Rect{116, 300, 1, 20}));
}

// Keys typed faster than Gecko handles them bring a caret report each, one
// after the other: none of those is a caret that moved by itself (which starts
// afresh, as a new field does), and only the last key's is where the caret is.
TEST_F(Adapters, CaretReportsOfKeysTypedAheadAreNoJump) {
    ClockedTreeReader tree(session);
    auto& runner = tree.runner;
    auto& reader = tree.reader;
    auto& now = tree.now;
    int jumps = 0;
    reader.setOnCaretJumped([&] { ++jumps; });
    session.focusIn("gtk3-im:thunderbird");
    session.cursorLocation(Rect{100, 300, 0, 20});
    reader.noteFocusChanged();
    reader.noteCaretMoved();
    runner->runAll();

    for (const char* key : {"m", "e", "e"}) {
        reader.noteKey({{KeyKind::character, key}, 0, 0});
        now += std::chrono::milliseconds(15);
    }
    for (double x : {108.0, 116.0}) {
        session.cursorLocation(Rect{x, 300, 0, 20});
        reader.noteCaretMoved();
        EXPECT_FALSE(reader.overlayPlace(Rect{1, 1, 1, 20})) << "a report of a key before the last at " << x;
    }
    session.cursorLocation(Rect{124, 300, 0, 20});
    reader.noteCaretMoved();
    EXPECT_EQ(reader.overlayPlace(Rect{1, 1, 1, 20}), (Rect{124, 300, 1, 20}));
    EXPECT_EQ(jumps, 0);

    // Then a caret that moved with no key (a scroll, a click the client tells of).
    now += std::chrono::milliseconds(400);
    session.cursorLocation(Rect{100, 300, 0, 20});
    reader.noteCaretMoved();
    EXPECT_EQ(jumps, 1);
}

// Browsers, mail and office have rows of their own, found by their program or
// their tree; the field keeps its toolkit's row for everything else.
TEST(ClientProfileTest, ApplicationRowsFromProgramOrTree) {
    struct Case {
        const char* program;
        std::optional<ClientKind> kind;
    } programs[] = {
        {"firefox-esr", ClientKind::gecko},     {"firefox", ClientKind::gecko},
        {"thunderbird", ClientKind::gecko},     {"chromium", ClientKind::chromium},
        {"google-chrome-stable", ClientKind::chromium}, {"Chromium-browser", ClientKind::chromium},
        {"soffice.bin", ClientKind::office},    {"libreoffice-writer", ClientKind::office},
        {"mousepad", std::nullopt},             {"", std::nullopt},
    };
    auto kindOf = [](const ClientProfile* row) { return row ? std::optional(row->kind) : std::nullopt; };
    for (const Case& c : programs) {
        EXPECT_EQ(kindOf(applicationProfile(c.program)), c.kind) << c.program;
        if (c.kind) {
            EXPECT_TRUE(applicationProfile(c.program)->preeditJoinsText) << c.program;
        }
    }
    EXPECT_EQ(kindOf(applicationProfileFromTree("Gecko", "Firefox")), ClientKind::gecko);
    EXPECT_EQ(kindOf(applicationProfileFromTree("Chromium", std::nullopt)), ClientKind::chromium);
    EXPECT_EQ(kindOf(applicationProfileFromTree("VCL", "soffice")), ClientKind::office);
    EXPECT_EQ(kindOf(applicationProfileFromTree("GTK", "Thunderbird")), ClientKind::gecko);
    EXPECT_EQ(kindOf(applicationProfileFromTree("GTK", "gedit")), std::nullopt);
    EXPECT_EQ(kindOf(applicationProfileFromTree(std::nullopt, std::nullopt)), std::nullopt);
    // The IBus name finds the toolkit's row, never an application's.
    EXPECT_EQ(clientKind("gtk3-im:firefox-esr"), ClientKind::gtk3);
    EXPECT_EQ(clientKind("gtk4-im:chromium"), ClientKind::gtk4);
    EXPECT_EQ(clientKind("soffice.bin"), ClientKind::other);
}

struct CountingInserter final : TextInserting {
    int calls = 0;
    bool insert(std::string_view, const AppPolicy&) override { return ++calls > 0; }
};

TEST_F(Adapters, InsertionReportsOnlyWhatWasDone) {
    auto paste = std::make_shared<CountingInserter>();
    ImeTextInserter inserter(session, nullptr, paste);
    AppPolicy policy;
    session.focusIn("gtk3-im:test");
    EXPECT_FALSE(inserter.insert("", policy));
    // No engine object to commit through: auto falls back to the pasteboard.
    EXPECT_TRUE(inserter.insert("word", policy));
    EXPECT_EQ(paste->calls, 1);
    policy.insertion = AppPolicy::InsertionStrategy::synthesizedKeys;
    EXPECT_FALSE(inserter.insert("word", policy));
    // Without an accessibility tree the commit and then the pasteboard stand in.
    policy.insertion = AppPolicy::InsertionStrategy::accessibility;
    EXPECT_TRUE(inserter.insert("word", policy));
    EXPECT_EQ(paste->calls, 2);
}

TEST_F(Adapters, FieldReaderCountsUtf16AndMarksSecrets) {
    ImeFieldReader reader(session);
    EXPECT_FALSE(reader.hasFocusedElement());
    EXPECT_FALSE(reader.value());
    session.focusIn("gtk3-im:gedit");
    session.surroundingText("h\u00e9\U0001F600 ok", 4, 1);  // caret after "h…😀 ", selection back to 1
    EXPECT_EQ(*reader.caretIndex(), 5);                     // the emoji is two UTF-16 units
    EXPECT_EQ(*reader.selectedText(), "\u00e9\U0001F600 ");
    EXPECT_EQ(reader.frontmostApplication()->bundleID, "gedit");
    EXPECT_EQ(reader.role(), "AXTextField");
    EXPECT_FALSE(reader.subrole());
    session.cursorLocation({300, 90, 0, 17});
    auto caret = reader.caretRect(5);
    ASSERT_TRUE(caret);
    EXPECT_EQ(caret->source, CaretSource::ibusCursor);

    session.contentType(purposePassword, 0);
    EXPECT_EQ(reader.subrole(), "AXSecureTextField");
    EXPECT_EQ(reader.contentPurpose(), ContentPurpose::password);
}

TEST_F(Adapters, KeyEventsCarryTheKindsDefaultCodeWhenTheTableHasNone) {
    KeyPress tab{{KeyKind::tab, ""}, 0, -1};
    EXPECT_EQ(InputMethodService::keyEvent(tab)->keyCode, 48);
    KeyPress a{{KeyKind::character, "a"}, 0, 0};
    EXPECT_EQ(InputMethodService::keyEvent(a)->text, "a");
    EXPECT_FALSE(InputMethodService::keyEvent({{KeyKind::modifierOnly, ""}, 0, -1}));
}

// What the engine may answer "pass" for before the main loop sees the key:
// whatever the pipeline's shortcuts and the composer cannot want.
TEST(InputMethodServiceTest, KeysPassingWhateverTheStateAreThoseNoShortcutOrComposerWants) {
    const std::vector<KeystrokeShortcut> taken{KeystrokeShortcut::tab(), KeystrokeShortcut::escape(),
                                               KeystrokeShortcut::grave(),
                                               KeystrokeShortcut(96, EventFlags::shift)};  // Shift+F5
    constexpr std::uint32_t evE = 18, evF5 = 63, evLeft = 105;
    struct Case {
        std::uint32_t keysym, evdev, state;
        bool passes;
    } cases[] = {
        {0x65, evE, 0, true},                        // e
        {0x45, evE, ModifierState::shift, true},     // E
        {0xff08, 14, 0, true},                       // BackSpace
        {0xff51, evLeft, 0, true},                   // Left
        {0xffe1, 42, 0, true},                       // Shift alone
        {0xffc2, evF5, 0, true},                     // F5
        {0xffc2, evF5, ModifierState::shift, false}, // Shift+F5, a shortcut
        {0x60, 41, 0, false},                        // the key above Tab
        {0xff09, 15, 0, false},                      // Tab
        {0xfe20, 15, ModifierState::shift, false},   // Shift+Tab
        {0xff1b, 1, 0, false},                       // Escape
        {0x65, evE, ModifierState::control, false},  // Ctrl+E: the application's, or the composer's hex entry
        {0xfe51, 40, 0, false},                      // dead acute
        {0xff20, 100, 0, false},                     // Compose
        {0x60, 41, ModifierState::release, true},    // a release: the engine knows its press
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InputMethodService::passesWhatever(taken, c.keysym, c.evdev, c.state), c.passes)
            << std::hex << c.keysym << " state " << c.state;
    }
    EXPECT_FALSE(InputMethodService::passesWhatever({}, 0xff09, 15, 0)) << "Tab waits whatever the shortcuts";
}

struct RecordingAccessoryButton final : AccessoryPresenting {
    std::vector<std::optional<double>> shownX;  // the frame's x; none: hidden
    void setOnClick(std::function<void()>) override {}
    void show(const Rect& anchor) override { shownX.push_back(anchor.x - 8 - 22); }
    void hide() override { shownX.push_back(std::nullopt); }
};

// From a Wayland session the button, like the ghost, is an Xwayland window:
// it stands only for GNOME Shell's path, whose caret is the screen's; an IBus
// module's or Qt's is its window's and would put the button anywhere.
TEST_F(Adapters, XwaylandButtonOnlyForGnomeShellsPath) {
    auto recorded = std::make_shared<RecordingAccessoryButton>();
    std::optional<ClientKind> client;
    ReachedButton button(recorded, [&] { return client; }, OverlayReach::xwayland);
    const Rect caret{200, 100, 1, 17};
    struct Case {
        const char* client;
        bool shown;
    } cases[] = {{"gtk3-im:gedit", false}, {"gtk4-im:gnome-text-editor", false}, {"QIBusInputContext", false},
                 {"gnome-shell", true}, {nullptr, false}};
    for (const Case& c : cases) {
        if (c.client) session.focusIn(c.client);
        client = c.client ? std::optional<ClientKind>(session.field().kind) : std::nullopt;
        button.show(caret);
        EXPECT_EQ(recorded->shownX.back().has_value(), c.shown) << (c.client ? c.client : "no client");
    }
    // On X11 every client's caret is the screen's.
    ReachedButton onX11(recorded, [&] { return std::optional<ClientKind>(ClientKind::gtk3); }, OverlayReach::x11);
    onX11.show(caret);
    EXPECT_TRUE(recorded->shownX.back().has_value());
}

// The accessory keeps clear of the line and the ghost as the ghost changes, and
// asks for the line where the caret rectangle is as tall as the view (GTK 4).
TEST(ImeAccessoryTest, FollowsTheGhostAndMeasuresALineTheCaretLacks) {
    auto button = std::make_shared<RecordingAccessoryButton>();
    auto reader = std::make_shared<murvel::testing::FakeFieldReader>();
    reader->frameValue = Rect{100, 200, 600, 400};
    reader->setText("Dear");
    std::string ghost;
    std::function<void(std::optional<MeasuredLine>)> answer;
    ImeAccessory accessory(
        button, reader, [&] { return ghost; },
        [](std::string_view text, const Rect&, const TextStyle&) { return 7.0 * double(text.size()); },
        [&](std::function<void(std::optional<MeasuredLine>)> done) { answer = std::move(done); });
    const Rect caret{132, 260, 1, 18};  // "Dear" starts 4 px into the field: no margin
    accessory.show(caret);
    ASSERT_EQ(button->shownX.size(), 1u);
    EXPECT_EQ(button->shownX.back(), 140);
    ghost = "rrow";
    accessory.ghostChanged();
    EXPECT_EQ(button->shownX.back(), 168);

    accessory.show(Rect{132, 206, 1, 388});
    EXPECT_EQ(button->shownX.size(), 2u);  // stays put while the line is measured
    ASSERT_TRUE(answer);
    auto first = answer;
    accessory.show(Rect{139, 206, 1, 388});  // the caret moved on: the first answer is stale
    first(MeasuredLine{caret, std::nullopt, std::nullopt});
    EXPECT_EQ(button->shownX.size(), 2u);
    answer(MeasuredLine{Rect{139, 260, 1, 18}, std::nullopt, std::nullopt});
    EXPECT_EQ(button->shownX.back(), 139 + 28 + 8);
    accessory.hide();
    EXPECT_EQ(button->shownX.back(), std::nullopt);
    accessory.ghostChanged();  // hidden: stays hidden
    EXPECT_EQ(button->shownX.back(), std::nullopt);
}

// A frame in the window's coordinates (the tree on Wayland) is no field
// beside a screen caret: the button goes right of the line and its ghost.
TEST(ImeAccessoryTest, AFrameOffTheScreensCoordinatesIsLeftOut) {
    auto button = std::make_shared<RecordingAccessoryButton>();
    auto reader = std::make_shared<murvel::testing::FakeFieldReader>();
    reader->frameValue = Rect{100, 200, 600, 400};
    reader->setText("Dear");
    ImeAccessory accessory(
        button, reader, [] { return std::string("rrow"); },
        [](std::string_view text, const Rect&, const TextStyle&) { return 7.0 * double(text.size()); });
    const Rect caret{300, 260, 1, 18};  // "Dear" from 272: the field's margin holds the button
    accessory.show(caret);
    ASSERT_TRUE(button->shownX.back());
    EXPECT_LT(*button->shownX.back() + 22, 272);
    accessory.setFieldFrameOnScreen(false);
    accessory.show(caret);
    EXPECT_EQ(button->shownX.back(), 300 + 28 + 8);
}

// The caret put on a line's start (GTK 4's caret rectangle is the view's
// height): the tree's measured end, wider than the guessed font's widths,
// keeps the button off the text right of the caret.
TEST(ImeAccessoryTest, TheTreesLineEndOutweighsAGuessedWidth) {
    auto button = std::make_shared<RecordingAccessoryButton>();
    auto reader = std::make_shared<murvel::testing::FakeFieldReader>();
    reader->frameValue = Rect{100, 200, 600, 400};
    reader->setText("Dear team, please come");  // 22 characters: 154 px as guessed
    reader->caret = 0;
    std::function<void(std::optional<MeasuredLine>)> answer;
    ImeAccessory accessory(
        button, reader, [] { return std::string(); },
        [](std::string_view text, const Rect&, const TextStyle&) { return 7.0 * double(text.size()); },
        [&](std::function<void(std::optional<MeasuredLine>)> done) { answer = std::move(done); });
    accessory.show(Rect{110, 206, 1, 388});
    ASSERT_TRUE(answer);
    answer(MeasuredLine{Rect{110, 260, 1, 18}, 110.0, 330.0});  // a monospaced font: 10 px a letter
    ASSERT_FALSE(button->shownX.empty());
    ASSERT_TRUE(button->shownX.back());
    EXPECT_GE(*button->shownX.back(), 330 + 8);
}

// A field whose text is not known (a browser's after a click): the button
// stays hidden until the tree has measured the line, then keeps clear of the
// whole line; where the tree cannot tell, it stays hidden, asked once.
TEST(ImeAccessoryTest, AFieldWithoutItsTextWaitsForTheTreesLine) {
    auto button = std::make_shared<RecordingAccessoryButton>();
    auto reader = std::make_shared<murvel::testing::FakeFieldReader>();
    reader->frameValue = Rect{100, 200, 600, 30};
    reader->text.reset();
    reader->caret.reset();
    int asked = 0;
    std::function<void(std::optional<MeasuredLine>)> answer;
    ImeAccessory accessory(
        button, reader, [] { return std::string(); },
        [](std::string_view text, const Rect&, const TextStyle&) { return 7.0 * double(text.size()); },
        [&](std::function<void(std::optional<MeasuredLine>)> done) { ++asked, answer = std::move(done); });
    const Rect clicked{104, 206, 1, 18};  // the caret put on the line's first word
    accessory.show(clicked);
    EXPECT_EQ(button->shownX, (std::vector<std::optional<double>>{std::nullopt}));
    ASSERT_EQ(asked, 1);
    answer(MeasuredLine{clicked, 104.0, 244.0});
    EXPECT_EQ(button->shownX.back(), 244 + 8);

    accessory.show(Rect{111, 206, 1, 18});
    ASSERT_EQ(asked, 2);
    answer(std::nullopt);
    accessory.ghostChanged();
    EXPECT_EQ(button->shownX.back(), std::nullopt);
    EXPECT_EQ(asked, 2);
}

// Gecko answers a range that reaches past the text's end with nothing: the
// text after a caret put at a line's start is read all the same.
TEST(ImeFieldReaderTest, TheTextAfterTheCaretIsReadWhereARangePastTheEndGivesNothing) {
    FakeDesktop desktop;
    desktop.field->value = "See you";
    desktop.field->nothingPastTheEnd = true;
    desktop.field->caret = 0;
    auto around = readTextAroundCaret(desktop, 2048, 512);
    ASSERT_TRUE(around);
    EXPECT_EQ(around->before, "");
    EXPECT_EQ(around->after, "See you");
}

// The line around the tree's caret, bounded by its breaks and the text's ends;
// an end on another row of the view (the line wraps) is not known.
TEST(ImeAccessoryTest, TheTreeMeasuresTheCaretsLineBetweenItsBreaks) {
    struct Case {
        const char* name;
        int caret;
        bool wraps;
        std::optional<double> start, end;
    } cases[] = {
        {"inside the second line", 16, false, 100, 170},
        {"at the second line's end", 20, false, 100, 170},
        {"at the first line's start", 0, false, 100, 220},
        {"a wrapped line", 16, true, 100, std::nullopt},
    };
    for (const Case& c : cases) {
        FakeDesktop desktop;
        desktop.field->value = "Dear Ann, hi\nSee you";  // 12 + 1 + 7 characters
        for (int i = 0; i < 12; ++i) desktop.field->glyphs[i] = Rect{100 + 10.0 * i, 200, 10, 18};
        for (int i = 0; i < 7; ++i) desktop.field->glyphs[13 + i] = Rect{100 + 10.0 * i, 220, 10, 18};
        if (c.wraps) desktop.field->glyphs[19] = Rect{100, 240, 10, 18};
        desktop.field->caret = c.caret;
        auto line = readCaretLineExtents(desktop, false);
        ASSERT_TRUE(line) << c.name;
        EXPECT_EQ(line->start, c.start) << c.name;
        EXPECT_EQ(line->end, c.end) << c.name;
    }
}

// With a main loop the button moves once a burst of changes has settled (a
// move just before the ghost is drawn would make the editor repaint first),
// and a hide is at once and drops a pending move.
TEST(ImeAccessoryTest, MovesOnceTheChangesSettle) {
    auto button = std::make_shared<RecordingAccessoryButton>();
    auto reader = std::make_shared<murvel::testing::FakeFieldReader>();
    reader->frameValue = Rect{100, 200, 600, 400};
    reader->setText("Dear");
    std::string ghost;
    auto loop = std::make_shared<ManualMainLoop>();
    ImeAccessory accessory(
        button, reader, [&] { return ghost; },
        [](std::string_view text, const Rect&, const TextStyle&) { return 7.0 * double(text.size()); }, nullptr,
        loop);
    const Rect caret{132, 260, 1, 18};
    accessory.show(caret);
    loop->advance(std::chrono::milliseconds(30));
    ghost = "rrow";
    accessory.ghostChanged();
    loop->advance(ImeAccessory::settleDelay - std::chrono::milliseconds(1));
    EXPECT_TRUE(button->shownX.empty());
    loop->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(button->shownX, (std::vector<std::optional<double>>{168}));  // once, clear of the ghost

    accessory.ghostChanged();
    accessory.hide();
    loop->advance(std::chrono::seconds(1));
    EXPECT_EQ(button->shownX, (std::vector<std::optional<double>>{168, std::nullopt}));
    EXPECT_EQ(loop->pendingTimers(), 0u);
}

TEST(GLibMainLoopTest, PostsInOrderAndFiresOnlyLiveTimers) {
    GLibMainLoop loop;
    std::vector<int> order;
    std::thread other([&] { loop.post([&] { order.push_back(1); }); });
    other.join();
    loop.post([&] { order.push_back(2); });
    auto cancelled = loop.startTimer(std::chrono::milliseconds(5), [&] { order.push_back(99); });
    loop.startTimer(std::chrono::milliseconds(10), [&] {
        order.push_back(3);
        loop.cancelTimer(cancelled);  // already cancelled: harmless
    });
    loop.startTimer(std::chrono::milliseconds(-5), [&] { order.push_back(0); });
    loop.cancelTimer(cancelled);
    loop.iterateFor(std::chrono::milliseconds(60));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 0, 3}));
}

}  // namespace
}  // namespace murvel::InputMethod

namespace murvel::InputMethod {
namespace {

// Before the focused window's identity is resolved, the main loop may name the
// application by its program name against the entries already read, and only so.
TEST(AppIdentityResolverTest, TheProgramNamesItsEntryOnceTheEntriesAreRead) {
    AppIdentityResolver::Sources sources;
    sources.installedEntries = [] {
        return std::vector<DesktopAppIds::Entry>{{"org.xfce.mousepad", "Mousepad", "", "mousepad %U", false}};
    };
    AppIdentityResolver resolver(sources);
    IdentityQuery query;
    query.programName = "mousepad";
    EXPECT_FALSE(resolver.resolveFromReadEntries(query)) << "no entries read yet";
    resolver.entries();
    const auto found = resolver.resolveFromReadEntries(query);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->bundleID, "org.xfce.mousepad");
    EXPECT_EQ(found->name, "Mousepad");
    query.programName = "murvel-gtk4-test";
    EXPECT_FALSE(resolver.resolveFromReadEntries(query)) << "a program with no entry of its own";
}

// Firefox, a text area focused right after a password field: the tree can
// still name the password field when it is first read after the focus
// (IBus says the field is free form). A tree that says "secret" where IBus
// does not is read again, now and then, and its next word holds.
TEST_F(Adapters, ABrowserFieldTheTreeStillTakesForThePasswordFieldBeforeItIsReadAgain) {
    ClockedTreeReader t(session);
    t.desktop->field->role = "password text";
    t.focusField("gtk3-im:firefox-esr", "");
    EXPECT_EQ(t.reader.subrole(), std::string(FieldClassification::secureSubrole));
    t.desktop->field->role = "entry";
    EXPECT_EQ(t.reader.subrole(), std::string(FieldClassification::secureSubrole)) << "not read again at once";
    t.now += std::chrono::milliseconds(200);
    t.reader.subrole();
    t.runner->runAll();
    EXPECT_NE(t.reader.subrole(), std::string(FieldClassification::secureSubrole));
    // A field the tree still calls secret after that is one.
    t.desktop->field->role = "password text";
    t.focusField("gtk3-im:firefox-esr", "");
    for (int i = 0; i < 8; ++i) {
        t.now += std::chrono::milliseconds(200);
        t.reader.subrole();
        t.runner->runAll();
    }
    EXPECT_EQ(t.reader.subrole(), std::string(FieldClassification::secureSubrole));
    EXPECT_LE(t.runner->jobs.size(), 0u);
}

}  // namespace
}  // namespace murvel::InputMethod

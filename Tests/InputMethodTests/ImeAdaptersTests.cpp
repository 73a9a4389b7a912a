#include "InputMethod/AppIdentity.hpp"
#include "InputMethod/GLibMainLoop.hpp"
#include "InputMethod/ImeFieldReader.hpp"
#include "InputMethod/ImeGhostRenderer.hpp"
#include "InputMethod/ImeTextInserter.hpp"
#include "InputMethod/InputMethodService.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace murvel::InputMethod {
namespace {

struct RecordingOverlay final : GhostRendering {
    std::vector<std::string> shown;
    std::optional<Rect> at;
    int hides = 0;
    void show(std::string_view text, const Rect& caret, const TextStyle&) override {
        shown.emplace_back(text);
        at = caret;
    }
    void hide() override { ++hides; }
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
    EXPECT_EQ(utf16Offset("ab", 10), 2);  // past the end: clamped
}

TEST_F(Adapters, KeyEventsCarryTheKindsDefaultCodeWhenTheTableHasNone) {
    KeyPress tab{{KeyKind::tab, ""}, 0, -1};
    EXPECT_EQ(InputMethodService::keyEvent(tab)->keyCode, 48);
    KeyPress a{{KeyKind::character, "a"}, 0, 0};
    EXPECT_EQ(InputMethodService::keyEvent(a)->text, "a");
    EXPECT_FALSE(InputMethodService::keyEvent({{KeyKind::modifierOnly, ""}, 0, -1}));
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

}  // namespace
}  // namespace murvel::InputMethod

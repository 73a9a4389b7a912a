#include "CoordinatorHarness.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

using testing::CoordinatorHarness;
using testing::FakeFieldReader;
using testing::suggestion;

void showGhost(CoordinatorHarness& h, const char* before, const char* ghost) {
    h.nextAnswer = suggestion(ghost);
    h.typeAndPredict(before);
    ASSERT_TRUE(h.overlay->visible);
}

std::int64_t fateCount(CoordinatorHarness& h, const std::string& fate) {
    std::int64_t n = 0;
    for (const auto& [bucket, fates] : h.stats().ghostFates) {
        if (auto it = fates.find(fate); it != fates.end()) n += it->second;
    }
    return n;
}

TEST(CoordinatorAcceptDisplay, TheRemainderMovesOnceTheFieldShowsTheInsertion) {
    CoordinatorHarness h;
    showGhost(h, "Thanks ", "for your help");
    h.inserter->lag = true;
    ASSERT_TRUE(h.tab());
    // Until the field shows "for ", the rest stays where the ghost was.
    h.advance(16);
    EXPECT_EQ(h.overlay->text, "for your help");
    EXPECT_EQ(h.overlay->at, FakeFieldReader::rectAt(7));
    EXPECT_TRUE(h.c().isAcceptDisplayPending());
    EXPECT_EQ(h.stats().requests, 1);  // the next prediction waits for the text

    h.inserter->deliver();
    h.advance(8);
    EXPECT_FALSE(h.c().isAcceptDisplayPending());
    EXPECT_EQ(h.overlay->text, "your help");
    EXPECT_EQ(h.overlay->at, FakeFieldReader::rectAt(11));
    h.advance(25);  // the waiting prediction retries and now asks
    EXPECT_EQ(h.stats().requests, 2);
    EXPECT_EQ(h.debug.size(), 1u);  // the retries made no record
    h.answer();
    EXPECT_EQ(h.predictor->asked.back().textBeforeCursor, "Thanks for ");
}

TEST(CoordinatorAcceptDisplay, AFieldThatNeverShowsTheInsertion) {
    // The caret stays: after 120 ms the remainder is hidden; the prediction
    // waits in 25 ms steps until 250 ms and then asks anyway.
    CoordinatorHarness h;
    showGhost(h, "Thanks ", "for your help");
    h.inserter->lag = true;
    h.tab();
    h.advance(119);
    EXPECT_TRUE(h.overlay->visible);
    h.advance(1);
    EXPECT_FALSE(h.overlay->visible);
    EXPECT_FALSE(h.c().isAcceptDisplayPending());
    ASSERT_TRUE(h.c().activeSuggestion());  // kept, still acceptable
    EXPECT_EQ(h.stats().requests, 1);
    h.advance(124);
    EXPECT_EQ(h.stats().requests, 1);
    h.advance(26);
    EXPECT_EQ(h.stats().requests, 2);

    // The caret moved without the text: the remainder is drawn at the new caret.
    CoordinatorHarness m;
    showGhost(m, "Thanks ", "for your help");
    m.inserter->lag = true;
    m.tab();
    m.advance(100);
    m.field->caret = 3;
    m.advance(8);
    EXPECT_TRUE(m.overlay->visible);
    EXPECT_EQ(m.overlay->at, FakeFieldReader::rectAt(3));
    EXPECT_EQ(m.overlay->text, "your help");
}

TEST(CoordinatorAcceptDisplay, PendingInsertionIgnoresBlanksButNotLetters) {
    struct Case {
        const char* fieldShows;  // appended to the field instead of the accepted text
        bool reflects;
    };
    const Case cases[] = {
        {"Thanks \n", true}, {"Thanks\t ", true}, {"Thank", false}, {"thanks ", false}, {"Thanks", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fieldShows);
        CoordinatorHarness h;
        h.field->fixedRect = FakeFieldReader::rectAt(3);  // only the text can end the wait
        showGhost(h, "Hi ", "Thanks ");
        h.inserter->lag = true;
        h.tab();
        h.field->insertAtCaret(c.fieldShows);
        h.advance(8);
        EXPECT_EQ(h.c().isAcceptDisplayPending(), !c.reflects);
        // Once reflected the next run goes ahead (a line break then suppresses it).
        EXPECT_EQ(h.stats().requests + h.stats().suppressedBeforePredict, c.reflects ? 2 : 1);
    }
}

TEST(CoordinatorAcceptDisplay, KeystrokeBufferFieldsEndWithTheNextCapture) {
    CoordinatorHarness h;
    AppPolicyStore store;
    store.setOverride("org.example.Editor", AppPolicy{true, AppPolicy::CaptureStrategy::keystrokeBuffer,
                                                      AppPolicy::InsertionStrategy::auto_});
    auto capture = std::make_shared<ContextCapture>(h.field, store);
    CoordinatorAdapters adapters;
    adapters.loop = h.loop;
    adapters.capture = capture;
    adapters.overlay = h.overlay;
    adapters.inserter = h.inserter;
    adapters.runner = h.runner;
    h.coordinator = std::make_unique<Coordinator>(h.predictor, MurvelSettings{}, store, std::move(adapters));
    showGhost(h, "Thanks ", "for your help");
    EXPECT_EQ(h.predictor->asked.back().source, ContextSource::keystrokeBuffer);
    h.inserter->lag = true;
    h.tab();
    // The buffer holds the accepted text at once, so the next prediction's
    // capture already reflects it and ends the display at its caret.
    h.advance(0);
    EXPECT_FALSE(h.c().isAcceptDisplayPending());
    EXPECT_EQ(h.overlay->text, "your help");
    EXPECT_EQ(h.stats().requests, 2);
}

TEST(CoordinatorAcceptDisplay, AcceptingTheLastWordHidesTheOverlay) {
    CoordinatorHarness h;
    showGhost(h, "All ", "done");
    h.tab();
    EXPECT_TRUE(h.overlay->visible);  // untouched until the field shows it
    h.advance(8);
    EXPECT_FALSE(h.overlay->visible);
    EXPECT_FALSE(h.c().activeSuggestion());
}

TEST(CoordinatorAcceptDisplay, CaretMovesCarryTheGhost) {
    CoordinatorHarness h;
    h.c().handleCaretMoved();  // no ghost: nothing beyond the accessory
    EXPECT_EQ(h.overlay->shows, 0);
    showGhost(h, "Hello ", "world");
    // The field scrolled or was laid out again: same place in the text.
    h.field->fixedRect = Rect{50, 300, 1, 16};
    h.c().handleCaretMoved();
    EXPECT_EQ(h.overlay->at, (Rect{50, 300, 1, 16}));
    EXPECT_EQ(h.overlay->text, "world");
    h.field->fixedRect.reset();

    // During an accept display a caret move that shows the text ends it.
    showGhost(h, "x ", "for your help");
    h.inserter->lag = true;
    h.tab();
    h.c().handleCaretMoved();  // the caret has not moved yet
    EXPECT_TRUE(h.c().isAcceptDisplayPending());
    EXPECT_TRUE(h.overlay->visible);
    h.inserter->deliver();
    h.c().handleCaretMoved();
    EXPECT_FALSE(h.c().isAcceptDisplayPending());
    EXPECT_EQ(h.overlay->text, "your help");
}

TEST(CoordinatorAcceptDisplay, ACaretThatGoesElsewhereInTheTextEndsTheGhost) {
    // Each case moves the caret to another offset once the ghost is shown.
    struct Case {
        const char* name;
        bool accepted;  // a Tab first, the field showing it at once
        std::int64_t clickTo;
    };
    for (const Case& c : {Case{"back a word", false, 4}, Case{"one left", false, 9}, Case{"after an accept", true, 3},
                          Case{"one left after an accept", true, 15}}) {
        SCOPED_TRACE(c.name);
        CoordinatorHarness h;
        showGhost(h, "Dear team ", "thank you");
        if (c.accepted) {
            ASSERT_TRUE(h.tab());
            h.advance(8);  // the field shows "thank "
        }
        const auto insertedBefore = h.inserter->inserted.size();
        h.field->caret = c.clickTo;
        h.c().handleCaretMoved();
        EXPECT_FALSE(h.overlay->visible);
        EXPECT_FALSE(h.c().activeSuggestion());
        EXPECT_FALSE(h.c().isAcceptDisplayPending());
        // Only a ghost shown anew has a fate of its own; an accepted one's rest has none.
        EXPECT_EQ(fateCount(h, "superseded"), c.accepted ? 0 : 1);
        EXPECT_EQ(h.inserter->inserted.size(), insertedBefore);  // nothing committed
        // The new place is predicted for as after a key.
        h.advance(80);
        h.answer();
        const std::string expected = (c.accepted ? std::string("Dear team thank ") : std::string("Dear team "))
                                         .substr(0, static_cast<std::size_t>(c.clickTo));
        EXPECT_EQ(h.predictor->asked.back().textBeforeCursor, expected);
    }
}

TEST(CoordinatorAcceptDisplay, AFieldBehindTheKeysKeepsTheGhost) {
    // The caret reports of a field that has not taken in the typed key or the
    // accepted text yet are no move elsewhere.
    CoordinatorHarness h;
    showGhost(h, "Dear team ", "thank you");
    EXPECT_FALSE(h.c().handle(KeyEvent::character("t")));  // not in the field yet
    h.c().handleCaretMoved();
    EXPECT_EQ(h.overlay->text, "hank you");
    h.field->insertAtCaret("t");
    h.c().handleCaretMoved();
    EXPECT_TRUE(h.overlay->visible);

    h.inserter->lag = true;
    ASSERT_TRUE(h.tab());  // "hank "
    h.c().handleCaretMoved();
    EXPECT_TRUE(h.c().isAcceptDisplayPending());
    h.inserter->deliver();
    h.c().handleCaretMoved();
    EXPECT_EQ(h.overlay->text, "you");
    // Once the field has caught up, a step back is a move elsewhere.
    h.field->caret = *h.field->caret - 1;
    h.c().handleCaretMoved();
    EXPECT_FALSE(h.overlay->visible);
}

TEST(CoordinatorAcceptDisplay, ADismissalEndsThePollAndASecondAcceptRestartsIt) {
    CoordinatorHarness h;
    showGhost(h, "Thanks ", "for your kind help");
    h.inserter->lag = true;
    h.tab();
    h.advance(50);
    EXPECT_TRUE(h.tab());  // "your " while the first is still on its way
    EXPECT_EQ(h.inserter->inserted, (std::vector<std::string>{"for ", "your "}));
    h.advance(100);
    EXPECT_TRUE(h.c().isAcceptDisplayPending());  // 100 ms into the second poll
    h.advance(20);
    EXPECT_FALSE(h.c().isAcceptDisplayPending());

    showGhost(h, "x ", "abc def");
    h.tab();
    h.escape();
    EXPECT_FALSE(h.c().isAcceptDisplayPending());
    EXPECT_EQ(h.loop->pendingTimers(), 1u);  // only the scheduled prediction
}

}  // namespace
}  // namespace murvel

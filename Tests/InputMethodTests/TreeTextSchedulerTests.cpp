#include "InputMethod/TreeTextScheduler.hpp"
#include "MurvelAppCore/ManualMainLoop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace murvel::InputMethod {
namespace {

using std::chrono::milliseconds;

// A field read from the tree whose reads wait for answer(), on a loop whose
// time the test moves.
struct FakeTreeField final : TreeTextSource {
    bool fromTree = true, losesFastKeys = false;
    std::uint64_t generation = 1;
    std::string before;                                    // the tree's text before the caret
    std::vector<std::function<void(TreeTextRead)>> reads;  // asked, not answered yet
    bool readsTextFromTree() override { return fromTree; }
    void treeTextWanted() override {}
    bool treeReadsLoseFastKeys() override { return losesFastKeys; }
    std::uint64_t focusGeneration() override { return generation; }
    void readTreeText(std::function<void(TreeTextRead)> done) override { reads.push_back(std::move(done)); }
    void answer() {
        auto asked = std::move(reads);
        reads.clear();
        for (auto& done : asked) done(TreeTextRead{TextAroundCaret{before, "", std::nullopt}});
    }
};

// A scheduler over that field, with the pipeline's count of new texts.
struct Scheduled {
    std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>();
    FakeTreeField field;
    TreeTextScheduler tree{field, loop};
    int treeTexts = 0;
    explicit Scheduled(bool losesFastKeys = false) {
        field.losesFastKeys = losesFastKeys;
        tree.setOnTreeText([this] { ++treeTexts; });
    }

    // The field focused holding `text`, read once.
    void focus(const std::string& text) {
        field.before = text;
        tree.noteFocusChanged();
        EXPECT_EQ(field.reads.size(), 1u) << "a new field is read at once";
        field.answer();
    }
    void type(const char* text) { tree.noteKey({KeyKind::character, text}); }
    // Moves time on a millisecond at a time until the tree is asked: how
    // long that took (two seconds at most).
    std::optional<int> untilAsked() {
        for (int waited = 0; waited <= 2000; ++waited) {
            if (!field.reads.empty()) return waited;
            loop->advance(milliseconds(1));
        }
        return std::nullopt;
    }
    std::optional<std::string> current() {
        const TreeTextScheduler::Text* t = tree.current();
        return t ? std::optional<std::string>(t->before) : std::nullopt;
    }
};

// Each read is served by the application's main loop, the one its keys wait
// for: the tree is read once the keys pause, and after keys faster than a
// person types, in a client that loses keys to the reads, only after a longer
// pause, across a tool's short gaps between its runs of keys too.
TEST(TreeTextSchedulerTest, TheTreeIsReadOnceTheKeysPause) {
    struct Case {
        bool losesFastKeys;
        std::vector<int> gapsMs;  // before each key
        int readAfterMs;          // since the last key
    } cases[] = {
        {true, {60, 60, 60, 60}, 40},
        {true, {15, 15, 15, 15, 15, 15}, 300},
        {false, {15, 15, 15, 15, 15, 15}, 40},
        {true, {15, 15, 15, 15, 90, 15}, 300},
        {true, {15, 15, 15, 15, 350, 15}, 300},
        {true, {15, 15, 15, 15, 1100, 60}, 40},
    };
    for (const Case& c : cases) {
        std::string gaps;
        for (int g : c.gapsMs) gaps += " " + std::to_string(g);
        SCOPED_TRACE(std::string(c.losesFastKeys ? "loses fast keys" : "keeps them") + ", gaps" + gaps + " ms");
        Scheduled s(c.losesFastKeys);
        s.focus("");
        for (int gap : c.gapsMs) {
            // A read begun between the keys is answered, with what they typed.
            for (int ms = 0; ms < gap; ++ms) {
                s.loop->advance(milliseconds(1));
                s.field.answer();
            }
            s.type("e");
            s.field.before += "e";
        }
        EXPECT_EQ(s.untilAsked(), c.readAfterMs);
    }
}

// A key makes what was read old; a read that does not show the keys typed
// since is no text yet, read again shortly (with room for the keys where the
// reads cost the client keys), a dozen times at most; the one that shows them
// is handed on, and the pipeline told.
TEST(TreeTextSchedulerTest, AReadFromBeforeTheKeysEffectIsRetried) {
    for (bool losesFastKeys : {false, true}) {
        SCOPED_TRACE(losesFastKeys ? "loses fast keys" : "keeps them");
        Scheduled s(losesFastKeys);
        s.focus("See you tom");
        ASSERT_EQ(s.current(), "See you tom");
        EXPECT_EQ(s.treeTexts, 1);

        s.type("o");
        EXPECT_FALSE(s.current()) << "the key made the read old";
        ASSERT_EQ(s.untilAsked(), 40);
        s.field.answer();  // still "See you tom"
        EXPECT_FALSE(s.current()) << "a read from before the key's effect";
        EXPECT_EQ(s.untilAsked(), losesFastKeys ? 100 : 15) << "read again";
        s.field.before = "See you tomo";
        s.field.answer();
        EXPECT_EQ(s.current(), "See you tomo");
        EXPECT_EQ(s.treeTexts, 2);

        // A tree that never shows the key is given up on.
        s.type("r");
        int reads = 0;
        for (int ms = 0; ms < 5000; ++ms) {
            s.loop->advance(milliseconds(1));
            if (!s.field.reads.empty()) ++reads;
            s.field.answer();
        }
        EXPECT_EQ(reads, 13) << "the first read and its twelve retries";
        EXPECT_EQ(s.loop->pendingTimers(), 0u);
        EXPECT_FALSE(s.current());
        EXPECT_EQ(s.treeTexts, 2);
    }
}

// The press is seen as the client gets it: the tree is read once the click
// has reached the client, and what it reads then is the text before the
// clicked caret, whatever was typed before the click.
TEST(TreeTextSchedulerTest, AClickIsReadOnceItReachedTheClient) {
    Scheduled s;
    s.focus("abc");
    s.type("d");
    s.field.before = "abcd";
    ASSERT_EQ(s.untilAsked(), 40);
    s.field.answer();
    ASSERT_EQ(s.current(), "abcd");

    s.tree.noteClick();
    EXPECT_FALSE(s.current()) << "a click makes what was read old";
    s.field.before = "ab";
    EXPECT_EQ(s.untilAsked(), 120);
    s.field.answer();
    EXPECT_EQ(s.current(), "ab") << "the keys typed before the click end nothing";

    // A caret that moved by itself likewise ends what the keys typed.
    s.type("x");
    s.tree.noteCaretMoved();
    s.tree.noteCaretJumped();
    s.tree.request();
    s.field.before = "a";
    ASSERT_TRUE(s.untilAsked());
    s.field.answer();
    EXPECT_EQ(s.current(), "a");
}

// One read at a time: a caret move while one is out reads again as it comes
// back, and only the read made since the move is handed on; a read for the
// field focused before is dropped.
TEST(TreeTextSchedulerTest, OnlyAReadSinceTheLastMoveOfThisFocusCounts) {
    Scheduled s;
    s.focus("tomo");
    ASSERT_EQ(s.treeTexts, 1);
    s.tree.noteCaretMoved();
    s.tree.request();
    ASSERT_EQ(s.field.reads.size(), 1u);
    s.tree.noteCaretMoved();
    s.tree.request();
    EXPECT_EQ(s.field.reads.size(), 1u) << "a second read while one is out";
    s.field.before = "tomor";
    s.field.answer();
    EXPECT_FALSE(s.current()) << "read before the last move";
    EXPECT_EQ(s.treeTexts, 1);
    ASSERT_EQ(s.field.reads.size(), 1u) << "asked again as the old read came back";
    s.field.before = "tomorr";
    s.field.answer();
    EXPECT_EQ(s.current(), "tomorr");
    EXPECT_EQ(s.treeTexts, 2);

    s.tree.noteCaretMoved();
    s.tree.request();
    ++s.field.generation;  // another field meanwhile
    s.field.before = "other field";
    s.field.answer();
    EXPECT_FALSE(s.current());
    EXPECT_EQ(s.treeTexts, 2);

    // A field whose text is not read from the tree is never asked.
    s.field.fromTree = false;
    s.tree.noteFocusChanged();
    s.type("a");
    s.tree.noteClick();
    s.loop->advance(milliseconds(500));
    EXPECT_TRUE(s.field.reads.empty());
    EXPECT_EQ(s.loop->pendingTimers(), 0u);
}

// Gone with a read out and its timer running: neither comes back to it.
TEST(TreeTextSchedulerTest, NothingReachesASchedulerThatIsGone) {
    auto loop = std::make_shared<ManualMainLoop>();
    FakeTreeField field;
    auto tree = std::make_unique<TreeTextScheduler>(field, loop);
    tree->noteFocusChanged();
    tree->noteKey({KeyKind::character, "a"});
    ASSERT_EQ(field.reads.size(), 1u);
    ASSERT_EQ(loop->pendingTimers(), 1u);
    tree.reset();
    EXPECT_EQ(loop->pendingTimers(), 0u);
    field.answer();
    loop->advance(milliseconds(100));
}

}  // namespace
}  // namespace murvel::InputMethod

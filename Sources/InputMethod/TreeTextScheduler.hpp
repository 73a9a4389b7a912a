#pragma once

// When the text around the caret is read from the accessibility tree, for the
// clients whose IBus report of it cannot be trusted or is missing (browsers,
// mail and office: Firefox sends its text for a while, late, and then no
// more). Each read is served by the application's main loop, the one its keys
// wait for, so the tree is read once the keys pause, once a click has reached
// the client, and again shortly while a read does not show the keys typed yet.
// One request at a time, again when the caret moved meanwhile; only a read made
// since the caret's last move (a key counts as one) is handed on.

#include "InputMethod/KeyClassification.hpp"
#include "MurvelAppCore/MainLoop.hpp"
#include "MurvelCore/Geometry.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace murvel::InputMethod {

// The tree's focused text around the caret, and the caret's place.
struct TextAroundCaret {
    std::string before, after;
    std::optional<Rect> caret;
};

// One read of the tree, with how long it waited for the accessibility thread
// and took there (for the trace).
struct TreeTextRead {
    std::optional<TextAroundCaret> found;
    std::chrono::steady_clock::duration waited{}, took{};
};

// What the scheduler asks of the focused field and the desktop.
class TreeTextSource {
public:
    virtual ~TreeTextSource() = default;
    // Whether the focused field's text is read from the tree at all.
    virtual bool readsTextFromTree() = 0;
    // A read is about to be decided on: whatever else the text's use depends on
    // (the field's role) may be asked for now.
    virtual void treeTextWanted() = 0;
    // Whether the application loses keys to reads made among fast keys (Gecko).
    virtual bool treeReadsLoseFastKeys() = 0;
    // The focus the field belongs to; a read for an earlier one is dropped.
    virtual std::uint64_t focusGeneration() = 0;
    // Reads the text around the caret off the main loop and hands it to
    // `done` on the main loop.
    virtual void readTreeText(std::function<void(TreeTextRead)> done) = 0;
};

class TreeTextScheduler {
public:
    struct Text {
        std::uint64_t generation = 0, caretMoves = 0;
        std::string before, after;
        std::optional<Rect> caret;
    };

    TreeTextScheduler(TreeTextSource& source, std::shared_ptr<MainLoop> loop);
    ~TreeTextScheduler();
    TreeTextScheduler(const TreeTextScheduler&) = delete;
    TreeTextScheduler& operator=(const TreeTextScheduler&) = delete;

    // The clock the pause after the last key is timed by (tests set their own).
    void setClock(std::function<std::chrono::steady_clock::time_point()> now) { now_ = std::move(now); }
    // Called when a read of the tree brought a new text or caret.
    void setOnTreeText(std::function<void()> changed) { onTreeText_ = std::move(changed); }

    // A new field: nothing typed in it yet, and what was read is old.
    void noteFocusChanged();
    // A key reached the pipeline: whatever the tree said of the text is old.
    void noteKey(const ClassifiedKey& key);
    // A pointer button was pressed: the keys typed are no longer known to end
    // the text before the caret, and the tree is read once the click has
    // reached the client.
    void noteClick();
    // The client reported a caret move: what was read is old (request() reads again).
    void noteCaretMoved();
    // The caret moved with no key: the keys typed are not the text before it.
    void noteCaretJumped();
    // Reads the tree now, or once it may be read.
    void request();

    // The text read since the caret's last move, where it shows every
    // character typed since the last key whose effect is not known; null else.
    const Text* current();
    // How long until the tree may be read: the keys have paused, the longer
    // after fast keys in a client that loses keys to the reads, and a click
    // has reached the client; zero once it may.
    std::chrono::milliseconds untilTreeMayBeRead();

private:
    // Whether a read shows every character typed since the last key whose
    // effect is not known: browsers update their tree a moment after a key.
    bool showsTypedTail(const Text& t) const;
    // Reads again shortly (after a key, or a read from before the key's effect).
    void schedule(std::chrono::milliseconds atLeast = std::chrono::milliseconds(0));
    // How long until the keys have paused long enough for the tree to be
    // read; zero once they have.
    std::chrono::milliseconds untilKeysPause() const;
    void received(std::uint64_t generation, std::uint64_t moves, TreeTextRead read);

    TreeTextSource& source_;
    std::shared_ptr<MainLoop> loop_;
    std::function<std::chrono::steady_clock::time_point()> now_;
    std::function<void()> onTreeText_;
    int fastKeys_ = 0;         // keys in a row that came faster than a person types
    bool toolTyping_ = false;  // such keys came, and have not paused since
    std::optional<std::chrono::steady_clock::time_point> clickedAt_;
    std::optional<std::chrono::steady_clock::time_point> lastKeyAt_;
    MainLoop::TimerID timer_ = 0;
    int retries_ = 0;
    std::string typedTail_;
    std::optional<Text> text_;
    std::uint64_t caretMoves_ = 0;
    bool pending_ = false, again_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace murvel::InputMethod

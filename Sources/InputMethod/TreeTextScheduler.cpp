#include "InputMethod/TreeTextScheduler.hpp"

#include "InputMethod/ImeTrace.hpp"

#include <algorithm>
#include <string_view>

namespace murvel::InputMethod {

namespace {

// The tree is read once the keys pause this long. Each read is served by the
// application's main loop, the one its keys wait for, and GTK's IBus modules
// hand keys on asynchronously: Firefox and Thunderbird lose keys (most often
// the second of a doubled letter: "meet" → "met") when that loop is kept busy
// while they come, several times as many with a read after every key. The
// capture waits longer than this for the keys to settle anyway.
constexpr std::chrono::milliseconds keysPauseBeforeRead{40};
// Keys closer than this, several in a row, are no person's typing (a fast
// typist's rollover gives a pair or two); after them a client whose keys the
// reads disturb is read once they have paused longer than a tool's typing
// does between its runs.
constexpr std::chrono::milliseconds fastestKeysOfAPerson{35};
constexpr int fastKeysInARow = 3;
constexpr std::chrono::milliseconds pauseAfterFastKeys{300};
constexpr std::chrono::milliseconds toolTypingEnds{1000};
constexpr std::chrono::milliseconds clickReachesClient{120};

// Whether `text` ends with the typed `tail`, where a page may hold a typed
// space as a no-break space (a contenteditable does at a line's end).
bool endsWithTyped(std::string_view text, std::string_view tail) {
    std::size_t from = text.size() > 2 * tail.size() ? text.size() - 2 * tail.size() : 0;
    while (from > 0 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;
    std::string plain;
    plain.reserve(text.size() - from);
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text.compare(i, 2, "\xC2\xA0") == 0) {
            plain += ' ';
            ++i;
        } else {
            plain += text[i];
        }
    }
    return std::string_view(plain).ends_with(tail);
}

}  // namespace

TreeTextScheduler::TreeTextScheduler(TreeTextSource& source, std::shared_ptr<MainLoop> loop)
    : source_(source), loop_(std::move(loop)), now_([loop = loop_.get()] { return loop->now(); }) {}

TreeTextScheduler::~TreeTextScheduler() {
    if (timer_) loop_->cancelTimer(timer_);
}

void TreeTextScheduler::noteFocusChanged() {
    typedTail_.clear();
    ++caretMoves_;
    request();
}

void TreeTextScheduler::noteKey(const ClassifiedKey& key) {
    ++caretMoves_;
    const auto now = now_();
    fastKeys_ = lastKeyAt_ && now - *lastKeyAt_ < fastestKeysOfAPerson ? fastKeys_ + 1 : 0;
    // A tool types in runs (a line, then its BackSpaces) with short gaps
    // between them: those gaps are no pause, and the keys stay a tool's until
    // they stop for a while. A busy client hands keys on in bursts, with
    // gaps longer than the reads wait for between them.
    if (fastKeys_ >= fastKeysInARow) {
        toolTyping_ = true;
    } else if (!lastKeyAt_ || now - *lastKeyAt_ >= toolTypingEnds) {
        toolTyping_ = false;
    }
    lastKeyAt_ = now;
    constexpr std::size_t longestTail = 16;
    switch (key.kind) {
        case KeyKind::character:
            typedTail_ += key.text;
            if (typedTail_.size() > longestTail) {
                std::size_t cut = typedTail_.size() - longestTail;
                while (cut < typedTail_.size() && (static_cast<unsigned char>(typedTail_[cut]) & 0xC0) == 0x80) ++cut;
                typedTail_.erase(0, cut);
            }
            break;
        case KeyKind::deletion:
            if (!typedTail_.empty()) {
                std::size_t end = typedTail_.size() - 1;
                while (end > 0 && (static_cast<unsigned char>(typedTail_[end]) & 0xC0) == 0x80) --end;
                typedTail_.erase(end);
            }
            break;
        case KeyKind::escape:
            break;
        default:
            typedTail_.clear();
            break;
    }
    if (!source_.readsTextFromTree()) return;
    // Some clients (Chromium) report no caret move for a typed key.
    retries_ = 0;
    schedule();
}

void TreeTextScheduler::noteClick() {
    typedTail_.clear();
    ++caretMoves_;
    // The client reports the clicked caret only with its next key (Gecko):
    // its tree knows it at once.
    clickedAt_ = now_();
    if (!source_.readsTextFromTree()) return;
    retries_ = 0;
    schedule();
}

void TreeTextScheduler::noteCaretMoved() {
    ++caretMoves_;
}

void TreeTextScheduler::noteCaretJumped() {
    typedTail_.clear();
}

bool TreeTextScheduler::showsTypedTail(const Text& t) const {
    return endsWithTyped(t.before, typedTail_);
}

std::chrono::milliseconds TreeTextScheduler::untilKeysPause() const {
    if (!lastKeyAt_) return std::chrono::milliseconds(0);
    const auto since = now_() - *lastKeyAt_;
    if (since >= keysPauseBeforeRead) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(keysPauseBeforeRead - since);
}

std::chrono::milliseconds TreeTextScheduler::untilTreeMayBeRead() {
    auto pause = untilKeysPause();
    // The press is seen here as the client gets it: read before the client
    // has handled it, the tree still holds the old caret.
    if (clickedAt_) {
        const auto since = now_() - *clickedAt_;
        if (since < clickReachesClient)
            pause = std::max(pause, std::chrono::ceil<std::chrono::milliseconds>(clickReachesClient - since));
    }
    if (pause.count() > 0 || !lastKeyAt_ || !toolTyping_) return pause;
    if (!source_.treeReadsLoseFastKeys()) return pause;
    const auto since = now_() - *lastKeyAt_;
    if (since >= pauseAfterFastKeys) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(pauseAfterFastKeys - since);
}

void TreeTextScheduler::schedule(std::chrono::milliseconds atLeast) {
    if (timer_) return;
    constexpr std::chrono::milliseconds again{15};
    const auto delay = std::max({again, atLeast, untilTreeMayBeRead()});
    timer_ = loop_->startTimer(delay, [this] {
        timer_ = 0;
        request();
    });
}

void TreeTextScheduler::request() {
    if (!source_.readsTextFromTree()) return;
    source_.treeTextWanted();
    if (untilTreeMayBeRead().count() > 0) {
        schedule();
        return;
    }
    if (pending_) {
        again_ = true;
        return;
    }
    pending_ = true;
    again_ = false;
    const std::uint64_t generation = source_.focusGeneration(), moves = caretMoves_;
    std::weak_ptr<int> alive = alive_;
    source_.readTreeText([this, alive, generation, moves](TreeTextRead read) {
        if (alive.lock()) received(generation, moves, std::move(read));
    });
}

void TreeTextScheduler::received(std::uint64_t generation, std::uint64_t moves, TreeTextRead read) {
    pending_ = false;
    const std::optional<TextAroundCaret>& found = read.found;
    auto ms = [](auto d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    imeTrace("tree text: %s, caret %s, %s (waited %lld ms, read in %lld ms)", found ? "read" : "none",
             found && found->caret ? "placed" : "-", moves == caretMoves_ ? "current" : "old", ms(read.waited),
             ms(read.took));
    bool changed = false;
    if (found && source_.focusGeneration() == generation) {
        changed = !text_ || text_->generation != generation || text_->before != found->before ||
                  text_->after != found->after || text_->caret != found->caret;
        text_ = Text{generation, moves, found->before, found->after, found->caret};
    }
    if (again_) {
        request();
    } else if (found && moves == caretMoves_ && text_ && !showsTypedTail(*text_)) {
        // From before the last key's effect: again in a moment, a few times.
        // Reads one after the other keep Gecko's main loop from the
        // key they wait for (its text came half a second late): they
        // leave it room, and its own report of the key asks again.
        constexpr int mostRetries = 12;
        constexpr std::chrono::milliseconds roomForKeys{100};
        const bool spaced = source_.treeReadsLoseFastKeys();
        if (++retries_ <= mostRetries) schedule(spaced ? roomForKeys : std::chrono::milliseconds(0));
    } else if (changed && moves == caretMoves_ && onTreeText_) {
        onTreeText_();
    }
}

const TreeTextScheduler::Text* TreeTextScheduler::current() {
    if (!text_) return nullptr;
    if (text_->generation != source_.focusGeneration() || text_->caretMoves != caretMoves_) return nullptr;
    if (!showsTypedTail(*text_)) return nullptr;
    return &*text_;
}

}  // namespace murvel::InputMethod

#pragma once

// Our edits on their way to a client that reports its text late (GTK 4 typing
// fast is several commits ahead of its reports), matched against the texts it
// reports, so that the field is known as it will be once they have all landed
// and a change that none of them explains is known to be the client's own.

#include "InputMethod/FieldText.hpp"

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace murvel::InputMethod {

class EditTracker {
public:
    // An edit of ours sent to the client: `erase` scalars before the caret
    // deleted (no selection then), or `text` put in place of the selection.
    struct Edit {
        std::uint32_t erase = 0;
        std::string text;
    };
    enum class Settled { unchanged, ours, other };

    void note(Edit edit);
    void forget();
    // A reset, or a key the client handled itself: a selection may stand
    // unseen, and after a reset our edits land wherever its caret is now.
    void noteReset();
    void noteClientKey() { surelyNoSelection_ = false; }

    bool inFlight() const { return !edits_.empty(); }
    std::size_t count() const { return edits_.size(); }

    // The field as it will be once the client has applied every edit of ours
    // it has not reported yet.
    FieldText expected(const FieldText& base) const;
    // Drops the edits the client's text `now` shows applied; `base` is the
    // text it reported before, null when that is unknown or stale.
    Settled settle(const FieldText* base, const FieldText& now);

    // Why BackSpace, applied by the engine to the text as it will be, might
    // not do what the client's own does (which takes a selection or a whole
    // cluster); null when it surely deletes one plain character.
    const char* whyBackSpaceIsUnsure(const FieldText& base) const;

    // The blanks a text view's own Tab handling put at the caret between two
    // texts, all else the same; nothing when `now` is any other change.
    static std::optional<std::string> tabFill(const FieldText& before, const FieldText& now);

    // How far the search for our edits in a text of the client's own making
    // looks (where a run may begin, and how long it may be), and after how
    // many texts none of them explains they count as lost.
    static constexpr std::size_t maxEditsBehindText = 32;
    static constexpr int maxUnexplainedTexts = 4;

private:
    static void apply(FieldText& state, const Edit& edit);

    // Oldest first. Typing fast, several are in flight at once, and the
    // client's text catches up one edit at a time.
    std::deque<Edit> edits_;
    // Whether the client's last text came before all of edits_ (after a text
    // of its own making, any first of them may show in it already).
    bool editsFollowText_ = true;
    int unexplainedTexts_ = 0;
    // Whether the field surely has no selection: GTK 4's IBus module reports
    // an entry's selection anchor as the caret, so after a focus, a reset or a
    // key the client handled itself a selection may stand unseen; one of our
    // commits replaces it.
    bool surelyNoSelection_ = false;
};

}  // namespace murvel::InputMethod

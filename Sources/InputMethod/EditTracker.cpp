#include "InputMethod/EditTracker.hpp"

#include "InputMethod/ImeTrace.hpp"

namespace murvel::InputMethod {

void EditTracker::apply(FieldText& state, const Edit& edit) {
    if (edit.erase > 0) state.eraseBeforeCaret(edit.erase);
    if (!edit.text.empty()) state.replaceSelection(edit.text);
}

void EditTracker::note(Edit edit) {
    // A busy client can be hundreds of keys behind; one that applies none
    // (a read-only field) is no reason to keep them all.
    if (edits_.size() >= 4096) forget();
    // A commit takes the place of any selection: none stands after it.
    if (!edit.text.empty()) surelyNoSelection_ = true;
    edits_.push_back(std::move(edit));
}

void EditTracker::forget() {
    edits_.clear();
    editsFollowText_ = true;
    unexplainedTexts_ = 0;
}

void EditTracker::noteReset() {
    editsFollowText_ = false;
    surelyNoSelection_ = false;
}

FieldText EditTracker::expected(const FieldText& base) const {
    FieldText state = base;
    for (const Edit& edit : edits_) apply(state, edit);
    return state;
}

EditTracker::Settled EditTracker::settle(const FieldText* base, const FieldText& now) {
    if (base && *base == now) return Settled::unchanged;
    if (edits_.empty()) {
        forget();
        return Settled::other;
    }
    if (base) {
        // The client applies our edits in order: this text shows the base
        // with some first of them applied. After a text of the client's own
        // making, some of them may show in the base already: then any run.
        // The client reports its text after each commit, so a run is short.
        const std::size_t firsts = editsFollowText_ ? 1 : std::min(edits_.size(), maxEditsBehindText);
        for (std::size_t from = 0; from < firsts; ++from) {
            const std::size_t end = editsFollowText_ ? edits_.size() : std::min(edits_.size(), from + maxEditsBehindText);
            FieldText state = *base;
            for (std::size_t k = from; k < end; ++k) {
                apply(state, edits_[k]);
                if (state == now) {
                    edits_.erase(edits_.begin(), edits_.begin() + static_cast<std::ptrdiff_t>(k + 1));
                    editsFollowText_ = true;
                    unexplainedTexts_ = 0;
                    return Settled::ours;
                }
            }
        }
    }
    // A text that ends at its caret with everything we typed shows it all
    // (the first text after a focus or a reset has no base to compare with).
    std::string typed;
    for (const Edit& edit : edits_) {
        if (edit.erase > 0) {
            typed.clear();
            break;
        }
        typed += edit.text;
    }
    if (!typed.empty() && !now.hasSelection() && now.beforeCaret().ends_with(typed)) {
        forget();
        return Settled::ours;
    }
    // Changed some other way (the client's own edit, or a state between two
    // steps of one of ours, as when a commit first deletes a selection we
    // could not see). Our edits are still on their way and may show in the
    // texts to come; only after several texts that none of them explains are
    // they taken as lost.
    editsFollowText_ = false;
    if (++unexplainedTexts_ >= maxUnexplainedTexts) {
        imeTrace("texts explain none of %zu edits in flight", edits_.size());
        forget();
    }
    return Settled::other;
}

const char* EditTracker::whyBackSpaceIsUnsure(const FieldText& base) const {
    // The client's own BackSpace takes a selection whole, and an entry's
    // selection is never reported (its anchor comes as the caret).
    if (!surelyNoSelection_) return "a selection may stand";
    const FieldText s = expected(base);
    if (s.cursor == 0) return "at the start";
    if (s.hasSelection()) return "a selection";
    const char32_t before = scalarAt(s.text, s.cursor - 1);
    const char32_t beforeThat = s.cursor >= 2 ? scalarAt(s.text, s.cursor - 2) : 0;
    const char32_t after = scalarAt(s.text, s.cursor);
    // Printable ASCII is a cluster of its own, unless a prepended mark
    // (U+0600 and up) comes before it or a combining one (U+0300 and up) after.
    const bool plain = before >= 0x20 && before <= 0x7e && beforeThat < 0x600 && after < 0x300;
    return plain ? nullptr : "not one plain character";
}

namespace {

// One tab, or spaces to the next tab stop.
bool isTabFill(std::string_view s) {
    if (s == "\t") return true;
    if (s.empty() || s.size() > 16) return false;
    for (char c : s)
        if (c != ' ') return false;
    return true;
}

}  // namespace

std::optional<std::string> EditTracker::tabFill(const FieldText& before, const FieldText& now) {
    if (before.hasSelection() || now.hasSelection() || now.cursor <= before.cursor) return std::nullopt;
    const std::string head = scalarSlice(before.text, 0, before.cursor);
    std::string inserted = scalarSlice(now.text, before.cursor, now.cursor);
    if (!isTabFill(inserted) || now.text.size() != before.text.size() + inserted.size()) return std::nullopt;
    const std::string_view text = now.text;
    if (text.substr(0, head.size()) != head ||
        text.substr(head.size() + inserted.size()) != std::string_view(before.text).substr(head.size()))
        return std::nullopt;
    return inserted;
}

}  // namespace murvel::InputMethod

// After an acceptance the host field takes a moment to show the inserted
// text. The ghost's remainder stays where it was until the field shows the
// insertion or the caret moves, and predictions wait for the insertion.

#include "MurvelAppCore/Coordinator.hpp"

#include "MurvelBase/Unicode.hpp"

namespace murvel {

namespace {

// Blanks and tabs, but not line breaks: an accepted line break must show.
bool isBlank(std::string_view character) {
    return Unicode::isWhitespace(character) && !Unicode::isLineBreak(character);
}

std::string_view trimmedBlanks(std::string_view text) {
    std::size_t start = text.size();
    std::size_t end = 0;
    std::size_t offset = 0;
    Unicode::forEachCharacter(text, [&](std::string_view character) {
        if (!isBlank(character)) {
            if (start == text.size()) start = offset;
            end = offset + character.size();
        }
        offset += character.size();
        return true;
    });
    return start >= end ? std::string_view{} : text.substr(start, end - start);
}

std::string_view droppingTrailingWhitespace(std::string_view text) {
    std::size_t end = 0;
    std::size_t offset = 0;
    Unicode::forEachCharacter(text, [&](std::string_view character) {
        offset += character.size();
        if (!Unicode::isWhitespace(character)) end = offset;
        return true;
    });
    return text.substr(0, end);
}

}  // namespace

void Coordinator::notePendingInsertion(std::string_view text) {
    const std::string_view trimmed = trimmedBlanks(text);
    if (trimmed.empty()) return;
    pendingInsertion_ = std::string(trimmed);
    pendingInsertionUntil_ = loop_->now() + pendingInsertionWindow;
}

bool Coordinator::contextReflectsPendingInsertion(const TextContext& context) const {
    if (!pendingInsertion_) return true;
    const std::string_view text = droppingTrailingWhitespace(context.textBeforeCursor);
    const std::size_t pendingChars = Unicode::characterCount(*pendingInsertion_);
    if (pendingChars == 0) return true;
    if (Unicode::characterCount(text) < pendingChars) return false;
    return Unicode::canonicallyEqual(Unicode::suffix(text, pendingChars), *pendingInsertion_);
}

bool Coordinator::reflectsPendingInsertion(const TextContext& context) {
    if (!pendingInsertion_) return true;
    if (contextReflectsPendingInsertion(context)) {
        pendingInsertion_.reset();
        confirmAnchor();
        return true;
    }
    if (loop_->now() >= pendingInsertionUntil_) {
        pendingInsertion_.reset();
        return true;
    }
    return false;
}

void Coordinator::cancelAcceptDisplayTask() {
    if (acceptDisplayTimer_) {
        loop_->cancelTimer(*acceptDisplayTimer_);
        acceptDisplayTimer_.reset();
    }
}

void Coordinator::stageAcceptDisplay() {
    cancelAcceptDisplayTask();
    pendingAcceptDisplay_ = true;
    preAcceptBounds_ = activeBounds_;
    acceptDisplayDeadlineAt_ = loop_->now() + acceptDisplayDeadline;
    std::weak_ptr<int> alive = alive_;
    acceptDisplayTimer_ = loop_->startTimer(acceptDisplayPollInterval, [this, alive] {
        if (alive.lock()) pollAcceptDisplay();
    });
}

void Coordinator::pollAcceptDisplay() {
    acceptDisplayTimer_.reset();
    if (!pendingAcceptDisplay_) return;
    if (const auto context = capture_->capture()) {
        if (context->source == ContextSource::accessibility && contextReflectsPendingInsertion(*context)) {
            pendingInsertion_.reset();
            confirmAnchor();
            applyPendingAcceptDisplay(context->caretBounds);
            return;
        }
        // A context from the keystroke buffer is judged by its caret alone.
        if (context->caretBounds && (!preAcceptBounds_ || *preAcceptBounds_ != *context->caretBounds)) {
            applyPendingAcceptDisplay(context->caretBounds);
            return;
        }
    }
    if (loop_->now() < acceptDisplayDeadlineAt_) {
        std::weak_ptr<int> alive = alive_;
        acceptDisplayTimer_ = loop_->startTimer(acceptDisplayPollInterval, [this, alive] {
            if (alive.lock()) pollAcceptDisplay();
        });
        return;
    }
    finishAcceptDisplayAtDeadline();
}

void Coordinator::finishAcceptDisplayAtDeadline() {
    auto caret = capture_->caretBounds();
    // A caret that never moved says the field never took the insertion in.
    if (caret && preAcceptBounds_ && *caret == *preAcceptBounds_) caret.reset();
    applyPendingAcceptDisplay(caret);
}

void Coordinator::applyPendingAcceptDisplay(const std::optional<Rect>& bounds) {
    if (!pendingAcceptDisplay_) return;
    pendingAcceptDisplay_ = false;
    preAcceptBounds_.reset();
    cancelAcceptDisplayTask();
    if (active_ && bounds) {
        activeBounds_ = bounds;
        renderActive();
        return;
    }
    activeBounds_.reset();
    overlay_->hide();
    if (!active_) activeStyle_ = TextStyle{};
}

void Coordinator::anchorActive() {
    anchorIndex_ = capture_->caretIndex();
    unconfirmedUnits_ = 0;
}

void Coordinator::advanceAnchor(std::string_view text) {
    if (!anchorIndex_) return;
    const auto units = static_cast<std::int64_t>(Unicode::utf16Length(text));
    *anchorIndex_ += units;
    unconfirmedUnits_ += units;
}

bool Coordinator::caretIndexExplained(std::int64_t index) {
    if (!anchorIndex_) return true;
    if (index == *anchorIndex_) {
        unconfirmedUnits_ = 0;
        return true;
    }
    // The field has not caught up with every key or insertion yet.
    return index < *anchorIndex_ && index >= *anchorIndex_ - unconfirmedUnits_;
}

void Coordinator::confirmAnchor() {
    // The field shows what was accepted: its caret is where the ghost goes on.
    if (const auto index = capture_->caretIndex()) caretIndexExplained(*index);
}

void Coordinator::handleCaretMoved() {
    placeAccessory();
    if (!suggestionsLive()) return;
    if (!active_ && !pendingAcceptDisplay_) return;
    const auto index = capture_->caretIndex();
    // A ghost shown while the caret's index was not known (a browser's text is
    // read from the accessibility tree, a moment after each key) is anchored
    // where the field's first report puts the caret.
    if (index && active_ && !anchorIndex_) {
        anchorIndex_ = index;
        unconfirmedUnits_ = 0;
    }
    if (index && !caretIndexExplained(*index)) {
        // The caret went elsewhere in the text (a click): the ghost no longer
        // continues the text before it. The new place gets its own prediction.
        capture_->resetBuffer();
        pendingInsertion_.reset();
        dismiss(SessionStats::GhostFate::superseded);
        schedulePredict();
        return;
    }
    const auto caret = capture_->caretBounds();
    if (!caret) return;
    if (!pendingAcceptDisplay_) {
        activeBounds_ = caret;
        renderActive();
        return;
    }
    if (const auto context = capture_->capture()) {
        if (context->source == ContextSource::accessibility && contextReflectsPendingInsertion(*context)) {
            pendingInsertion_.reset();
            confirmAnchor();
            applyPendingAcceptDisplay(context->caretBounds ? context->caretBounds : caret);
            return;
        }
    }
    if (preAcceptBounds_ && *preAcceptBounds_ == *caret) return;
    applyPendingAcceptDisplay(caret);
}

void Coordinator::renderActive() {
    if (active_ && activeBounds_) overlay_->show(active_->text, *activeBounds_, activeStyle_);
}

}  // namespace murvel

/*
 * Runs all its checks on the focused field before touching the text, so a failed check leaves the
 * field as it was.
 */
#include "InputMethod/AccessibleTextInserter.hpp"

#include "InputMethod/FieldRules.hpp"

namespace murvel::InputMethod {

bool AccessibleTextInserter::insert(std::string_view text, const AppPolicy&) {
    if (text.empty() || !desktop_) return false;
    auto field = desktop_->focused();
    if (!field || !field->isEditableText()) return false;
    if (auto role = field->roleName(); !role || isSecureRoleName(*role)) return false;
    if (field->selection()) return false;
    auto caret = field->caretOffset();
    auto count = field->characterCount();
    if (!caret || !count || *caret > *count) return false;
    if (!field->insertText(*caret, text)) return false;
    // The inserted text's length as the field counts it.
    auto after = field->characterCount();
    // A caret at 5 with the count going from 10 to 13 moves to 8. The result of the move is
    // ignored, since the text is already in.
    if (after && *after > *count) field->setCaretOffset(*caret + (*after - *count));
    return true;
}

}  // namespace murvel::InputMethod

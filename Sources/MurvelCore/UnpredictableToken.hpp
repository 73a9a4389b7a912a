#pragma once

// Whether a suggestion would have to guess something only the user knows: a
// web address, an e-mail address or handle, an identifier, random typing, a
// group of code characters, or the value after a label such as a password.
// A model can only copy such a value when it is already in view.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace murvel::UnpredictableToken {

enum class LabelKind { secret, account, code };

// A labelled value position found in the words before the caret.
struct ValueSlot {
    enum class Form {
        colon,    // the label word ends in ":"
        afterIs,  // the last word is "is", the label the word before it
        bare,     // the last word is the label itself
    };
    LabelKind kind = LabelKind::code;
    Form form = Form::bare;
    bool possessive = false;  // "my", "your"… one of the two words before the label

    bool isUnpredictable(std::string_view value) const;
    bool operator==(const ValueSlot&) const = default;
};

// Before generation: whether the caret sits inside such a token.
bool caretIsInside(std::string_view textBeforeCursor);
// After cleaning: whether the ghost would start inventing a number or a
// labelled value that is not in view.
bool ghostInventsValue(std::string_view textBeforeCursor, std::string_view ghost);

// The steps, usable on their own.
const std::unordered_map<std::string, LabelKind>& labels();
std::string_view currentLine(std::string_view text);
std::string_view currentToken(std::string_view line);
bool isURL(std::string_view token);
bool isAddress(std::string_view token);
bool isIdentifier(std::string_view token);
bool isKeyboardMash(std::string_view token);
bool isCodeGroup(std::string_view token);
bool continuesCodeGroups(std::string_view token, const std::vector<std::string_view>& words);
std::optional<ValueSlot> valueSlot(const std::vector<std::string_view>& words);
bool endsInsideNumber(std::string_view line);
bool isInView(std::string_view value, std::string_view text);

}  // namespace murvel::UnpredictableToken

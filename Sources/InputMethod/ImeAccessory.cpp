#include "InputMethod/ImeAccessory.hpp"

#include "InputMethod/FieldRules.hpp"

namespace murvel::InputMethod {

void ImeAccessory::show(const Rect& caret) {
    if (auto line = caretLineRect(caret, reader_ ? reader_->frame() : std::nullopt)) {
        button_->show(*line);
    } else {
        button_->hide();
    }
}

}  // namespace murvel::InputMethod

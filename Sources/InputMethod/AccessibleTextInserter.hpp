#pragma once

// Inserts accepted text at the caret of the focused field through the
// accessibility tree's editable text, then moves the caret after it (toolkits
// leave a caret at the insertion point before the new text). Refuses secret
// fields, selections (insertion would not replace them) and fields without
// editable text.

#include "InputMethod/AccessibleTree.hpp"
#include "MurvelAppCore/TextInserting.hpp"

#include <memory>

namespace murvel::InputMethod {

class AccessibleTextInserter final : public TextInserting {
public:
    explicit AccessibleTextInserter(std::shared_ptr<AccessibleDesktop> desktop) : desktop_(std::move(desktop)) {}
    bool insert(std::string_view text, const AppPolicy& policy) override;

private:
    std::shared_ptr<AccessibleDesktop> desktop_;
};

}  // namespace murvel::InputMethod

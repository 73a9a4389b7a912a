#pragma once

// Inserts accepted text through the input method: the ghost is cleared first
// (a preedit left behind would be committed with it in some clients), then
// the text is committed at the caret. The accessibility and pasteboard
// strategies go to their own inserters when the host has them, with the
// commit (and then the pasteboard) as fallbacks.

#include "InputMethod/AccessibilityThread.hpp"
#include "InputMethod/ImeSession.hpp"
#include "MurvelAppCore/TextInserting.hpp"

#include <functional>
#include <memory>

namespace murvel::InputMethod {

class ImeTextInserter final : public TextInserting {
public:
    ImeTextInserter(ImeSession& session, std::shared_ptr<AccessibilityRunner> accessibility = nullptr,
                    std::shared_ptr<TextInserting> pasteboard = nullptr)
        : session_(session), accessibility_(std::move(accessibility)), pasteboard_(std::move(pasteboard)) {}

    bool insert(std::string_view text, const AppPolicy& policy) override;

private:
    bool canCommit() const;
    bool commit(std::string_view text);
    bool insertViaAccessibility(std::string_view text, const AppPolicy& policy);

    ImeSession& session_;
    std::shared_ptr<AccessibilityRunner> accessibility_;
    std::shared_ptr<TextInserting> pasteboard_;
    // Insertions under way do nothing once the inserter is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace murvel::InputMethod

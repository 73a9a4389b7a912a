#pragma once

// Inserts accepted text through the input method: the ghost is cleared first
// (a preedit left behind would be committed with it in some clients), then
// the text is committed at the caret. The accessibility and pasteboard
// strategies go to their own inserters when the host has them.

#include "InputMethod/ImeSession.hpp"
#include "MurvelAppCore/TextInserting.hpp"

#include <memory>

namespace murvel::InputMethod {

class ImeTextInserter final : public TextInserting {
public:
    ImeTextInserter(ImeSession& session, std::shared_ptr<TextInserting> accessibility = nullptr,
                    std::shared_ptr<TextInserting> pasteboard = nullptr)
        : session_(session), accessibility_(std::move(accessibility)), pasteboard_(std::move(pasteboard)) {}

    bool insert(std::string_view text, const AppPolicy& policy) override;

private:
    bool commit(std::string_view text);

    ImeSession& session_;
    std::shared_ptr<TextInserting> accessibility_;
    std::shared_ptr<TextInserting> pasteboard_;
};

}  // namespace murvel::InputMethod

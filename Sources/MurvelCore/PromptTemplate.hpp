#pragma once

// The framing strings of one prompt style: a base layout (plain
// continuation) or a chat layout (system, user and reply turns).

#include "MurvelCore/ModelFamily.hpp"

#include <optional>
#include <string>

namespace murvel {

struct PromptTemplate {
    std::string basePromptPrefix;
    std::string completionInstructions;
    bool prefixHasInstructions = false;
    std::string systemPromptStart;  // empty: the layout has no system turn
    std::string userPromptStart;
    std::string completionPromptStart;
    std::string splitCompletionPromptStart;

    PromptTemplate() = default;
    // An absent split header equals completionPromptStart.
    PromptTemplate(std::string basePromptPrefix, std::string completionInstructions, bool prefixHasInstructions,
                   std::string systemPromptStart, std::string userPromptStart, std::string completionPromptStart,
                   std::optional<std::string> splitCompletionPromptStart = std::nullopt);

    static const PromptTemplate& continuation();
    static const PromptTemplate& chatML();
    static const PromptTemplate& gemmaTurn();
    // Base models continue plain text whatever their family.
    static const PromptTemplate& defaultFor(ModelFamily family, bool isBaseModel);

    friend bool operator==(const PromptTemplate&, const PromptTemplate&) = default;
};

}  // namespace murvel

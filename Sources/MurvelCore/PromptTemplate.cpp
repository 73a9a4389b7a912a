/*
 * Defines three ready-made prompt framings and chooses one from the model's family and kind. Each
 * preset is a static built on first use, so callers share one object and may keep the reference.
 * In the chat presets a later turn's opening string also closes the turn before it, so the pieces
 * only fit together in the order system, user, reply.
 */
#include "MurvelCore/PromptTemplate.hpp"

namespace murvel {

namespace {

constexpr const char* kInstructions =
    "Continue the user's in-progress writing from exactly where it stops. Output only the continuation.";

}  // namespace

// The split header's fallback copies the member completionPromptStart, not the parameter, which
// has been moved from by then. This relies on the member being declared before
// splitCompletionPromptStart, since members are initialised in declaration order.
PromptTemplate::PromptTemplate(std::string basePromptPrefix_, std::string completionInstructions_,
                               bool prefixHasInstructions_, std::string systemPromptStart_,
                               std::string userPromptStart_, std::string completionPromptStart_,
                               std::optional<std::string> splitCompletionPromptStart_)
    : basePromptPrefix(std::move(basePromptPrefix_)),
      completionInstructions(std::move(completionInstructions_)),
      prefixHasInstructions(prefixHasInstructions_),
      systemPromptStart(std::move(systemPromptStart_)),
      userPromptStart(std::move(userPromptStart_)),
      completionPromptStart(std::move(completionPromptStart_)),
      splitCompletionPromptStart(splitCompletionPromptStart_ ? std::move(*splitCompletionPromptStart_)
                                                             : completionPromptStart) {}

// The one preset with a split header of its own; the chat presets reuse their reply opening for
// it.
const PromptTemplate& PromptTemplate::continuation() {
    static const PromptTemplate preset(
        "I am typing the text at the end on my Linux computer. Additional context; some of it could be irrelevant:\n\n",
        "", false, "", "", "\n\nMy writing:\n\n", "\n\nThe part of my writing I am currently typing:\n\n");
    return preset;
}

const PromptTemplate& PromptTemplate::chatML() {
    static const PromptTemplate preset("", kInstructions, false, "<|im_start|>system\n",
                                       "<|im_end|>\n<|im_start|>user\n", "<|im_end|>\n<|im_start|>assistant\n");
    return preset;
}

// With no system turn, the user opening comes first and so has no end marker to write.
const PromptTemplate& PromptTemplate::gemmaTurn() {
    static const PromptTemplate preset("", kInstructions, false, "", "<start_of_turn>user\n",
                                       "<end_of_turn>\n<start_of_turn>model\n");
    return preset;
}

// A family not named here gets the ChatML framing.
const PromptTemplate& PromptTemplate::defaultFor(ModelFamily family, bool isBaseModel) {
    if (isBaseModel) return continuation();
    if (family == ModelFamily::gemma3 || family == ModelFamily::gemma4) return gemmaTurn();
    return chatML();
}

}  // namespace murvel

#pragma once

#include "MurvelCore/Predictor.hpp"

#include <memory>

namespace murvel {

// Asks the primary; when it has nothing (no answer, or empty text without a reason) asks the
// fallback. A refusal with a reason is final.
class FallbackPredictor final : public Predictor {
public:
    FallbackPredictor(std::shared_ptr<const Predictor> primary, std::shared_ptr<const Predictor> fallback)
        : primary_(std::move(primary)), fallback_(std::move(fallback)) {}

    const std::shared_ptr<const Predictor>& primary() const { return primary_; }
    const std::shared_ptr<const Predictor>& fallback() const { return fallback_; }

protected:
    std::optional<Suggestion> completeContext(const TextContext& context,
                                              const CancellationToken& cancellation) const override;
    std::optional<Suggestion> completeContextNoting(const TextContext& context, const PartialHandler& onPartial,
                                                    const CancellationToken& cancellation,
                                                    PromptNote& note) const override;

private:
    std::shared_ptr<const Predictor> primary_;
    std::shared_ptr<const Predictor> fallback_;
};

}  // namespace murvel

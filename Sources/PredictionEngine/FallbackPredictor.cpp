/*
 * Chains two predictors: partial results and the prompt note come from the primary alone, and the
 * fallback is asked only once the primary has returned without anything usable.
 */
#include "PredictionEngine/FallbackPredictor.hpp"

namespace murvel {

std::optional<Suggestion> FallbackPredictor::completeContext(const TextContext& context,
                                                             const CancellationToken& cancellation) const {
    return complete(
        context, [](const Suggestion&) {}, cancellation);
}

std::optional<Suggestion> FallbackPredictor::completeContextNoting(const TextContext& context,
                                                                   const PartialHandler& onPartial,
                                                                   const CancellationToken& cancellation,
                                                                   PromptNote& note) const {
    auto answer = primary_->complete(context, onPartial, cancellation, note);
    if (answer && (answer->isAbstained() || !answer->text.empty())) return answer;
    // A cancelled primary may come back empty as well, and that must not start the fallback for a
    // request already given up.
    if (cancellation.isCancelled()) return std::nullopt;
    return fallback_->complete(context, cancellation);
}

}  // namespace murvel

#include "PredictionEngine/FallbackPredictor.hpp"

namespace murvel {

std::optional<Suggestion> FallbackPredictor::completeContext(const TextContext& context,
                                                             const CancellationToken& cancellation) const {
    return completeContextStreaming(
        context, [](const Suggestion&) {}, cancellation);
}

std::optional<Suggestion> FallbackPredictor::completeContextStreaming(const TextContext& context,
                                                                      const PartialHandler& onPartial,
                                                                      const CancellationToken& cancellation) const {
    auto answer = primary_->complete(context, onPartial, cancellation);
    if (answer && (answer->isAbstained() || !answer->text.empty())) return answer;
    if (cancellation.isCancelled()) return std::nullopt;
    return fallback_->complete(context, cancellation);
}

}  // namespace murvel

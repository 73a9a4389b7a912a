#pragma once

// The interface every suggestion producer offers. Producers are shared by
// several tasks at once, so both operations are const and thread-safe; they
// run inside a cancellable task and should return early once the token says
// so.

#include "MurvelCore/Cancellation.hpp"
#include "MurvelCore/Suggestion.hpp"
#include "MurvelCore/TextContext.hpp"

#include <functional>
#include <optional>

namespace murvel {

class Predictor {
public:
    // Receives partial suggestions whose texts only grow; may be called from
    // any thread.
    using PartialHandler = std::function<void(const Suggestion&)>;

    virtual ~Predictor() = default;

    // Nothing: nothing to show (another producer may answer). An abstained
    // suggestion: a refusal with its reason. Otherwise text to show.
    std::optional<Suggestion> complete(const TextContext& context, const CancellationToken& cancellation = {}) const {
        return completeContext(context, cancellation);
    }
    std::optional<Suggestion> complete(const TextContext& context, const PartialHandler& onPartial,
                                       const CancellationToken& cancellation = {}) const {
        return completeContextStreaming(context, onPartial, cancellation);
    }

protected:
    virtual std::optional<Suggestion> completeContext(const TextContext& context,
                                                      const CancellationToken& cancellation) const = 0;
    // By default a producer reports no partials.
    virtual std::optional<Suggestion> completeContextStreaming(const TextContext& context, const PartialHandler&,
                                                               const CancellationToken& cancellation) const {
        return completeContext(context, cancellation);
    }
};

}  // namespace murvel

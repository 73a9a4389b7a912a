#pragma once

// The interface every suggestion producer offers. Producers are shared by
// several tasks at once, so both operations are const and thread-safe; they
// run inside a cancellable task and should return early once the token says
// so.

#include "MurvelCore/Cancellation.hpp"
#include "MurvelCore/Suggestion.hpp"
#include "MurvelCore/TextContext.hpp"

#include <cstdint>
#include <functional>
#include <optional>

namespace murvel {

// What the prompt of one prediction held, for the debug panel: measures only,
// never text. Filled by the predictor that rendered a prompt.
struct PromptNote {
    // Characters of the focused application's instructions that the rendered
    // prompt carries; nothing when no prompt was rendered.
    std::optional<std::int64_t> appInstructionChars;
};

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
        PromptNote note;
        return completeContextNoting(context, onPartial, cancellation, note);
    }
    // The same, noting what the rendered prompt held.
    std::optional<Suggestion> complete(const TextContext& context, const PartialHandler& onPartial,
                                       const CancellationToken& cancellation, PromptNote& note) const {
        return completeContextNoting(context, onPartial, cancellation, note);
    }

protected:
    virtual std::optional<Suggestion> completeContext(const TextContext& context,
                                                      const CancellationToken& cancellation) const = 0;
    // By default a producer reports no partials.
    virtual std::optional<Suggestion> completeContextStreaming(const TextContext& context, const PartialHandler&,
                                                               const CancellationToken& cancellation) const {
        return completeContext(context, cancellation);
    }
    // By default a producer renders no prompt.
    virtual std::optional<Suggestion> completeContextNoting(const TextContext& context, const PartialHandler& onPartial,
                                                            const CancellationToken& cancellation, PromptNote&) const {
        return completeContextStreaming(context, onPartial, cancellation);
    }
};

}  // namespace murvel

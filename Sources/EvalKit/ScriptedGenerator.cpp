/*
 * Answers each generation call from a callback, without running a model. The constructors that
 * take scripted data wrap it in such a callback and delegate to the one that stores it.
 * generateOutput records the request, takes the next call index, asks the callback and fills in
 * the output; one mutex guards the request list and both counters.
 */
#include "EvalKit/ScriptedGenerator.hpp"

#include "MurvelBase/Unicode.hpp"

#include <memory>

namespace murvel {

// The script sits behind a shared pointer, so copying the std::function does not copy the texts.
ScriptedGenerator::ScriptedGenerator(std::vector<std::string> texts, bool ready, std::exception_ptr failure)
    : ScriptedGenerator(ready, std::move(failure),
                        [texts = std::make_shared<const std::vector<std::string>>(std::move(texts))](
                            const GenerationRequest&, int i) -> std::optional<Answer> {
                            if (i < 0 || static_cast<std::size_t>(i) >= texts->size()) return std::nullopt;
                            return Answer{(*texts)[static_cast<std::size_t>(i)], {}, {}};
                        }) {}

ScriptedGenerator::ScriptedGenerator(Outputs outputs, bool ready, std::exception_ptr failure)
    : ScriptedGenerator(ready, std::move(failure),
                        [outputs = std::make_shared<const Outputs>(std::move(outputs))](
                            const GenerationRequest&, int i) -> std::optional<Answer> {
                            if (i < 0 || static_cast<std::size_t>(i) >= outputs->size()) return std::nullopt;
                            const auto& [text, logprobs] = (*outputs)[static_cast<std::size_t>(i)];
                            return Answer{text, logprobs, {}};
                        }) {}

ScriptedGenerator::ScriptedGenerator(Always always, bool ready)
    : ScriptedGenerator(ready, nullptr, [always = std::move(always)](const GenerationRequest&, int) {
          return std::optional<Answer>(Answer{always.text, always.logprobs, always.margins});
      }) {}

ScriptedGenerator::ScriptedGenerator(bool ready, std::exception_ptr failure, Respond respond)
    : respond_(std::move(respond)), ready_(ready), failure_(std::move(failure)) {}

std::vector<GenerationRequest> ScriptedGenerator::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

int ScriptedGenerator::resetCount() const {
    std::lock_guard guard(lock_);
    return resetCount_;
}

GenerationOutput ScriptedGenerator::generateOutput(const GenerationRequest& request, const GenerationConfig&,
                                                   const CancellationToken&) {
    // A scripted failure is thrown before anything is recorded, so failed calls leave no request
    // and use up no index.
    if (failure_) std::rethrow_exception(failure_);
    int index = 0;
    {
        // Storing the request and taking the index under one lock makes requests_[index] the
        // request that got that index.
        std::lock_guard guard(lock_);
        requests_.push_back(request);
        index = callCount_++;
    }
    // The callback runs outside the lock, so it may call requests() without deadlocking. A missing
    // answer becomes an empty one.
    Answer answer = respond_ ? respond_(request, index).value_or(Answer{}) : Answer{};
    GenerationOutput output;
    // Counted before the text is moved out. Four characters make one token, rounded down, so 10
    // characters give 2.
    output.tokenCount = static_cast<std::int64_t>(Unicode::characterCount(answer.text) / 4);
    output.text = std::move(answer.text);
    output.promptTime = 0.01;
    output.generateTime = 0.05;
    output.tokenLogprobs = std::move(answer.logprobs);
    output.tokenMargins = std::move(answer.margins);
    return output;
}

std::optional<GenerationOutput> ScriptedGenerator::generateOutputIfReady(const GenerationRequest& request,
                                                                         const GenerationConfig& config,
                                                                         const CancellationToken& cancellation) {
    // When not ready, the call records nothing and a scripted failure does not surface.
    if (!ready_) return std::nullopt;
    return generateOutput(request, config, cancellation);
}

void ScriptedGenerator::resetRetainedCache() noexcept {
    std::lock_guard guard(lock_);
    ++resetCount_;
}

}  // namespace murvel

#pragma once

// The contract between whatever asks for a continuation (the model
// predictor, the evaluation runner, the benchmark) and whatever produces one
// (the model runtime, the evaluation's scripted and replay generators).

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "MurvelCore/Cancellation.hpp"
#include "MurvelCore/CompletionPromptCleanPolicy.hpp"
#include "MurvelCore/CompletionPromptParts.hpp"
#include "MurvelCore/PromptAssemblyRecords.hpp"
#include "MurvelCore/StopMarkers.hpp"

namespace murvel {

struct GenerationConfig {
    // The early-stop rule of one generation: stop once further tokens cannot
    // change what the cleaner keeps. Never stored.
    struct Settle {
        CompletionPrompt::CleanPolicy policy;
        std::string textBeforeCursor;  // as the cleaner receives it
        std::vector<std::string> endMarkers;

        // `leadingMargin` is asked at most once, and only when the cleaned text
        // is already longer than the smaller cap.
        bool isSettled(std::string_view text, const std::function<std::optional<float>()>& leadingMargin) const;
        // Whether the text may end in the middle of an end marker.
        bool mayBeMidMarker(std::string_view text) const;

        bool operator==(const Settle&) const = default;
    };

    GenerationConfig() = default;
    GenerationConfig(std::int64_t maxTokens, float temperature, float topP,
                     std::optional<float> repetitionPenalty = std::nullopt,
                     std::optional<std::uint64_t> seed = std::nullopt, std::vector<std::string> stopStrings = {})
        : maxTokens(maxTokens),
          temperature(temperature),
          topP(topP),
          repetitionPenalty(repetitionPenalty),
          seed(seed),
          stopStrings(std::move(stopStrings)) {}

    std::int64_t maxTokens = 0;
    float temperature = 0;
    float topP = 1;
    std::optional<float> repetitionPenalty;
    std::optional<std::uint64_t> seed;
    // Generation ends once the decoded text holds one of them.
    std::vector<std::string> stopStrings;
    // Set afterwards by whoever knows the context; absent runs to a stop or maxTokens.
    std::optional<Settle> settle;

    // The chat-markup end markers, then "\n" and "\r".
    static const std::vector<std::string>& boundaryStopStrings();
    static GenerationConfig autocomplete();
    static GenerationConfig autocomplete(const StopMarkers& markers);
    static GenerationConfig greedy();

    bool operator==(const GenerationConfig&) const = default;
};

// Writes maxTokens, temperature, topP, repetitionPenalty and seed when
// present, and stopStrings; never the settle rule.
void to_json(nlohmann::json& json, const GenerationConfig& config);
// maxTokens, temperature and topP are required; throws nlohmann::json
// exceptions for a missing key or a wrong type.
void from_json(const nlohmann::json& json, GenerationConfig& config);

// What a generator is asked to continue.
class GenerationRequest {
public:
    enum class Kind { prompt, parts, assembled };

    static GenerationRequest prompt(std::string text) { return GenerationRequest(Payload(std::move(text))); }
    static GenerationRequest parts(CompletionPrompt::PromptParts parts) {
        return GenerationRequest(Payload(std::move(parts)));
    }
    static GenerationRequest assembled(AssembledPrompt prompt) { return GenerationRequest(Payload(std::move(prompt))); }

    Kind kind() const { return static_cast<Kind>(payload_.index()); }
    // Each is present only for its own kind.
    const std::string* promptText() const { return std::get_if<std::string>(&payload_); }
    const CompletionPrompt::PromptParts* promptParts() const {
        return std::get_if<CompletionPrompt::PromptParts>(&payload_);
    }
    const AssembledPrompt* assembledPrompt() const { return std::get_if<AssembledPrompt>(&payload_); }

    // The text whose continuation is wanted: the prompt itself, the parts'
    // prefix, or the assembled prompt's continued text.
    const std::string& continuedText() const;

    bool operator==(const GenerationRequest&) const = default;

private:
    using Payload = std::variant<std::string, CompletionPrompt::PromptParts, AssembledPrompt>;
    explicit GenerationRequest(Payload payload) : payload_(std::move(payload)) {}
    Payload payload_;
};

struct GenerationOutput {
    // Cut before the earliest stop, otherwise raw: callers clean it.
    std::string text;
    std::int64_t tokenCount = 0;
    double promptTime = 0;    // seconds
    double generateTime = 0;  // seconds
    // Per generated token: the natural-log probability of the chosen token,
    // and the log-probability gap between the two most likely tokens. Either
    // recorded for the generated tokens or empty.
    std::vector<float> tokenLogprobs;
    std::vector<float> tokenMargins;

    double tokensPerSecond() const;
    std::optional<float> averageLogprob() const;
    std::optional<float> minMargin() const;
    // The smallest of the first `tokens` margins (at least one).
    std::optional<float> leadingMargin(std::int64_t tokens) const;

    bool operator==(const GenerationOutput&) const = default;
};

// The smallest of the first `tokens` margins (at least one), all of them when
// there are fewer; a NaN entry makes the result NaN so that a gate sees it.
std::optional<float> leadingMarginOf(const std::vector<float>& margins, std::int64_t tokens);

// What a streaming generator reports after a token.
struct PartialGeneration {
    std::string text;  // decoded so far, untrimmed and uncleaned
    std::optional<float> leadingMargin;

    bool operator==(const PartialGeneration&) const = default;
};

// Every generator. The calls block their (worker) thread until done; a
// generator observes the cancellation token between tokens and ends the
// generation as if a stop had been reached. Failures are thrown as the
// generator's own error type (derived from murvel::Error).
class TextGenerator {
public:
    // May be called from any thread, never the main one.
    using ProgressHandler = std::function<void(const PartialGeneration&)>;

    virtual ~TextGenerator() = default;

    // Prepares the generator first if it must, however long that takes.
    GenerationOutput generate(const GenerationRequest& request, const GenerationConfig& config,
                              const CancellationToken& cancellation = {}) {
        return generateOutput(request, config, cancellation);
    }
    // Nothing at once when the generator cannot answer without preparing
    // itself first; never waits for preparation. Nothing is not an error.
    std::optional<GenerationOutput> generateIfReady(const GenerationRequest& request, const GenerationConfig& config,
                                                    const CancellationToken& cancellation = {}) {
        return generateOutputIfReady(request, config, cancellation);
    }
    // As above, reporting progress after every token that did not end the
    // generation.
    std::optional<GenerationOutput> generateIfReady(const GenerationRequest& request, const GenerationConfig& config,
                                                    const ProgressHandler& onProgress,
                                                    const CancellationToken& cancellation = {}) {
        return generateOutputIfReadyStreaming(request, config, onProgress, cancellation);
    }
    // Forgets what is kept between requests to speed up the next one; never
    // changes what later requests produce.
    void resetPromptCache() noexcept { resetRetainedCache(); }
    // Text that most later raw or assembled prompts begin with (a template's opening, a persona
    // prompt). A generator may keep what it works out for it apart from the prompt cache, reset or
    // not, so that a prompt after a context switch does not work it out again; never changes what
    // requests produce. Returns at once.
    void setPromptHead(const std::string& text) { setRetainedHead(text); }

protected:
    virtual GenerationOutput generateOutput(const GenerationRequest& request, const GenerationConfig& config,
                                            const CancellationToken& cancellation) = 0;
    virtual std::optional<GenerationOutput> generateOutputIfReady(const GenerationRequest& request,
                                                                  const GenerationConfig& config,
                                                                  const CancellationToken& cancellation) = 0;
    // A generator that cannot stream keeps this default, which never reports.
    virtual std::optional<GenerationOutput> generateOutputIfReadyStreaming(const GenerationRequest& request,
                                                                           const GenerationConfig& config,
                                                                           const ProgressHandler&,
                                                                           const CancellationToken& cancellation) {
        return generateOutputIfReady(request, config, cancellation);
    }
    virtual void resetRetainedCache() noexcept = 0;
    virtual void setRetainedHead(const std::string&) {}
};

// The argument both stop operations take: true when the cleaner will drop
// leading line breaks anyway.
bool allowsLeadingNewline(const GenerationConfig& config);

}  // namespace murvel

/*
 * Runs one generation from the prepared input tokens to the trimmed output. The constructor turns
 * the configuration into generation parameters, and setDraftSources, if used, has to come before
 * run, which hands those parameters to the token iterator. During run the generate function calls
 * afterToken with the tokens so far to learn whether to go on, while the recorder shared with the
 * logit processor collects the confidence values. The results stay in members, from which output
 * builds its answer.
 */
#include "ModelRuntime/DecodeLoop.hpp"

#include "MurvelBase/Switches.hpp"
#include "MurvelCore/GenerationStop.hpp"

#include <algorithm>
#include <limits>

namespace murvel {

namespace {

GenerateParameters generateParameters(const GenerationConfig& config, int prefillStep) {
    GenerateParameters parameters;
    // The configured limit is 64 bits wide; clamping turns a negative limit into 0 and a huge one
    // into the largest int instead of letting the cast change it.
    parameters.maxTokens = int(std::clamp<std::int64_t>(config.maxTokens, 0, std::numeric_limits<int>::max()));
    parameters.prefillStepSize = prefillStep;
    parameters.sampling.temperature = config.temperature;
    parameters.sampling.topP = config.topP;
    parameters.sampling.repetitionPenalty = config.repetitionPenalty;
    parameters.sampling.repetitionContextSize = 20;
    parameters.sampling.seed = config.seed;
    // The switch is read once per process, on the first call; changing it later has no effect on
    // new loops.
    static const bool drafts = Switches::flag(Switches::Switch::drafts, true);
    parameters.drafts.maxTokens = drafts ? DraftParameters::defaultMaxTokens : 0;
    return parameters;
}

}  // namespace

// The configuration, the progress handler and the cancellation token are held by reference, so the
// caller must keep them alive for as long as the loop is used.
DecodeLoop::DecodeLoop(const GenerationConfig& config, int prefillStep, const ProgressHandler& onProgress,
                       const CancellationToken& cancellation)
    : config_(config),
      onProgress_(onProgress),
      cancellation_(cancellation),
      leadingNewline_(allowsLeadingNewline(config)),
      parameters_(generateParameters(config, prefillStep)) {}

void DecodeLoop::setDraftSources(std::vector<std::int32_t> context, std::vector<std::int32_t> reference) {
    parameters_.drafts.context = std::move(context);
    parameters_.drafts.reference = std::move(reference);
}

void DecodeLoop::run(LanguageModel& model, const LanguageModelTokenizer& tokenizer,
                     const std::set<std::int32_t>& endOfSequence, const std::vector<std::int32_t>& input,
                     KVCacheList& cache) {
    // The recorder outlives a single run, so values of an earlier one are cleared first.
    recorder_->reset();
    RecordingProcessor processor(makeLogitProcessor(parameters_.sampling), recorder_);
    TokenIterator iterator(input, model, cache, parameters_, &processor, Sampler(parameters_.sampling));
    ResolvedLeadingMargin leading;
    GenerationResult result = murvel::generate(
        iterator, endOfSequence,
        [&](const std::vector<std::int32_t>& generated) { return afterToken(tokenizer, generated, leading); },
        [&] { return cancellation_.isCancelled(); });
    draftStatistics_ = iterator.draftStatistics();
    tokens_ = result.tokens;
    text_ = tokenizer.decode(result.tokens, false);
    tokenCount_ = std::int64_t(result.tokens.size());
    promptTime_ = result.promptTime;
    generateTime_ = result.generateTime;
}

GenerateDisposition DecodeLoop::afterToken(const LanguageModelTokenizer& tokenizer,
                                           const std::vector<std::int32_t>& generated,
                                           ResolvedLeadingMargin& leading) const {
    if (cancellation_.isCancelled()) return GenerateDisposition::stop;
    // Decoding every step costs; skip it when nothing looks at the text.
    bool needsText = !config_.stopStrings.empty() || config_.settle.has_value() || onProgress_;
    if (!needsText) return GenerateDisposition::more;
    std::string text = tokenizer.decode(generated, false);
    // A stop ends the step before the progress report, so the text that completes a stop string is
    // not sent to the handler.
    if (!config_.stopStrings.empty() && GenerationStop::shouldStop(text, config_.stopStrings, leadingNewline_)) {
        return GenerateDisposition::stop;
    }
    // The margin is passed as a callback, so it is looked up only if isSettled asks for it.
    if (config_.settle && config_.settle->isSettled(text, [&] { return leading.get(*recorder_); })) {
        return GenerateDisposition::stop;
    }
    if (onProgress_) {
        PartialGeneration partial;
        partial.text = std::move(text);
        // Progress passes on a margin that the settling check has already resolved; it does not
        // trigger the lookup itself.
        if (leading.resolved()) partial.leadingMargin = *leading.resolved();
        onProgress_(partial);
    }
    return GenerateDisposition::more;
}

GenerationOutput DecodeLoop::output() const {
    GenerationOutput output;
    // The stored text and tokens still contain a stop string that ended the run. Trimming affects
    // the text alone, so tokenCount can cover more than the returned text shows.
    output.text = GenerationStop::trim(text_, config_.stopStrings, leadingNewline_);
    output.tokenCount = tokenCount_;
    output.promptTime = promptTime_;
    output.generateTime = generateTime_;
    output.tokenLogprobs = recorder_->logprobValues(std::size_t(tokenCount_));
    output.tokenMargins = recorder_->marginValues(std::size_t(tokenCount_));
    return output;
}

}  // namespace murvel

#pragma once

#include "ModelRuntime/LogprobRecorder.hpp"
#include "LocalLM/Generation.hpp"
#include "LocalLM/KVCache.hpp"
#include "LocalLM/LanguageModel.hpp"
#include "MurvelCore/Cancellation.hpp"
#include "MurvelCore/GenerationContract.hpp"
#include "ModelRuntime/TokenizerAdapter.hpp"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace murvel {

// One generation's token loop: samples with the configuration's parameters and ends at an
// end-of-sequence token, the token limit, a stop string, settling or cancellation, reporting the
// decoded text after each token when asked. Records per-token confidence for the output.
class DecodeLoop {
public:
    using ProgressHandler = TextGenerator::ProgressHandler;

    DecodeLoop(const GenerationConfig& config, int prefillStep, const ProgressHandler& onProgress,
               const CancellationToken& cancellation);

    // Lets the loop guess tokens from `context` (what the cache holds before the input) and `reference`
    // (searched first); without this call it guesses from the input alone.
    void setDraftSources(std::vector<std::int32_t> context, std::vector<std::int32_t> reference);

    // Feeds `input` on top of `cache` and decodes; the cache keeps the generated tokens.
    void run(LanguageModel& model, const LanguageModelTokenizer& tokenizer, const std::set<std::int32_t>& endOfSequence,
             const std::vector<std::int32_t>& input, KVCacheList& cache);

    // The text trimmed at the first stop string, with timings and per-token signals.
    GenerationOutput output() const;
    // The generated tokens (an end-of-sequence token not among them) and how guessing went.
    const std::vector<std::int32_t>& tokens() const { return tokens_; }
    const DraftStatistics& draftStatistics() const { return draftStatistics_; }

private:
    GenerateDisposition afterToken(const LanguageModelTokenizer& tokenizer, const std::vector<std::int32_t>& generated,
                                   ResolvedLeadingMargin& leading) const;

    const GenerationConfig& config_;
    const ProgressHandler& onProgress_;
    const CancellationToken& cancellation_;
    const bool leadingNewline_;
    GenerateParameters parameters_;
    std::shared_ptr<LogprobRecorder> recorder_ = std::make_shared<LogprobRecorder>();

    std::vector<std::int32_t> tokens_;
    DraftStatistics draftStatistics_;
    std::string text_;
    std::int64_t tokenCount_ = 0;
    double promptTime_ = 0;
    double generateTime_ = 0;
};

}  // namespace murvel

#pragma once

#include "LocalLM/Array.hpp"
#include "LocalLM/Sampling.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace murvel {

// Per-token confidence of one generation: the log-probability of each sampled token and the
// margin between the two most likely tokens, both of the model's own (unpenalised) distribution.
class LogprobRecorder {
public:
    void reset();
    // Keeps this step's logits until the sampled token is known; a newer call replaces them.
    void storeCleanLogits(const Array& logits);
    // Records the signals of the stored logits for the token; without stored logits, nothing.
    void noteSampled(const Array& token);

    std::size_t recordedCount() const;
    std::vector<float> logprobValues(std::size_t limit) const;
    std::vector<float> marginValues(std::size_t limit) const;
    // The smallest of the first three margins; nothing when none is recorded.
    std::optional<float> leadingMargin() const;

    // (log-probability of `token`, top-1 minus top-2 log-probability) along the last axis.
    static std::pair<Array, Array> signals(const Array& logits, const Array& token);
    // The first `limit` one-element arrays as plain numbers.
    static std::vector<float> floats(const std::vector<Array>& arrays, std::size_t limit);

private:
    mutable std::mutex lock_;
    std::optional<Array> cleanLogits_;
    std::vector<Array> logprobs_;
    std::vector<Array> margins_;
};

// Sits before the runtime's own processor so the recorder sees the logits untouched.
class RecordingProcessor final : public LogitProcessor {
public:
    RecordingProcessor(std::unique_ptr<LogitProcessor> inner, std::shared_ptr<LogprobRecorder> recorder)
        : inner_(std::move(inner)), recorder_(std::move(recorder)) {}

    void prompt(std::span<const std::int32_t> tokens) override;
    Array process(const Array& logits) override;
    void didSample(const Array& token) override;

    const std::shared_ptr<LogprobRecorder>& recorder() const { return recorder_; }

private:
    std::unique_ptr<LogitProcessor> inner_;
    std::shared_ptr<LogprobRecorder> recorder_;
};

// The leading margin of one generation, computed on first request and then kept.
class ResolvedLeadingMargin {
public:
    std::optional<float> get(const LogprobRecorder& recorder) {
        if (!resolved_) resolved_ = recorder.leadingMargin();
        return *resolved_;
    }
    // The value if already computed; nothing (outer) when not yet asked.
    const std::optional<std::optional<float>>& resolved() const { return resolved_; }

private:
    std::optional<std::optional<float>> resolved_;
};

}  // namespace murvel

#pragma once

#include "LocalLM/Array.hpp"
#include "LocalLM/Memory.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace murvel {

// Sees each step's logits before the sampler: told the prompt once, then per step the logits
// (returning them, possibly changed) and afterwards the token that was sampled ([1] int32).
class LogitProcessor {
public:
    virtual ~LogitProcessor() = default;
    virtual void prompt(std::span<const std::int32_t> tokens) = 0;
    virtual Array process(const Array& logits) = 0;
    virtual void didSample(const Array& token) = 0;
};

// Divides positive logits and multiplies negative ones by `penalty` for every distinct token among
// the last `contextSize` tokens (seeded with the end of the prompt).
class RepetitionPenalty final : public LogitProcessor {
public:
    RepetitionPenalty(float penalty, int contextSize);
    void prompt(std::span<const std::int32_t> tokens) override;
    Array process(const Array& logits) override;
    void didSample(const Array& token) override;
    // The same in place, for the generation loop's own buffer.
    void apply(std::span<float> logits) const;
    const std::vector<std::int32_t>& context() const { return context_; }

private:
    void remember(std::int32_t token);
    float penalty_;
    int contextSize_;
    std::vector<std::int32_t> context_;
    std::size_t next_ = 0;
};

struct SamplingParameters {
    float temperature = 0.6f;
    float topP = 1.0f;
    std::optional<float> repetitionPenalty;
    int repetitionContextSize = 20;
    std::optional<std::uint64_t> seed;
};

// Temperature 0 takes the arg-max (the lowest index among equals). Otherwise a categorical draw from
// softmax(logits / temperature), restricted by top-p (0 < topP < 1) to the most probable tokens
// whose cumulative probability (of the untempered distribution) reaches topP. Without a seed the
// generator is seeded from the system.
class Sampler {
public:
    explicit Sampler(const SamplingParameters& parameters = {});
    std::int32_t sample(std::span<const float> logits);
    Array sample(const Array& logits);

private:
    float temperature_;
    float topP_;
    std::mt19937_64 random_;
    // Vocabulary-sized; counted in the engine's memory figures.
    CountedVector<std::int32_t> order_;
    CountedVector<float> weights_;
};

// The processor the parameters call for; null when no penalty is set (or the penalty is 0).
std::unique_ptr<LogitProcessor> makeLogitProcessor(const SamplingParameters& parameters);

std::int32_t argMax(std::span<const float> logits);

}  // namespace murvel

/*
 * Picks the next token from a step's logits, after an optional penalty on recently seen tokens.
 * The penalty's window is filled from the prompt, applied to each step's logits and then advanced
 * with the token that was sampled, so the calls must come in that order. The sampler either takes
 * the largest logit or draws at random from the tempered, possibly top-p-limited distribution. Its
 * scratch buffers and generator change from call to call, so one sampler must not be shared
 * between threads without a lock.
 */
#include "LocalLM/Sampling.hpp"

#include "LocalLM/Error.hpp"
#include "LocalLM/Kernels/QuantizedKernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace murvel {

std::int32_t argMax(std::span<const float> logits) {
    if (logits.empty()) throw ArrayError("arg-max of no logits");
    // Every greedy token's last step, on one thread while the pool waits: 116-120 us over a
    // 151936-entry vocabulary in the plain loop, a twentieth of a decode step on 8 threads.
    return std::int32_t(kernels::bestKernels().argMax(logits.data(), logits.size()));
}

// Repetition penalty.

RepetitionPenalty::RepetitionPenalty(float penalty, int contextSize)
    : penalty_(penalty), contextSize_(std::max(0, contextSize)) {
    context_.reserve(std::size_t(contextSize_));
}

void RepetitionPenalty::remember(std::int32_t token) {
    // An empty window remembers nothing, and returning here also avoids the remainder by zero
    // below.
    if (contextSize_ == 0) return;
    if (context_.size() < std::size_t(contextSize_)) {
        context_.push_back(token);
        return;
    }
    // Once full, the window is a ring: next_ is the oldest entry, which the new token replaces.
    // context_ is then no longer in order of age, which apply() does not need.
    context_[next_] = token;
    next_ = (next_ + 1) % std::size_t(contextSize_);
}

void RepetitionPenalty::prompt(std::span<const std::int32_t> tokens) {
    context_.clear();
    next_ = 0;
    // Only the end of the prompt can stay in the window: 50 tokens with a window of 20 start at
    // index 30.
    std::size_t from = tokens.size() > std::size_t(contextSize_) ? tokens.size() - std::size_t(contextSize_) : 0;
    for (std::size_t i = from; i < tokens.size(); ++i) remember(tokens[i]);
}

void RepetitionPenalty::apply(std::span<float> logits) const {
    // Each distinct token once, however often it repeats.
    std::int32_t seen[256];
    std::size_t seenCount = 0;
    std::vector<std::int32_t> many;
    for (std::int32_t token : context_) {
        // Token ids with no logit in this span are skipped, as they would index outside it.
        if (token < 0 || std::size_t(token) >= logits.size()) continue;
        bool repeated = false;
        // Windows of up to 256 tokens use the stack array and allocate nothing; it cannot
        // overflow, since there are at most as many distinct tokens as entries.
        if (context_.size() <= 256) {
            repeated = std::find(seen, seen + seenCount, token) != seen + seenCount;
            if (!repeated) seen[seenCount++] = token;
        } else {
            repeated = std::find(many.begin(), many.end(), token) != many.end();
            if (!repeated) many.push_back(token);
        }
        if (repeated) continue;
        float& l = logits[std::size_t(token)];
        // A penalty above 1 lowers the logit on either side of zero: with 1.2, 3 becomes 2.5 and
        // -3 becomes -3.6.
        l = l < 0 ? l * penalty_ : l / penalty_;
    }
}

Array RepetitionPenalty::process(const Array& logits) {
    std::vector<float> values = logits.toFloats();
    apply(values);
    return Array::fromFloats(values, logits.shape());
}

void RepetitionPenalty::didSample(const Array& token) {
    for (std::int32_t t : token.toInts()) remember(t);
}

std::unique_ptr<LogitProcessor> makeLogitProcessor(const SamplingParameters& parameters) {
    if (!parameters.repetitionPenalty || *parameters.repetitionPenalty == 0) return nullptr;
    return std::make_unique<RepetitionPenalty>(*parameters.repetitionPenalty, parameters.repetitionContextSize);
}

// Sampler.

Sampler::Sampler(const SamplingParameters& parameters)
    : temperature_(parameters.temperature),
      topP_(parameters.topP),
      random_(parameters.seed ? *parameters.seed : std::random_device{}()) {}

std::int32_t Sampler::sample(std::span<const float> logits) {
    if (logits.empty()) throw ArrayError("sampling from no logits");
    // Written as a negation so that a NaN temperature also ends up here, along with zero and
    // negative ones.
    if (!(temperature_ > 0)) return argMax(logits);
    float top = *std::max_element(logits.begin(), logits.end());
    // With an infinite maximum, l - top would be NaN for that entry and spoil the sums.
    if (!std::isfinite(top)) return argMax(logits);
    std::size_t n = logits.size();
    order_.resize(n);
    weights_.resize(n);
    std::size_t kept = n;
    if (topP_ > 0 && topP_ < 1) {
        // Keep the most probable tokens (of the untempered distribution) until their mass reaches
        // top-p; the token that crosses the threshold stays in. Sorting a whole vocabulary every
        // token is slow, so only tokens within a factor 1e-4 of the best are sorted when the rest
        // together weigh too little to reach into the nucleus (else all are sorted).
        double total = 0, below = 0;
        const float cut = 1e-4f;
        std::size_t candidates = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // Measured from the largest logit, so no weight exceeds 1 and exp cannot overflow.
            float w = std::exp(logits[i] - top);
            weights_[i] = w;
            total += w;
            if (w >= cut)
                order_[candidates++] = std::int32_t(i);
            else
                below += w;
        }
        // With top-p 0.9, a tail of 5% leaves 95% among the candidates, enough to reach the
        // threshold; a tail of 15% does not, so the whole vocabulary is sorted.
        if (below / total >= 1.0 - topP_) {
            std::iota(order_.begin(), order_.end(), 0);
            candidates = n;
        }
        std::sort(order_.begin(), order_.begin() + std::ptrdiff_t(candidates), [&](std::int32_t a, std::int32_t b) {
            return weights_[std::size_t(a)] > weights_[std::size_t(b)] ||
                   (weights_[std::size_t(a)] == weights_[std::size_t(b)] && a < b);
        });
        double cumulative = 0;
        kept = 0;
        // Shares of 0.5, 0.3 and 0.2 with top-p 0.7 add up to 0.5, then 0.8, so two tokens are
        // kept.
        while (kept < candidates) {
            cumulative += weights_[std::size_t(order_[kept])] / total;
            ++kept;
            if (cumulative >= topP_) break;
        }
    } else {
        std::iota(order_.begin(), order_.end(), 0);
    }
    double sum = 0;
    for (std::size_t i = 0; i < kept; ++i) {
        float l = logits[std::size_t(order_[i])];
        double w = std::exp(double(l - top) / temperature_);
        // From here weights_ is indexed by position in order_, no longer by token. The untempered
        // weights it held are not needed after the sort.
        weights_[i] = float(w);
        sum += w;
    }
    std::uniform_real_distribution<double> uniform(0.0, sum);
    double u = uniform(random_);
    // Walks the weights until the draw is used up: with weights 1 and 0.5, u = 1.2 drops to 0.2,
    // then to -0.3, and picks the second.
    for (std::size_t i = 0; i < kept; ++i) {
        u -= weights_[i];
        if (u < 0) return order_[i];
    }
    // The sum was taken in double but the stored weights are rounded to float, so u can stay at or
    // just above zero. The last token with a non-zero weight is taken then.
    for (std::size_t i = kept; i-- > 0;)
        if (weights_[i] > 0) return order_[i];
    return order_[0];
}

Array Sampler::sample(const Array& logits) {
    std::vector<float> values = logits.toFloats();
    std::int32_t token = sample(std::span<const float>(values));
    return Array::fromInts({token});
}

}  // namespace murvel

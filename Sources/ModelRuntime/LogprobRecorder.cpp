#include "ModelRuntime/LogprobRecorder.hpp"

#include "LocalLM/ArrayOps.hpp"
#include "LocalLM/Error.hpp"
#include "LocalLM/Kernels/QuantizedKernels.hpp"
#include "LocalLM/Memory.hpp"
#include "LocalLM/ThreadPool.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace murvel {

void LogprobRecorder::reset() {
    std::lock_guard guard(lock_);
    cleanLogits_.reset();
    logprobs_.clear();
    margins_.clear();
}

void LogprobRecorder::storeCleanLogits(const Array& logits) {
    std::lock_guard guard(lock_);
    cleanLogits_ = logits;
}

void LogprobRecorder::noteSampled(const Array& token) {
    std::lock_guard guard(lock_);
    if (!cleanLogits_) return;
    auto [logprob, margin] = signals(*cleanLogits_, token);
    logprobs_.push_back(std::move(logprob));
    margins_.push_back(std::move(margin));
    cleanLogits_.reset();
}

std::size_t LogprobRecorder::recordedCount() const {
    std::lock_guard guard(lock_);
    return logprobs_.size();
}

std::vector<float> LogprobRecorder::logprobValues(std::size_t limit) const {
    std::lock_guard guard(lock_);
    return floats(logprobs_, limit);
}

std::vector<float> LogprobRecorder::marginValues(std::size_t limit) const {
    std::lock_guard guard(lock_);
    return floats(margins_, limit);
}

std::optional<float> LogprobRecorder::leadingMargin() const {
    auto values = marginValues(3);
    if (values.empty()) return std::nullopt;
    return *std::min_element(values.begin(), values.end());
}

namespace {
// The exp terms of one row; only the thread that records uses it.
thread_local CountedVector<double> termStorage;
}  // namespace

// One pass per row over the vocabulary: the engine's arrays are eager, so the chain of generic
// array operations would walk the vocabulary five times for each generated token.
std::pair<Array, Array> LogprobRecorder::signals(const Array& logits, const Array& token) {
    Array values = logits.dtype() == DType::float32 ? logits : astype(logits, DType::float32);
    if (values.ndim() == 0 || values.dim(-1) == 0) throw ArrayError("signals: logits without a vocabulary axis");
    const std::int64_t vocabulary = values.dim(-1);
    const std::int64_t rows = values.size() / vocabulary;
    auto tokens = token.toInts();
    if (std::int64_t(tokens.size()) != rows) throw ArrayError("signals: one token per row of logits expected");
    const float* data = values.data<float>();
    std::vector<float> logprobs(static_cast<std::size_t>(rows));
    std::vector<float> margins(static_cast<std::size_t>(rows));
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* row = data + r * vocabulary;
        // The first of the largest, as a loop keeping the first greater element would find it.
        const std::int64_t best = std::int64_t(kernels::bestKernels().argMax(row, std::size_t(vocabulary)));
        float top = row[best];
        float second = std::numeric_limits<float>::lowest();
        // The terms are worked out by the pool's threads (an exp for each of the vocabulary's entries took
        // a decode step's caller 0.6 ms while the others waited) and added here in index order, so the
        // sum has the bits of adding them one by one as they are computed.
        CountedVector<double>& terms = termStorage;
        terms.resize(std::size_t(vocabulary));
        ThreadPool::shared().parallelFor(vocabulary, 4096, [&](std::int64_t from, std::int64_t to) {
            for (std::int64_t i = from; i < to; ++i) terms[std::size_t(i)] = std::exp(double(row[i]) - double(top));
        });
        double sum = 0;
        for (std::int64_t i = 0; i < vocabulary; ++i) {
            sum += terms[std::size_t(i)];
            if (i != best) second = std::max(second, row[i]);
        }
        float logSumExp = top + float(std::log(sum));
        std::int64_t t = tokens[std::size_t(r)];
        if (t < 0) t += vocabulary;
        if (t < 0 || t >= vocabulary) throw ArrayError("signals: token id out of range");
        logprobs[std::size_t(r)] = row[t] - logSumExp;
        // Both log-probabilities share the same normaliser, so it cancels; a tie gives 0.
        float margin = vocabulary > 1 ? (top - logSumExp) - (second - logSumExp) : 0.0f;
        margins[std::size_t(r)] = std::max(0.0f, margin);
    }
    Shape shape = values.shape();
    shape.back() = 1;
    return {Array::fromFloats(logprobs, shape), Array::fromFloats(margins, shape)};
}

std::vector<float> LogprobRecorder::floats(const std::vector<Array>& arrays, std::size_t limit) {
    std::size_t count = std::min(limit, arrays.size());
    std::vector<float> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto values = arrays[i].toFloats();
        if (!values.empty()) out.push_back(values.front());
    }
    return out;
}

void RecordingProcessor::prompt(std::span<const std::int32_t> tokens) {
    if (inner_) inner_->prompt(tokens);
}

Array RecordingProcessor::process(const Array& logits) {
    recorder_->storeCleanLogits(logits);
    return inner_ ? inner_->process(logits) : logits;
}

void RecordingProcessor::didSample(const Array& token) {
    recorder_->noteSampled(token);
    if (inner_) inner_->didSample(token);
}

}  // namespace murvel

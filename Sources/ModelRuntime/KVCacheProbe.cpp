/*
 * Tests whether a cache that was extended, trimmed back and refilled ends up with the same keys
 * and values as one that took the prompt in a single update. `check` plays one scenario on two new
 * caches from the same maker, and `run` pairs the cache kinds with the scenarios. The contents are
 * made-up numbers, so no model is needed.
 */
#include "ModelRuntime/KVCacheProbe.hpp"

#include "LocalLM/ArrayOps.hpp"

#include <algorithm>

namespace murvel::KVCacheProbe {

namespace {

constexpr int headDim = 8;

// Keys a + j/100 and values -a - j/100 for token a: every number names its token and index.
KVState kv(const std::vector<int>& tokens) {
    std::vector<float> keys;
    std::vector<float> values;
    for (int a : tokens) {
        for (int j = 0; j < headDim; ++j) {
            float fraction = float(j) / 100.0f;
            keys.push_back(float(a) + fraction);
            values.push_back(-float(a) - fraction);
        }
    }
    // Axis 2 counts tokens; `check` measures and slices along it. Token 5 fills one row of keys
    // from 5.00 to 5.07.
    Shape shape{1, 1, std::int64_t(tokens.size()), headDim};
    return {Array::fromFloats(keys, shape), Array::fromFloats(values, shape)};
}

bool same(const Array& a, const Array& b) {
    // With both tolerances at zero, close values do not pass.
    return allClose(a, b, 0.0, 0.0, false);
}

std::vector<int> range(int from, int count) {
    // A negative count gives an empty vector, and the loop then does not run.
    std::vector<int> out(std::size_t(std::max(0, count)));
    for (int i = 0; i < count; ++i) out[std::size_t(i)] = from + i;
    return out;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
    return out;
}

}  // namespace

Case check(const std::string& label, int prompt, int generated, int extraTrim, const CacheMaker& make) {
    auto promptTokens = range(0, prompt);
    auto promptKV = kv(promptTokens);

    auto cold = make();
    KVState coldState = cold->update(promptKV.keys, promptKV.values);

    auto warm = make();
    warm->update(promptKV.keys, promptKV.values);
    // Numbers from 900 up lie outside the prompts `run` uses, so a generated entry left behind by
    // a trim shows up as a difference.
    for (int n = 0; n < generated; ++n) {
        auto step = kv({900 + n});
        warm->update(step.keys, step.values);
    }
    // The generated tail must go first, so that the second trim cuts into the prompt. With 18
    // prompt tokens, 16 generated and an extra trim of 3, the length goes 34, 18, 15, and the
    // suffix 15, 16, 17 brings it back to 18.
    int tailTrimmed = warm->trim(generated);
    int extraTrimmed = warm->trim(extraTrim);

    // The minimum keeps the start iterator inside the prompt when the extra trim is longer than
    // it.
    std::vector<int> suffix(promptTokens.end() - std::min(extraTrim, prompt), promptTokens.end());
    KVState warmState;
    if (!suffix.empty()) {
        auto suffixKV = kv(suffix);
        warmState = warm->update(suffixKV.keys, suffixKV.values);
    } else {
        // Without an extra trim there is nothing to feed back, so the state is read directly.
        warmState = warm->state();
    }

    std::vector<std::string> problems;
    if (tailTrimmed != generated)
        problems.push_back("tail trim " + std::to_string(tailTrimmed) + "/" + std::to_string(generated));
    if (extraTrimmed != extraTrim)
        problems.push_back("prefix trim " + std::to_string(extraTrimmed) + "/" + std::to_string(extraTrim));
    if (warm->offset() != cold->offset()) {
        problems.push_back("offset " + std::to_string(warm->offset()) + " vs " + std::to_string(cold->offset()));
    }
    auto positions = [](const Array& a) { return a.ndim() >= 3 ? a.dim(2) : 0; };
    // The smallest of the three lengths keeps the slices within both states' key arrays.
    std::int64_t n = std::min({std::int64_t(cold->offset()), positions(warmState.keys), positions(coldState.keys)});
    auto cut = [n](const Array& a) { return slice(a, 2, 0, n); };
    if (!same(cut(coldState.keys), cut(warmState.keys))) problems.push_back("keys differ");
    if (!same(cut(coldState.values), cut(warmState.values))) problems.push_back("values differ");

    Case result;
    result.label = label;
    result.ok = problems.empty();
    result.detail = problems.empty() ? "matches cold prefill" : join(problems);
    return result;
}

std::vector<Case> run() {
    struct Kind {
        std::string label;
        CacheMaker make;
    };
    const Kind kinds[] = {
        {"GrowingKVCache", [] { return std::make_shared<GrowingKVCache>(); }},
        {"RotatingKVCache(1024)", [] { return std::make_shared<RotatingKVCache>(1024, 0, 256); }},
        {"RotatingKVCache(512)", [] { return std::make_shared<RotatingKVCache>(512, 0, 256); }},
    };
    struct Scenario {
        const char* name;
        int prompt;
        int generated;
        int extraTrim;
    };
    // The longest scenario reaches 316 tokens before trimming, the others 34.
    const Scenario scenarios[] = {
        {"append only", 18, 16, 0},
        {"trim 1", 18, 16, 1},
        {"trim 3", 18, 16, 3},
        {"trim 1, long", 300, 16, 1},
    };
    std::vector<Case> cases;
    for (const auto& kind : kinds) {
        for (const auto& scenario : scenarios) {
            cases.push_back(check(kind.label + "  " + scenario.name, scenario.prompt, scenario.generated,
                                  scenario.extraTrim, kind.make));
        }
    }
    return cases;
}

}  // namespace murvel::KVCacheProbe

#pragma once

// The prompt-cache self-test's judgement of one reused generation against the
// noise of cold prefills, apart from the model so that it can be checked on
// scripted numbers.

#include "MurvelCore/GenerationContract.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel::Eval::SelfTest {

constexpr float noiseFloor = 0.0625f;

// The spread of first-token log-probability and top-2 margin over cold
// prefills of one prompt, with at least the noise floor allowed past it.
struct Band {
    float logprobLow = 0, logprobHigh = 0;
    float marginLow = 0, marginHigh = 0;
    float logprobAllowance = noiseFloor, marginAllowance = noiseFloor;
};

// Nothing when either list is empty.
std::optional<Band> bandOf(const std::vector<float>& logprobs, const std::vector<float>& margins);

// How far the value lies outside low…high.
float past(float value, float low, float high);  // NaN for a NaN value

struct Judgement {
    bool passed = false;
    std::string line;
};

// Whether a reused generation's first token lies within the band (a missing
// output or NaN fails); the report line says why.
Judgement judge(const std::string& indent, const std::string& label, const std::optional<GenerationOutput>& output,
                const Band& band);

// The text with line feeds shown as "⏎", cut to 28 characters.
std::string preview(std::string_view text);

// The first four top-2 margins, "%.3f" each; "n/a" without any.
std::string margins(const std::optional<GenerationOutput>& output);

}  // namespace murvel::Eval::SelfTest

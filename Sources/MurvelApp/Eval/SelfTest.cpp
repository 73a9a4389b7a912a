/*
 * Checks that a generation served from a reused prompt cache gives the same next-token numbers as
 * a cold one. selfTest first probes the cache primitives without a model, then makes the model and
 * passes both to Run. Run measures a prompt cold several times to learn its natural spread, primes
 * the cache with a related prompt, generates again and lets SelfTest::judge compare the result
 * with that spread. The model's cache and settings carry over between calls, so the order of
 * resets, priming runs and switches is part of each test.
 */
#include "MurvelApp/Eval/SelfTest.hpp"

#include "EvalKit/Scoring.hpp"
#include "ModelRuntime/KVCacheProbe.hpp"
#include "MurvelApp/Eval/Experiments.hpp"
#include "MurvelBase/Unicode.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>

namespace murvel::Eval {

namespace SelfTest {

// Turns the cold measurements into a range plus a tolerance beyond each edge. Cold logprobs of
// -1.25 and -1.20 give a spread of 0.05, which becomes the allowance unless noiseFloor is larger.
// A single measurement has no spread, so noiseFloor alone decides.
std::optional<Band> bandOf(const std::vector<float>& logprobs, const std::vector<float>& margins) {
    if (logprobs.empty() || margins.empty()) return std::nullopt;
    const auto [lpLow, lpHigh] = std::minmax_element(logprobs.begin(), logprobs.end());
    const auto [mLow, mHigh] = std::minmax_element(margins.begin(), margins.end());
    Band band{*lpLow, *lpHigh, *mLow, *mHigh, noiseFloor, noiseFloor};
    band.logprobAllowance = std::max(noiseFloor, band.logprobHigh - band.logprobLow);
    band.marginAllowance = std::max(noiseFloor, band.marginHigh - band.marginLow);
    return band;
}

// Gives the distance outside the range, or 0 inside it. For a band from -1.25 to -1.20, a value of
// -1.30 is 0.05 past and -1.10 is 0.10 past.
float past(float value, float low, float high) {
    // A NaN lies nowhere in the band; 0 would let it pass.
    if (std::isnan(value)) return value;
    if (value < low) return low - value;
    if (value > high) return value - high;
    return 0;
}

// Looks at the first generated token only, because later tokens depend on the ones chosen before
// them. Missing numbers are a failure, not a skipped case.
Judgement judge(const std::string& indent, const std::string& label, const std::optional<GenerationOutput>& output,
                const Band& band) {
    if (!output || output->tokenLogprobs.empty() || output->tokenMargins.empty()) {
        return {false, indent + "[FAIL] " + label + " \u2014 no logprobs recorded"};
    }
    const float logprob = output->tokenLogprobs[0], margin = output->tokenMargins[0];
    const float logprobPast = past(logprob, band.logprobLow, band.logprobHigh);
    const float marginPast = past(margin, band.marginLow, band.marginHigh);
    // Written so that a NaN anywhere fails.
    const bool passed = logprobPast <= band.logprobAllowance && marginPast <= band.marginAllowance;
    return {passed, indent + "[" + (passed ? "PASS" : "FAIL") + "] " + label +
                        printed("   logprob %.4f (%.4f past, allow %.4f)   margin %.4f (%.4f past, allow %.4f)",
                                logprob, logprobPast, band.logprobAllowance, margin, marginPast, band.marginAllowance)};
}

std::string preview(std::string_view text) {
    std::string shown;
    for (char c : text) {
        if (c == '\n')
            shown += "\u23ce";
        else
            shown += c;
    }
    // Cuts after the newlines have been replaced, so each marker counts as one of the 28
    // characters and is not split into bytes.
    return std::string(Unicode::prefix(shown, 28));
}

std::string margins(const std::optional<GenerationOutput>& output) {
    if (!output || output->tokenMargins.empty()) return "n/a";
    std::string text;
    // Shows at most four values, and fewer when the output is shorter.
    for (std::size_t i = 0; i < std::min<std::size_t>(4, output->tokenMargins.size()); ++i) {
        text += (i ? " " : "") + printed("%.3f", output->tokenMargins[i]);
    }
    return text;
}

}  // namespace SelfTest

namespace {

using SelfTest::Band;
using Output = std::optional<GenerationOutput>;

// The trailing space lets copies, and the closing words added after them, join without further
// separators.
const std::string filler = "The quarterly review covered revenue, retention, and roadmap. ";

std::string repeated(int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += filler;
    return text;
}

// Unfinished prose and code. distribution() numbers these from 1 in this order, so moving an entry
// changes its label in the report.
const std::vector<std::string> distributionPrompts{
    "Dear team,\n\nThanks so much for taking the time to",
    "func add(a: Int, b: Int) -> Int {\n    return",
    "The main goal for this quarter is to improve",
    "I wanted to follow up on our conversation from last",
    "let numbers = [1, 2, 3, 4,",
};

// Halves by characters and rounds down: 9 characters give the first 4. Below 2 the length stays at
// 1, since halving would ask for nothing.
std::string halfPrompt(const std::string& prompt) {
    const std::size_t count = Unicode::characterCount(prompt);
    return std::string(Unicode::prefix(prompt, count < 2 ? 1 : count / 2));
}

// Layers without a maxSize do not slide and are skipped, so a model with none of them yields
// nullopt.
std::optional<int> smallestWindow(const std::vector<ModelRuntime::CacheLayerInfo>& layers) {
    std::optional<int> smallest;
    for (const auto& layer : layers) {
        if (layer.maxSize && (!smallest || *layer.maxSize < *smallest)) smallest = layer.maxSize;
    }
    return smallest;
}

// Holds one self-test over a borrowed stream and model, both of which must outlive it. The tests
// add to checks_ and passes_, from which all() forms the verdict.
class Run {
public:
    Run(Environment& environment, LiveModel& model) : out_(*environment.out), model_(model) {}

    int all(const ModelChoice& choice, bool primitivesSound) {
        out_ << "Murvel cache self-test \u2014 " << choice.displayName << "  [" << choice.id << "]\n";
        latency();
        const auto capacity = layers();
        // With no sliding layer there is no window to test, and the condition counts as met.
        const bool windowEnforced = capacity ? window() : true;
        sweep();
        distribution();
        decoded();
        const std::string windowPhrase =
            !capacity ? "no sliding layers" : (windowEnforced ? "window enforced" : "window NOT enforced");
        out_ << "\ncache self-test: " << passes_ << "/" << checks_ << " reuse distributions match cold  \u00b7  "
             << windowPhrase << "  \u00b7  primitives " << (primitivesSound ? "sound" : "BROKEN") << '\n';
        // Success needs three things: each counted check passed, the window test held, and the
        // primitives were sound. Nine passes out of ten checks, for example, give 1.
        return passes_ == checks_ && windowEnforced && primitivesSound ? 0 : 1;
    }

private:
    // Turns an exception into an empty result, so one failed generation does not end the run and
    // each test decides what the gap means.
    Output generate(const std::string& prompt, std::int64_t maxTokens) {
        try {
            return model_.generator().generate(GenerationRequest::prompt(prompt), GenerationConfig(maxTokens, 0, 1));
        } catch (...) {
            return std::nullopt;
        }
    }
    Output genFull(const std::string& prompt) { return generate(prompt, 16); }
    Output genOne(const std::string& prompt) { return generate(prompt, 1); }
    // Without this call the next generation may reuse what the previous one left behind.
    void reset() { model_.generator().resetPromptCache(); }
    // -1 stands for an unavailable count; the value is only printed.
    int tokens(const std::string& text) { return model_.tokenCount(text).value_or(-1); }

    // A failed generation is a failed case wherever it happens.
    void failed(const std::string& line) {
        // Raises the total without a pass, so the final status can no longer be 0.
        ++checks_;
        out_ << line << '\n';
    }

    void judge(const std::string& indent, const std::string& label, const Output& output, const Band& band) {
        ++checks_;
        const auto judgement = SelfTest::judge(indent, label, output, band);
        if (judgement.passed) ++passes_;
        out_ << judgement.line << '\n';
    }

    // Runs the same prompt cold with four prefill step sizes. Splitting the prefill differently
    // changes the floating-point results slightly, and that variation is the yardstick for reuse.
    // A run that fails is left out, and only when all four yield nothing is there no band.
    std::optional<Band> coldBand(const std::string& prompt) {
        std::vector<float> logprobs, margins;
        for (int step : {512, 16, 4, 1}) {
            model_.setPrefillStep(step);
            // Needed on each round: otherwise the second step size could reuse the first round's
            // prompt and would not measure a cold prefill.
            reset();
            const auto output = genOne(prompt);
            if (output && !output->tokenLogprobs.empty() && !output->tokenMargins.empty()) {
                logprobs.push_back(output->tokenLogprobs[0]);
                margins.push_back(output->tokenMargins[0]);
            }
        }
        // Removes the override, so the reuse runs that follow are not made with the last step of
        // 1.
        model_.setPrefillStep(std::nullopt);
        return SelfTest::bandOf(logprobs, margins);
    }

    // Reports timing only. A slow result is not a failure, but a failed generation is counted as
    // one.
    void latency() {
        const std::string prompt =
            repeated(24) + "In summary, the team agreed that the top priority for next quarter is to";
        reset();
        const auto cold = genFull(prompt);
        // There is deliberately no reset here, as the warm request extends the prompt that the
        // cold one has just left in the cache.
        const auto warm = genFull(prompt + " improve");
        if (!cold || !warm) return failed("latency: [FAIL] a generation failed");
        // Guards against dividing by zero. A cold 0.8 s against a warm 0.1 s gives 8.0.
        const double ratio = warm->promptTime > 0 ? cold->promptTime / warm->promptTime : 0.0;
        out_ << printed(
                    "latency: cold full prefill %.0f ms  \u2192  warm append %.0f ms  (%.1f\u00d7 faster first "
                    "token)",
                    cold->promptTime * 1000, warm->promptTime * 1000, ratio)
             << '\n';
    }

    // The smallest sliding window, nothing without sliding layers.
    std::optional<int> layers() {
        const auto diagnostics = model_.cacheDiagnostics();
        const auto capacity = smallestWindow(diagnostics);
        if (diagnostics.empty()) return capacity;
        std::map<std::string, int> kinds;
        // Groups equal kinds, so layers of kinds a, b and a are printed as "2× a, 1× b", sorted by
        // name.
        for (const auto& layer : diagnostics) ++kinds[layer.kind];
        std::string groups;
        for (const auto& [kind, count] : kinds) {
            groups += (groups.empty() ? "" : ", ") + std::to_string(count) + "\u00d7 " + kind;
        }
        out_ << "cache layers: " << groups << (capacity ? "  sliding capacity " + std::to_string(*capacity) : "")
             << '\n';
        return capacity;
    }

    // Generates from one long prompt with the widened cache and with the stock sliding cache, then
    // requires the same text from both. Equal greedy output shows that the widened cache still
    // respects the model's window on this prompt.
    bool window() {
        const std::string prompt = repeated(60) + "In summary the team agreed that";
        const int count = tokens(prompt);
        reset();
        const auto widened = genFull(prompt);
        // The first stock run discards its text; it puts a generation under this setting before
        // the diagnostics are read.
        model_.setUsesStockSlidingCache(true);
        (void)genFull(prompt);
        const auto stockWindow = smallestWindow(model_.cacheDiagnostics());
        // Clears what that run left, so the text to be compared comes from a cold prefill, like
        // the widened one.
        reset();
        const auto stock = genFull(prompt);
        // Later tests must run on the widened cache again. generate() swallows exceptions, so a
        // failed generation cannot skip this line.
        model_.setUsesStockSlidingCache(false);
        // Two failed generations say nothing about the window.
        const bool enforced = widened && stock && widened->text == stock->text;
        out_ << "window enforcement: " << count << "-token prompt, model window "
             << (stockWindow ? std::to_string(*stockWindow) : "n/a") << "  [" << (enforced ? "PASS" : "FAIL")
             << "] widened cache matches window-sized cache\n";
        if (!enforced) {
            out_ << "  widened=\u201c" << SelfTest::preview(widened ? widened->text : "<error>")
                 << "\u201d\n  stock  =\u201c" << SelfTest::preview(stock ? stock->text : "<error>") << "\u201d\n";
        }
        return enforced;
    }

    // Repeats the reuse check at growing prompt lengths. The cache is primed with the prompt plus
    // " we" and then asked for the prompt alone, so reuse has to drop the extra ending and still
    // match the cold band.
    void sweep() {
        out_ << "\nlength sweep \u2014 reuse after an appended keystroke:\n";
        for (int n : {1, 4, 8, 12, 16, 24}) {
            const std::string prompt = repeated(n) + "In summary the team agreed that";
            const auto band = coldBand(prompt);
            const std::string label = printed("%4d tokens", tokens(prompt));
            if (!band) {
                // With no band there is nothing to compare against, so the length counts as failed
                // and the sweep moves on.
                failed("  [FAIL] " + label + " \u2014 no cold band recorded");
                continue;
            }
            // coldBand leaves this same prompt in the cache, so it is cleared before priming.
            reset();
            (void)genOne(prompt + " we");
            judge("  ", label, genOne(prompt), *band);
        }
    }

    void distribution() {
        out_ << "\nnext-token distribution \u2014 reuse vs the cold prefill's own noise band:\n";
        for (std::size_t i = 0; i < distributionPrompts.size(); ++i) {
            const std::string& prompt = distributionPrompts[i];
            const int number = static_cast<int>(i) + 1;
            const auto band = coldBand(prompt);
            if (!band) {
                failed("  [FAIL] prompt " + std::to_string(number) + " \u2014 no cold band recorded");
                continue;
            }
            out_ << printed("  prompt %d  cold band: logprob [%.4f, %.4f]  margin [%.4f, %.4f]", number,
                            band->logprobLow, band->logprobHigh, band->marginLow, band->marginHigh)
                 << '\n';
            // Starts the two checks from a cache holding only half the prompt. That half is cut by
            // characters, so it may end inside a word and its last token may differ from the full
            // prompt's.
            reset();
            (void)genOne(halfPrompt(prompt));
            judge("    ", "divergent prefix", genOne(prompt), *band);
            // Depends on the check before it, which left exactly this prompt in the cache; a reset
            // or a swap of the two would test something else.
            judge("    ", "identical prompt", genOne(prompt), *band);
        }
    }

    // Differing text is shown but not counted, while a failed generation still is.
    void decoded() {
        out_ << "\ndecoded text (informational \u2014 greedy ties may legitimately differ):\n";
        for (const auto& prompt : distributionPrompts) {
            reset();
            const auto cold = genFull(prompt);
            reset();
            (void)genFull(halfPrompt(prompt));
            // The first run extends the half prompt, and the second repeats the prompt that the
            // first has just cached.
            const auto half = genFull(prompt);
            const auto same = genFull(prompt);
            // The pairs refer to the outputs instead of copying them. If the cold run failed, both
            // labels count as failed, which adds two checks.
            for (const auto& [label, reuse] : {std::pair<std::string, const Output&>{"half", half}, {"same", same}}) {
                if (!cold || !reuse) {
                    failed("  [FAIL] " + label + "  a generation failed");
                    continue;
                }
                const bool equal = reuse->text == cold->text;
                out_ << "  [" << (equal ? "same" : "diff") << "] " << label << "  cold=\u201c"
                     << SelfTest::preview(cold->text) << "\u201d";
                if (!equal) {
                    out_ << "  reuse=\u201c" << SelfTest::preview(reuse->text) << "\u201d  (shared "
                         << Scoring::commonPrefixChars(reuse->text, cold->text) << " chars)"
                         << "\n           margins cold [" << SelfTest::margins(cold) << "]  reuse ["
                         << SelfTest::margins(reuse) << "]";
                }
                out_ << '\n';
            }
        }
    }

    std::ostream& out_;
    LiveModel& model_;
    // Each pass is counted along with a check, so passes_ cannot exceed checks_.
    int checks_ = 0;
    int passes_ = 0;
};

}  // namespace

int selfTest(Environment& environment) {
    std::ostream& out = *environment.out;
    out << "KV cache primitives (synthetic K/V, no model):\n";
    bool primitivesSound = true;
    for (const auto& probe : KVCacheProbe::run()) {
        out << "  [" << (probe.ok ? "PASS" : "FAIL") << "] " << probe.label << "  \u2014 " << probe.detail << '\n';
        // A broken primitive does not stop the run; it is carried along and makes the final status
        // 1.
        primitivesSound = primitivesSound && probe.ok;
    }
    out << '\n';
    const ModelChoice choice = modelChoice(environment, {}, false);
    const auto model = environment.makeModel(choice, modelsDirectory(environment));
    // Read once: "off" runs the checks without reuse, "corrupt" with a deliberate trimming fault they must catch.
    const auto reuse = environment.variable ? environment.variable("MURVEL_CACHE_REUSE") : std::nullopt;
    // An unset variable equals neither word, and the comparison is exact, so other values leave
    // the model's mode as it was. The mode is set before Run makes its first generation.
    if (reuse == "off") model->setCacheReuseMode(PromptCacheSession::ReuseMode::off);
    if (reuse == "corrupt") model->setCacheReuseMode(PromptCacheSession::ReuseMode::corruptTrim);
    const int code = Run(environment, *model).all(choice, primitivesSound);
    out.flush();
    return code;
}

}  // namespace murvel::Eval

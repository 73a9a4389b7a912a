/*
 * Replays recorded outputs in place of running a model. The constructor checks that the recording
 * fits the corpus and split, picks the strategies, and copies their cases into a map keyed by
 * prompt hash. generateOutput then fingerprints each request and looks it up there, so a hit
 * requires the fingerprint to equal the recorded hash exactly. Every mismatch is thrown as a
 * ReplayError whose message says what differs.
 */
#include "EvalKit/ReplayGenerator.hpp"

#include "EvalKit/RequestFingerprint.hpp"
#include "MurvelBase/Unicode.hpp"

namespace murvel {
namespace {

std::string first12(const std::string& text) {
    return std::string(Unicode::prefix(text, 12));
}

// Shared by the message and by isPromptNotRecorded, which recognizes the error by this opening
// alone. Rewording it means that messages already stored with the old text are no longer
// recognized.
constexpr std::string_view notRecordedOpening = "No recorded output for prompt ";

}  // namespace

using ReplayError = ReplayGenerator::ReplayError;

ReplayError ReplayError::promptNotRecorded(const std::string& hash, const std::string& preview) {
    return ReplayError(Kind::promptNotRecorded,
                       std::string(notRecordedOpening) + first12(hash) +
                           "\u2026 \u2014 the recording was made with a different prompt. Re-record with `--record` "
                           "before replaying. Prompt began: \u201c" +
                           preview + "\u201d");
}

bool ReplayError::isPromptNotRecorded(std::string_view message) {
    return message.starts_with(notRecordedOpening);
}

ReplayError ReplayError::strategyNotRecorded(const std::string& name) {
    return ReplayError(Kind::strategyNotRecorded, "The recording contains no strategy named \u201c" + name + "\u201d.");
}

ReplayError ReplayError::corpusMismatch(const std::string& recorded, const std::string& corpus) {
    return ReplayError(Kind::corpusMismatch,
                       "Recording corpus " + first12(recorded) + "\u2026 does not match loaded corpus " +
                           first12(corpus) +
                           "\u2026. Re-record with `--record` before replaying; scoring the overlap would silently "
                           "treat missing cases as abstentions.");
}

ReplayError ReplayError::splitMismatch(const std::string& recorded, const std::string& requested) {
    return ReplayError(Kind::splitMismatch,
                       "Recording split \u201c" + recorded + "\u201d does not match requested split \u201c" +
                           requested +
                           "\u201d. The corpus SHA can match while the slices do not \u2014 replaying a test "
                           "recording against dev cases (or the reverse) would miss every prompt and score "
                           "silence. Pass --split " +
                           recorded + ".");
}

// The checks run before any case is taken. Corpus comes before split because two splits can share
// a corpus hash, so the second check catches what the first lets through.
ReplayGenerator::ReplayGenerator(const RunArtifact& artifact, const std::string& corpusSha256, const std::string& split,
                                 const std::optional<std::string>& strategy) {
    if (artifact.run.corpus.sha256 != corpusSha256) {
        throw ReplayError::corpusMismatch(artifact.run.corpus.sha256, corpusSha256);
    }
    if (artifact.run.corpus.split != split) throw ReplayError::splitMismatch(artifact.run.corpus.split, split);
    // Pointers into the artifact are enough here, since they are used only during construction.
    // outputs_ holds copies of the cases, so the artifact need not outlive the generator.
    std::vector<const StrategyResult*> taken;
    if (strategy) {
        const StrategyResult* named = artifact.strategy(*strategy);
        if (!named) throw ReplayError::strategyNotRecorded(*strategy);
        taken.push_back(named);
    } else {
        for (const StrategyResult& result : artifact.strategies) taken.push_back(&result);
    }
    for (const StrategyResult* result : taken) {
        // A named strategy with another execution is accepted but adds nothing, so each later
        // request ends in promptNotRecorded.
        if (result->execution != "generator") continue;
        for (const RecordedCase& c : result->cases) {
            // Cases without a prompt hash cannot be looked up and are left out. When several cases
            // share a hash, the last one in artifact order wins, even across strategies.
            if (!c.promptSha256.empty()) outputs_.insert_or_assign(c.promptSha256, c);
        }
    }
}

// The configuration and the cancellation token are ignored: the request alone decides the answer,
// so changed generation settings still replay the same output.
GenerationOutput ReplayGenerator::generateOutput(const GenerationRequest& request, const GenerationConfig&,
                                                 const CancellationToken&) {
    const std::string hash = RequestFingerprint::fingerprint(request);
    const auto it = outputs_.find(hash);
    if (it == outputs_.end()) {
        throw ReplayError::promptNotRecorded(hash, std::string(Unicode::suffix(request.continuedText(), 40)));
    }
    const RecordedCase& c = it->second;
    GenerationOutput output;
    output.text = c.raw;
    output.tokenCount = c.tokens;
    // Both times go from milliseconds to seconds, so 2000 becomes 2.
    output.promptTime = c.promptMs / 1000;
    output.generateTime = c.generateMs / 1000;
    // These lists are optional in a recording; when one is absent, the output keeps its initial
    // list.
    if (c.tokenLogprobs) output.tokenLogprobs.assign(c.tokenLogprobs->begin(), c.tokenLogprobs->end());
    if (c.tokenMargins) output.tokenMargins.assign(c.tokenMargins->begin(), c.tokenMargins->end());
    return output;
}

// A lookup has nothing to wait for, so this never returns an empty optional: it gives the recorded
// output or throws as generateOutput does.
std::optional<GenerationOutput> ReplayGenerator::generateOutputIfReady(const GenerationRequest& request,
                                                                       const GenerationConfig& config,
                                                                       const CancellationToken& cancellation) {
    return generateOutput(request, config, cancellation);
}

}  // namespace murvel

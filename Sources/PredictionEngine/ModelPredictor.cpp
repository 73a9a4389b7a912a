/*
 * Turns a text context into a prompt, runs the generator on it and filters what comes back, both
 * while it streams and when it is done. request() picks the prompt form, completeContextNoting()
 * drives the run, and a GrowingGhost made for that run decides which partials go out. The result
 * has three forms: a suggestion, an abstention with a reason, or nothing, and callers can tell the
 * last two apart. Per-run state lives in locals, so the members are only read.
 */
#include "PredictionEngine/ModelPredictor.hpp"

#include "MurvelCore/CompletionPrompt.hpp"
#include "MurvelCore/CompletionPromptClean.hpp"
#include "MurvelCore/PersonaPrompt.hpp"
#include "MurvelCore/PromptAssembly.hpp"
#include "MurvelCore/PromptScaffold.hpp"
#include "MurvelBase/Unicode.hpp"
#include "MurvelBase/Switches.hpp"
#include "MurvelCore/UnpredictableToken.hpp"
#include "MurvelCore/WordTokenizer.hpp"

#include <cstdlib>

namespace murvel {

std::optional<std::string> ModelPredictor::GrowingGhost::next(const std::string& candidate) {
    std::lock_guard guard(lock_);
    // A candidate that is no longer than the last ghost, or departs from it, is skipped. emitted_
    // stays as it was, so a later candidate that extends it can go on.
    if (!(emitted_.size() < candidate.size() && candidate.starts_with(emitted_))) return std::nullopt;
    // Hold back the trailing word, which may still change: cut after the last non-word character.
    std::size_t cut = std::string::npos;
    // "see you tom" is cut after the second space, giving "see you ". The character views point
    // into the candidate, so the pointer difference is a byte offset fit for substr.
    Unicode::forEachCharacter(candidate, [&](std::string_view character) {
        if (!WordTokenizer::isWordCharacter(character)) {
            cut = std::size_t(character.data() - candidate.data()) + character.size();
        }
        return true;
    });
    // A candidate that is still one unfinished word has no place to cut.
    if (cut == std::string::npos) return std::nullopt;
    std::string text = candidate.substr(0, cut);
    // A space the model put before its first word shows nothing: a ghost of it would count as shown,
    // and a typed space would consume it while the run's later partials still begin with it.
    if (text.find_first_not_of(" \t") == std::string::npos) return std::nullopt;
    // With "see you " already out, "see you tomo" is longer but cuts to the same text, which must
    // not go out twice.
    if (Unicode::characterCount(text) <= Unicode::characterCount(emitted_)) return std::nullopt;
    emitted_ = text;
    return text;
}

// The persona texts are normalised once here, so the head set below and the prompts built later
// start from the same text.
ModelPredictor::ModelPredictor(std::shared_ptr<TextGenerator> generator, GenerationConfig config,
                               std::int64_t maxContextChars, Mode mode, std::optional<ModelChoice> model,
                               std::string personaPrompt, std::map<std::string, std::string> appPersonaPrompts,
                               std::shared_ptr<const TokenCounting> tokenCounter, std::string source,
                               ConfidenceGate::Policy confidence, CompletionPrompt::CleanPolicy cleanPolicy)
    : generator_(std::move(generator)),
      config_(std::move(config)),
      maxContextChars_(maxContextChars),
      mode_(mode),
      model_(std::move(model)),
      personaPrompt_(PersonaPrompt::normalized(personaPrompt)),
      appPersonaPrompts_(PersonaPrompt::normalizedAppPrompts(appPersonaPrompts)),
      tokenCounter_(std::move(tokenCounter)),
      source_(std::move(source)),
      confidence_(std::move(confidence)),
      cleanPolicy_(std::move(cleanPolicy)) {
    // Assembled prompts all open alike; the generator can keep that opening worked out across context
    // switches. (Raw prompts are the typed text alone: only an application with instructions of its own
    // gets an assembled one there, too seldom to feed the opening for at every load.)
    if (generator_ && model_ && mode_ == Mode::assembled)
        generator_->setPromptHead(PromptAssembly::head(*model_, personaPrompt_));
}

bool ModelPredictor::settleEnabled() {
    static const bool enabled = Switches::flag(Switches::Switch::settle, true);
    return enabled;
}

// A raw prompt has no place for an application's instructions, so having some switches to an
// assembled one, provided there is a model to assemble for. The other modes pass through
// unchanged, even assembled without a model, for which request() then returns nothing.
ModelPredictor::Mode ModelPredictor::effectiveMode(Mode mode, const std::optional<ModelChoice>& model,
                                                   std::string_view appInstructions) {
    if (mode != Mode::raw) return mode;
    if (model && !appInstructions.empty()) return Mode::assembled;
    return Mode::raw;
}

std::optional<GenerationRequest> ModelPredictor::request(const TextContext& context, Mode mode,
                                                         std::int64_t maxContextChars,
                                                         const std::optional<ModelChoice>& model,
                                                         const TokenCounting& tokenCounter,
                                                         std::string_view personaPrompt,
                                                         const std::map<std::string, std::string>& appPersonaPrompts) {
    std::string instructions = PersonaPrompt::appPrompt(context.appBundleID, appPersonaPrompts);
    switch (effectiveMode(mode, model, instructions)) {
        case Mode::raw:
            if (auto prompt = CompletionPrompt::build(context, maxContextChars))
                return GenerationRequest::prompt(*prompt);
            return std::nullopt;
        case Mode::structured:
            if (auto parts = CompletionPrompt::buildParts(context)) return GenerationRequest::parts(*parts);
            return std::nullopt;
        case Mode::assembled:
            if (!model) return std::nullopt;
            // Only this form carries the persona and the application's instructions; the raw and
            // structured builders are not given them.
            if (auto assembled = PromptAssembly::build(context, *model, tokenCounter, PromptAssembly::totalBudgetTokens,
                                                       std::nullopt, personaPrompt, instructions)) {
                return GenerationRequest::assembled(*assembled);
            }
            return std::nullopt;
    }
    return std::nullopt;
}

// The token counter is dereferenced whatever the mode, so it must not be null even for raw
// prompts.
std::optional<GenerationRequest> ModelPredictor::request(const TextContext& context) const {
    return request(context, mode_, maxContextChars_, model_, *tokenCounter_, personaPrompt_, appPersonaPrompts_);
}

// Without a chosen model the ChatML markers stand in. Settling and both cleanings use this list,
// so they agree on where an answer ends.
const std::vector<std::string>& ModelPredictor::endMarkers() const {
    return model_ ? model_->stopMarkers.endMarkers : StopMarkers::chatML().endMarkers;
}

std::optional<Suggestion> ModelPredictor::completeContext(const TextContext& context,
                                                          const CancellationToken& cancellation) const {
    return complete(
        context, [](const Suggestion&) {}, cancellation);
}

// Counts characters, not bytes. The first included, non-empty instructions section decides the
// result.
std::int64_t ModelPredictor::appInstructionChars(const GenerationRequest& request) {
    const AssembledPrompt* assembled = request.assembledPrompt();
    if (!assembled) return 0;
    for (const SectionAllocation& section : assembled->allocations) {
        if (section.section != PromptSection::appInstructions || !section.isIncluded || section.content.empty())
            continue;
        // Counted only where the text the model reads really holds them.
        if (assembled->text.find(section.content) == std::string::npos) return 0;
        return static_cast<std::int64_t>(Unicode::characterCount(section.content));
    }
    return 0;
}

std::optional<Suggestion> ModelPredictor::completeContextNoting(const TextContext& context,
                                                                const PartialHandler& onPartial,
                                                                const CancellationToken& cancellation,
                                                                PromptNote& note) const {
    auto built = request(context);
    if (!built) return std::nullopt;
    // Noted before the gate and the generator run, so the caller has the count even when the
    // outcome is an abstention or nothing.
    note.appInstructionChars = appInstructionChars(*built);
    // What this field's prompts share before the typed text: a later context switch back to a field with
    // the same details starts from it.
    if (generator_ && model_ && mode_ == Mode::assembled) {
        // Tests mode_ and not the effective mode: a raw predictor that assembled this one prompt
        // leaves the generator's head alone.
        if (const AssembledPrompt* assembled = built->assembledPrompt())
            generator_->setPromptHead(
                PromptAssembly::contextHead(assembled->allocations, PromptAssembly::defaultSpecs(), *model_));
    }

    // Judges the context alone, which spares a generation when the answer is already no. An
    // abstain verdict without a reason does not stop the run here.
    auto before = ConfidenceGate::evaluate(context, confidence_);
    if (before.kind == ConfidenceGate::Verdict::Kind::abstain && before.reason) {
        return Suggestion::abstained(source_, *before.reason);
    }

    // A copy, because the settle data belongs to this text and other predictions may be reading
    // config_ at the same time.
    GenerationConfig config = config_;
    if (settleEnabled()) {
        config.settle = GenerationConfig::Settle{cleanPolicy_, context.textBeforeCursor, endMarkers()};
    }

    auto ghost = std::make_shared<GrowingGhost>();
    // Where the gate has to judge the finished output, a partial could show text that is withheld
    // later, so none are sent.
    const bool partialsAllowed = !confidence_.gatesOnGeneratedOutput();
    const bool checkInventedValues = confidence_.suppressInsideIdentifier;
    const std::string& typed = context.textBeforeCursor;

    // Apart from the ghost, the locals are captured by reference, so the handler may run only
    // while this call is still active.
    TextGenerator::ProgressHandler onProgress = [&, ghost](const PartialGeneration& partial) {
        if (!partialsAllowed || cancellation.isCancelled()) return;
        // Text that could still grow into an echo of the prompt's scaffold is held back; a later
        // partial may clear it.
        if (CompletionPrompt::mayBecomeScaffold(partial.text)) return;
        // Each partial carries the text so far and is cleaned as a whole, in the way the final
        // output is, so GrowingGhost can compare it with what it sent before.
        std::string cleaned =
            CompletionPrompt::clean(partial.text, typed, cleanPolicy_, endMarkers(), partial.leadingMargin);
        if (CompletionPrompt::reproducesScaffold(cleaned)) return;
        if (checkInventedValues && UnpredictableToken::ghostInventsValue(typed, cleaned)) return;
        if (auto text = ghost->next(cleaned)) {
            onPartial(Suggestion{Uuid::random(), *text, source_, std::nullopt, std::nullopt});
        }
    };

    std::optional<GenerationOutput> output;
    try {
        output = generator_->generateIfReady(*built, config, onProgress, cancellation);
    } catch (...) {
        return std::nullopt;  // the dictionary answers instead
    }
    // A finished output is dropped too if the request was cancelled meanwhile.
    if (!output || cancellation.isCancelled()) return std::nullopt;

    const auto tokens = output->tokenCount;
    // Tested on the raw text and again after cleaning, since cleaning changes what there is to
    // recognise.
    if (CompletionPrompt::reproducesScaffold(output->text)) {
        return Suggestion::abstained(source_, Suggestion::Abstention::scaffoldEcho, tokens);
    }
    std::string cleaned =
        CompletionPrompt::clean(output->text, typed, cleanPolicy_, endMarkers(), output->leadingMargin(3));
    // Nothing rather than an abstention, which leaves the question open for another predictor.
    if (cleaned.empty()) return std::nullopt;
    if (CompletionPrompt::reproducesScaffold(cleaned)) {
        return Suggestion::abstained(source_, Suggestion::Abstention::scaffoldEcho, tokens);
    }
    // The same test the partials passed, now on the whole text: the word held back from them is
    // included here.
    if (checkInventedValues && UnpredictableToken::ghostInventsValue(typed, cleaned)) {
        return Suggestion::abstained(source_, Suggestion::Abstention::unpredictableToken, tokens);
    }
    auto after = ConfidenceGate::evaluate(*output, confidence_);
    // An output that cannot be judged gives nothing, and so does an abstain verdict without a
    // reason; only a stated reason becomes an abstention.
    switch (after.kind) {
        case ConfidenceGate::Verdict::Kind::unevaluable:
            return std::nullopt;
        case ConfidenceGate::Verdict::Kind::abstain:
            if (after.reason) return Suggestion::abstained(source_, *after.reason, tokens);
            return std::nullopt;
        case ConfidenceGate::Verdict::Kind::allow:
            break;
    }
    // Carries the full cleaned text, including a trailing word no partial showed: after the ghost
    // "see you " this can be "see you tomorrow".
    return Suggestion{Uuid::random(), std::move(cleaned), source_, std::nullopt, tokens};
}

}  // namespace murvel

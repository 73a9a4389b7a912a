/*
 * Keeps one model runtime in step with the settings and turns its state reports into menu text and
 * one-time messages. A choice leads to makeRuntime, makePredictor builds a predictor over that
 * runtime, and observeAndWarm installs an observer whose reports return through the Qt event loop
 * to updateState. The runtime must exist before makePredictor is called for the predictor to use
 * it, and no state arrives here until observeAndWarm has run.
 */
#include "MurvelApp/Shell/ModelController.hpp"

#include <QCoreApplication>
#include <QPointer>

#include <iostream>

#include "MurvelApp/Shell/LivePipeline.hpp"
#include "ModelRuntime/ModelSelection.hpp"
#include "MurvelApp/Shell/PredictorSetup.hpp"
#include "MurvelApp/Shell/ShellTexts.hpp"
#include "MurvelApp/Shell/StatusMenu.hpp"
#include "ModelRuntime/HubDownloader.hpp"
#include "ModelRuntime/HubError.hpp"
#include "MurvelBase/Error.hpp"
#include "SettingsUI/SettingsStore.hpp"

namespace murvel {

namespace {

constexpr double kIdleUnloadSeconds = 120;

// This text doubles as a signal: downloadHeldBack recognises the held-back case by comparing the
// failed state's message with it, so both ends must use the same constant.
constexpr const char* kHeldBackMessage = "not downloaded";

// At login a model already on this machine loads as always; one that is not is never
// fetched: the session started Murvel, the user did not ask for a download.
class HeldBackDownloader final : public ModelDownloader {
public:
    explicit HeldBackDownloader(const std::filesystem::path& base) : hub_(base) {}
    std::filesystem::path download(const std::string& id, const std::optional<std::string>& revision,
                                   const std::vector<std::string>& patterns, bool useLatest,
                                   const Progress& progress) const override {
        if (!hub_.hasLocalCopy(id)) throw Error(kHeldBackMessage);
        return hub_.download(id, revision, patterns, useLatest, progress);
    }

private:
    HubDownloader hub_;
};

}  // namespace

// downloadsAllowed_ reads the member options_, not the moved-from parameter; that works because
// options_ is declared first. Once set to true, the flag is never cleared again.
ModelController::ModelController(Options options, BackgroundCalls& background)
    : options_(std::move(options)), background_(background), downloadsAllowed_(!options_.launchedAtLogin) {}

ModelController::~ModelController() = default;

ModelChoice ModelController::chosenModel(const MurvelSettings& settings) const {
    return ModelSelection::chosenModel(options_.pinnedModelID, settings.selectedModelID, options_.physicalMemoryBytes);
}

void ModelController::prepare(const MurvelSettings& settings) {
    const ModelChoice choice = chosenModel(settings);
    displayName_ = choice.displayName;
    // An unchanged id keeps the loaded runtime. After release() the null model_ forces a new one,
    // although loadedModelID_ still holds the old id.
    if (!model_ || loadedModelID_ != choice.id) makeRuntime(choice);
}

void ModelController::makeRuntime(const ModelChoice& choice) {
    if (model_) {
        // The old runtime's observer may still post; it is ignored by identity.
        auto old = std::move(model_);
        // The empty closure carries the old reference away, so that if it is the last one, joining
        // the runtime's threads does not block the main thread.
        background_.run([old] {});
    }
    ModelRuntime::Parts parts;
    // The downloader is fixed when the runtime is built, so permission given later needs a new
    // runtime.
    if (!downloadsAllowed_) parts.downloader = std::make_shared<HeldBackDownloader>(options_.modelsDirectory);
    model_ = std::make_shared<ModelRuntime>(choice, options_.modelsDirectory, kIdleUnloadSeconds, std::move(parts));
    loadedModelID_ = choice.id;
    choice_ = choice;
    // Without this reset, a failure of the previous model would be shown under the new model's
    // name until the new runtime reports.
    state_ = ModelRuntime::State::idle();
}

std::shared_ptr<Predictor> ModelController::makePredictor(const MurvelSettings& settings) {
    return makeApplicationPredictor(chosenModel(settings), model_, settings);
}

void ModelController::observeAndWarm(bool warm) {
    if (!model_) return;
    QPointer<ModelController> self(this);
    auto model = model_;
    background_.run([self, model, warm] {
        const ModelRuntime* identity = model.get();
        // The observer gets the bare address, used only for comparison. A shared_ptr in a callback
        // the runtime holds would make the runtime own itself and never be destroyed.
        model->setStateObserver([self, identity](const ModelRuntime::State& state) {
            // The report is queued to the main thread, and self is tested only there, since the
            // controller may be gone by the time the event is handled.
            QMetaObject::invokeMethod(
                qApp,
                [self, identity, state] {
                    if (self) self->updateState(state, identity);
                },
                Qt::QueuedConnection);
        });
        // Warming comes after the observer is installed, so the states of the load itself are
        // reported.
        if (warm) model->warm();
    });
}

void ModelController::updateState(const ModelRuntime::State& state, const ModelRuntime* from) {
    // A queued report from a replaced runtime must not overwrite the new one's state; after
    // release() model_ is null and late reports are dropped too.
    if (from != model_.get()) return;
    state_ = state;
    // Once per model: the runtime tries again after each back-off and fails the same way.
    const auto tell = [this](const std::string& text) {
        if (options_.tellUser) {
            options_.tellUser(text);
        } else {
            std::cerr << text << std::flush;
        }
    };
    if (hubUnreachable()) {
        // Only the last id is remembered: failures for A, A, B, A give three messages, not four.
        if (toldUnreachable_ != choice_->id) {
            toldUnreachable_ = choice_->id;
            tell(ShellTexts::modelUnreachableMessage(*choice_, options_.modelsDirectory));
        }
    } else if (choice_ && state_.kind() == ModelRuntime::State::Kind::failed && !downloadHeldBack()) {
        // Any other failure (a damaged folder installed by hand, a full disk) says what to
        // do in the model line; a person starting Murvel from a terminal reads it there too.
        const std::string told = choice_->id + '\n' + state_.message();
        // The key joins id and reason, so the same model failing for a different reason is told
        // again.
        if (toldFailure_ != told) {
            toldFailure_ = told;
            tell(ShellTexts::modelFailedMessage(*choice_, state_.message()));
        }
    }
    if (onStateChange) onStateChange(state);
}

// The state carries only text here, so a network failure is recognised by its short message. A
// true result implies that choice_ is set, which updateState and modelHelp rely on when they
// dereference it.
bool ModelController::hubUnreachable() const {
    static const std::string unreachable = ModelRuntime::shortMessage(HubError(HubError::Kind::network, ""));
    return choice_ && state_.kind() == ModelRuntime::State::Kind::failed && state_.message() == unreachable;
}

bool ModelController::downloadHeldBack() const {
    return !downloadsAllowed_ && choice_ && state_.kind() == ModelRuntime::State::Kind::failed &&
           state_.message() == kHeldBackMessage;
}

std::string ModelController::downloadTitle() const {
    if (!choice_) return "Download Model";
    return "Download " + SettingsStore::modelMenuTitle(*choice_);
}

void ModelController::allowDownloads(LivePipeline* pipeline, const MurvelSettings& settings) {
    downloadsAllowed_ = true;
    if (!model_) return;  // the pipeline's start makes the runtime
    const ModelChoice choice = chosenModel(settings);
    displayName_ = choice.displayName;
    // The flag had to be set before this call, or the new runtime would get the held-back
    // downloader again. The pipeline's predictor is replaced afterwards because it was built over
    // the old runtime.
    makeRuntime(choice);
    if (pipeline) pipeline->replacePredictor(makePredictor(settings));
    observeAndWarm(true);
}

bool ModelController::rebuildPredictor(LivePipeline& pipeline, const MurvelSettings& settings) {
    const ModelChoice choice = chosenModel(settings);
    displayName_ = choice.displayName;
    // With the same model, only the predictor has to pick up the changed settings, and the loaded
    // runtime stays.
    if (model_ && loadedModelID_ == choice.id) {
        pipeline.replacePredictor(makePredictor(settings));
        return false;
    }
    // A model picked in Settings is the user's choice: it may be downloaded, also at login.
    downloadsAllowed_ = true;
    makeRuntime(choice);
    pipeline.replacePredictor(makePredictor(settings));
    // The observer is installed in either case; with suggestions disabled the model is not warmed.
    observeAndWarm(settings.enabled);
    return true;
}

void ModelController::release() {
    model_.reset();
}

bool ModelController::runsTestModel() const {
    return choice_ && choice_->id == ShellTexts::kTestModelID;
}

std::string ModelController::modelLine() const {
    if (hubUnreachable()) return "Model: " + displayName_ + " can't be downloaded (no network) \u2014 using dictionary";
    if (downloadHeldBack()) return "Model: " + displayName_ + " not downloaded yet \u2014 using dictionary";
    return StatusMenu::modelStatusLine(state_, displayName_);
}

std::optional<std::string> ModelController::modelHelp() const {
    if (!hubUnreachable()) return std::nullopt;
    return ShellTexts::modelUnreachableHelp(*choice_, options_.modelsDirectory);
}

}  // namespace murvel

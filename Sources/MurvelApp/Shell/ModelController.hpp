#pragma once

#include <QObject>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ModelRuntime/ModelRuntime.hpp"
#include "ModelRuntime/RepositoryID.hpp"
#include "MurvelApp/Shell/BackgroundCalls.hpp"
#include "MurvelCore/ModelChoice.hpp"
#include "MurvelCore/MurvelSettings.hpp"
#include "MurvelCore/Predictor.hpp"

namespace murvel {

class LivePipeline;

// The language model the application runs: which one (the pinned id, the saved
// choice or the default for the memory), its one current runtime, the warm-up
// and the predictor built over it. Main thread only; the runtime's calls run on
// the shared background calls.
class ModelController final : public QObject {
public:
    struct Options {
        std::filesystem::path modelsDirectory;
        std::uint64_t physicalMemoryBytes = 0;
        std::optional<RepositoryID> pinnedModelID;  // MURVEL_MODEL_ID (ModelSelection::pinnedModel)
        // Started by the session at login: a model that is not on this machine yet is
        // not downloaded until the user asks (allowDownloads) or picks a model.
        bool launchedAtLogin = false;
        // Where the unreachable-hub message goes, once; standard error when unset.
        std::function<void(const std::string& text)> tellUser;
    };

    ModelController(Options options, BackgroundCalls& background);
    ~ModelController() override;

    ModelChoice chosenModel(const MurvelSettings& settings) const;
    // Makes the runtime for the settings' choice unless the current one is for it.
    void prepare(const MurvelSettings& settings);
    std::shared_ptr<Predictor> makePredictor(const MurvelSettings& settings);
    // Installs the state observer on the current runtime and, when `warm`, loads it.
    void observeAndWarm(bool warm);
    // After a settings change that needs it: a new predictor for the pipeline,
    // over the same runtime when the model stayed; true when the runtime was replaced
    // (and is being observed and warmed as at start).
    bool rebuildPredictor(LivePipeline& pipeline, const MurvelSettings& settings);
    // Drops the runtime: the last reference joins its threads.
    void release();

    // The user asked for the download held back at login: a new runtime that may download,
    // warmed, with a predictor over it for the pipeline when one runs.
    void allowDownloads(LivePipeline* pipeline, const MurvelSettings& settings);
    // A download is being held back (launched at login, the model not on this machine).
    bool downloadHeldBack() const;
    // The menu item that asks for it: "Download <model> (<size>)".
    std::string downloadTitle() const;

    const std::shared_ptr<ModelRuntime>& runtime() const { return model_; }
    const ModelRuntime::State& state() const { return state_; }
    std::string modelLine() const;
    // The runtime runs the shipped test model (pinned by the user; never chosen for them).
    bool runsTestModel() const;
    // More about the model line where it needs it (the hub out of reach), else nothing.
    std::optional<std::string> modelHelp() const;

    // Every state the current runtime reports, on the main thread.
    std::function<void(const ModelRuntime::State&)> onStateChange;

private:
    void makeRuntime(const ModelChoice& choice);
    void updateState(const ModelRuntime::State& state, const ModelRuntime* from);
    bool hubUnreachable() const;

    Options options_;
    BackgroundCalls& background_;
    std::shared_ptr<ModelRuntime> model_;
    std::optional<std::string> loadedModelID_;
    std::string displayName_;
    std::optional<ModelChoice> choice_;
    ModelRuntime::State state_ = ModelRuntime::State::idle();
    bool downloadsAllowed_;
    std::optional<std::string> toldUnreachable_;  // the model id it was said for
    std::optional<std::string> toldFailure_;      // the model id and failure it was said for
};

}  // namespace murvel

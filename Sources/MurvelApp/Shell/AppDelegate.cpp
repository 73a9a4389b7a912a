/*
 * Brings the tray application up, keeps it consistent while it runs and takes it down. Launching
 * wires the settings callbacks, then tries to start the pipeline; until that succeeds, a timer,
 * the menu's re-check and the first-run window lead back to the same gate,
 * startCoordinatorIfReady(). A null pipeline_ means "not running", and code that uses it tests for
 * that. Settings and model changes arrive as callbacks and are passed on to the pipeline, the tray
 * and the open windows. quit() sets quitting_ first, which turns late callbacks into no-ops, and
 * then stops things in a fixed order.
 */
#include "MurvelApp/Shell/AppDelegate.hpp"

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QUrl>

#include "MurvelApp/Permissions/Permissions.hpp"
#include "MurvelApp/Shell/Application.hpp"
#include "MurvelApp/Shell/DebugHUD.hpp"
#include "MurvelApp/Shell/DesktopSettings.hpp"
#include "MurvelApp/Shell/FieldDiagnostics.hpp"
#include "MurvelApp/Shell/PersonalDataWipe.hpp"
#include "MurvelApp/Shell/ResourceMonitor.hpp"
#include "MurvelApp/Shell/ShellTexts.hpp"
#include "MurvelBase/MurvelLog.hpp"
#include "MurvelCore/Version.hpp"
#include "PredictionEngine/RuntimeSetupState.hpp"

namespace murvel {

namespace {

// While the pipeline is not running, the session services are asked again at
// this period, so that an ibus-daemon started later is noticed.
constexpr int kRetryMilliseconds = 3000;

const Logger& startupLog() {
    static const Logger logger(std::string(kApplicationIdentifier), "startup");
    return logger;
}

}  // namespace

// Members are built in the order the header declares them, not the order written here. env_ must
// stay first, because storeOptions() and trayHost() read it during initialization, and settings_
// and background_ must precede the members that take them.
AppDelegate::AppDelegate(Environment environment)
    : env_(std::move(environment)),
      settings_(storeOptions()),
      model_({env_.modelsDirectory, env_.physicalMemoryBytes, env_.pinnedModelID, env_.launchedAtLogin,
              env_.tellUser},
             background_),
      tray_(trayHost()) {
    // Only the period is set here; applicationDidFinishLaunching() starts the timer if the first
    // attempt leaves no pipeline.
    retryTimer_.setInterval(kRetryMilliseconds);
    connect(&retryTimer_, &QTimer::timeout, this, [this] { startCoordinatorIfReady(); });
    // Connected in the body, when tray_ exists, because updateModelState() refreshes the tray.
    model_.onStateChange = [this](const ModelRuntime::State& state) { updateModelState(state); };
}

// Shuts down while the members still exist, for the case where the object is destroyed without a
// quit from the menu or a signal.
AppDelegate::~AppDelegate() {
    if (!quitting_) quit();
}

// Runs inside the constructor's initializer list, before pipeline_ and the window pointers are
// constructed. The lambdas may therefore capture `this`, but nothing here may read those members
// directly. The raw pointers are borrowed from env_ and settings_, which are declared earlier than
// tray_ and so are destroyed after it.
TrayMenu::Host AppDelegate::trayHost() {
    TrayMenu::Host host;
    host.access = env_.access.get();
    host.settings = &settings_;
    host.debugMode = env_.debugMode;
    host.showTray = env_.showTray;
    // Asked for at each use instead of stored, because the pipeline appears late and is reset in
    // quit(); the answer is null in between.
    host.pipeline = [this] { return pipeline_.get(); };
    host.modelLine = [this] { return modelLine(); };
    host.modelHelp = [this] { return model_.modelHelp(); };
    // An empty optional means that no download is being held back; otherwise the title goes with
    // the downloadModel action below.
    host.downloadTitle = [this]() -> std::optional<std::string> {
        if (!model_.downloadHeldBack()) return std::nullopt;
        return model_.downloadTitle();
    };
    host.downloadModel = [this] { model_.allowDownloads(pipeline_.get(), settings_.settings()); };
    host.debugPanelShown = [this] { return debugHUD_ && debugHUD_->isShown(); };
    host.toggleDebugPanel = [this] { toggleDebugHUD(); };
    host.copyResourceReport = [this] { copyResourceReport(); };
    host.copyFieldDiagnostics = [this] { copyFieldDiagnostics(); };
    host.showOnboarding = [this] { showOnboarding(); };
    host.showSettings = [this](std::optional<SettingsPane> pane) { showSettings(pane); };
    host.recheck = [this] { startCoordinatorIfReady(); };
    host.quit = [this] { quit(); };
    host.showHelp = [this](const std::string& text) { showHelp(text); };
    host.confirmWipe = env_.confirmWipe;
    host.showWipeFailure = env_.showWipeFailure;
    return host;
}

// Called while settings_ itself is being constructed, so it may touch only env_. The permission
// checks are lambdas and give the state at the time of asking, not the one at start.
SettingsStore::Options AppDelegate::storeOptions() {
    SettingsStore::Options o;
    o.defaults = env_.defaults.get();
    o.physicalMemoryBytes = env_.physicalMemoryBytes;
    o.modelsDirectory = env_.modelsDirectory;
    o.environmentModelID = env_.pinnedModelID;
    o.settingsFileNotice = env_.settingsFileNotice;
    o.services.hasAccessibility = [this] { return Permissions::hasAccessibility(*env_.access); };
    o.services.hasInputMonitoring = [this] { return Permissions::hasInputMonitoring(*env_.access); };
    o.services.hasScreenRecording = [this] { return Permissions::hasScreenRecording(*env_.access); };
    return o;
}

void AppDelegate::wireSettingsStore() {
    settings_.onChange = [this](const MurvelSettings& old, const MurvelSettings& now) {
        handleSettingsChange(old, now);
    };
    // Captured by value in the callbacks below, since this local is gone when they run. When the
    // pane can't be opened, the user gets written instructions instead.
    auto open = [this](DesktopSettings::Pane pane) {
        if (!DesktopSettings::open(pane)) showHelp(DesktopSettings::helpText(pane));
    };
    settings_.onOpenAccessibility = [this, open] {
        Permissions::requestAccessibility(*env_.access);
        open(DesktopSettings::Pane::accessibility);
    };
    settings_.onOpenInputMonitoring = [open] { open(DesktopSettings::Pane::inputSources); };
    settings_.onOpenScreenRecording = [open] { open(DesktopSettings::Pane::screenCapture); };
    settings_.onOpenClipboardSettings = [open] { open(DesktopSettings::Pane::clipboard); };
    settings_.onOpenTextEdit = [this] {
        if (!DesktopSettings::openTextEditor()) showHelp(DesktopSettings::textEditorHelpText());
    };
    settings_.onRevealModels = [this](const std::filesystem::path& folder) {
        // The error_code overload doesn't throw, and a folder that already exists is not an error.
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        // With no file manager to open it the button would do nothing: the folder is named instead.
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())))) {
            showHelp("No file manager could open the models folder. It is " + folder.string());
        }
    };
    settings_.onWipePersonalization = [this] {
        return env_.wipePersonalData ? env_.wipePersonalData() : PersonalDataWipe::wipeUserStore();
    };
    // Without a pipeline the store gets default-constructed statistics, so its caller needs no
    // case of its own.
    settings_.onRefreshStats = [this] { return pipeline_ ? pipeline_->stats() : SessionStats{}; };
    settings_.onResetStats = [this] {
        if (pipeline_) pipeline_->resetStats();
    };
}

// The models folder and the settings callbacks are in place before the first start attempt, which
// reads the settings and prepares the model.
void AppDelegate::applicationDidFinishLaunching() {
    startupLog().notice(Permissions::doctorReport(*env_.access));
    std::error_code ignored;
    std::filesystem::create_directories(env_.modelsDirectory, ignored);
    wireSettingsStore();
    tray_.setVisible(settings_.settings().statusItemVisible);
    // Linux builds never update themselves; said once, as the one updates message.
    MurvelLog::model().notice(ShellTexts::updatesLogMessage(env_.access->copyKind()));
    // Only a stored boolean true counts: a missing key, the number 1 or the string "true" all
    // compare unequal.
    const bool finished = env_.defaults->value(onboardingFinishedKey) == nlohmann::json(true);
    const bool pending = env_.defaults->value(onboardingPendingKey) == nlohmann::json(true);
    if (Permissions::isReady(*env_.access)) {
        startCoordinatorIfReady();
        // Opened once for a missing permission and not finished since: the user sees it through.
        if (pending && !finished) showOnboarding();
    } else {
        // Written before the window opens, so a process that ends with the window unfinished still
        // shows it at the next start.
        if (!pending) env_.defaults->setValue(onboardingPendingKey, true);
        showOnboarding();
    }
    // Covers both reasons for having no pipeline: a missing permission, where the gate leaves the
    // timer alone, and a refused start, where it may already be running.
    if (!pipeline_) retryTimer_.start();
    refreshMenu();
}

// The controller is built on the first call and only shown again after that. Its callbacks hold a
// QPointer and test it, so they do nothing once the delegate is gone.
void AppDelegate::showOnboarding() {
    if (quitting_) return;
    if (!onboarding_) {
        // The user's saved prompt wins; the suggestion fills the field only when that prompt is
        // empty.
        std::string draft = settings_.settings().personaPrompt;
        if (draft.empty()) draft = settings_.suggestedPersonaDraft();
        QPointer<AppDelegate> self(this);
        OnboardingModel::Permissions permissions{
            [self] { return self && Permissions::hasAccessibility(*self->env_.access); },
            [self] { return self && Permissions::hasInputMonitoring(*self->env_.access); }};
        OnboardingModel::Actions actions;
        actions.openAccessibilitySettings = [self] {
            if (self && !DesktopSettings::open(DesktopSettings::Pane::accessibility))
                self->showHelp(DesktopSettings::helpText(DesktopSettings::Pane::accessibility));
        };
        actions.requestAccessibility = [self] {
            if (self) Permissions::requestAccessibility(*self->env_.access);
        };
        actions.openInputSettings = [self] {
            if (self && !DesktopSettings::open(DesktopSettings::Pane::inputSources))
                self->showHelp(DesktopSettings::helpText(DesktopSettings::Pane::inputSources));
        };
        actions.openTextEditor = [self] {
            if (!self) return;
            // Leaving for the editor from the ready page is finishing it: it must not return at every start.
            self->env_.defaults->setValue(onboardingFinishedKey, true);
            // This handler is set by wireSettingsStore(), and calling an empty std::function would
            // throw, hence the test.
            if (self->settings_.onOpenTextEdit) self->settings_.onOpenTextEdit();
        };
        actions.relaunch = [self] {
            if (self) self->relaunch();
        };
        onboarding_ = std::make_unique<OnboardingController>(
            std::move(draft),
            [self](const std::string& text) {
                if (!self) return;
                self->settings_.savePersonaPrompt(text);
                // Said in the window, as Settings says it: the prompt lasts only for this session.
                if (self->onboarding_) self->onboarding_->model().setSaveError(self->settings_.saveError());
            },
            [self] {
                if (self) self->handlePermissionsReady();
            },
            std::move(permissions), std::move(actions));
        onboarding_->onFinished = [self] {
            if (self) self->env_.defaults->setValue(onboardingFinishedKey, true);
        };
        // The model may have changed state before this window existed, so it is given the current
        // state once; later changes come through updateModelState().
        onboarding_->updateModelState(setupState(model_.state(), model_.runsTestModel()));
    }
    onboarding_->show();
}

// The menu is refreshed here as well, because startCoordinatorIfReady() returns without a refresh
// when a permission is still missing or the pipeline already runs.
void AppDelegate::handlePermissionsReady() {
    startCoordinatorIfReady();
    refreshMenu();
}

void AppDelegate::relaunch() {
    auto start = env_.startFreshProcess ? env_.startFreshProcess : startFreshProcessOfThisProgram;
    // The engine is unregistered first, so the new process finds the input method free.
    quit();
    // quit() only asks the event loop to end, so control returns here and the new process starts
    // while this one is still finishing.
    start();
}

// The single gate to a running pipeline, and harmless to call repeatedly. pipeline_ is assigned
// only after start() has returned true, so the rest of the class never sees a half-started one.
void AppDelegate::startCoordinatorIfReady() {
    if (pipeline_ || quitting_) {
        retryTimer_.stop();
        return;
    }
    // The timer is left running here, so a permission granted later is noticed at a following
    // tick.
    if (!Permissions::isReady(*env_.access)) return;
    if (!env_.pipelineFactory) return;
    // Repeated at every attempt that gets this far, which can be every three seconds while start()
    // is refused. The settings are read afresh each time, so a change made in between is picked
    // up.
    model_.prepare(settings_.settings());

    QPointer<AppDelegate> self(this);
    PipelineParts parts{model_.makePredictor(settings_.settings()), settings_.settings(), [self] {
                            if (self) self->tray_.popUpAtMouse();
                        }};
    auto pipeline = env_.pipelineFactory(std::move(parts));
    // A pipeline that was built but refused to start is destroyed on return; the next attempt asks
    // the factory for a new one.
    if (!pipeline || !pipeline->start()) {
        // Refused (no daemon yet, registration failed): tried again by the retry
        // timer and by "Re-check permissions", never left starting for ever.
        if (!retryTimer_.isActive()) retryTimer_.start();
        refreshMenu();
        return;
    }
    pipeline_ = std::move(pipeline);
    retryTimer_.stop();
    model_.observeAndWarm(settings_.settings().enabled);
    // Comes after pipeline_ is assigned, because showDebugHUD() attaches its callback only to an
    // existing pipeline.
    if (env_.debugMode) showDebugHUD();
    refreshMenu();
}

void AppDelegate::updateModelState(const ModelRuntime::State& state) {
    refreshMenu();
    if (onboarding_) onboarding_->updateModelState(setupState(state, model_.runsTestModel()));
}

std::string AppDelegate::modelLine() const {
    return model_.modelLine();
}

// Without a pipeline only the tray changes; the new values are not lost, since
// startCoordinatorIfReady() reads the store when it builds one.
void AppDelegate::handleSettingsChange(const MurvelSettings& old, const MurvelSettings& now) {
    tray_.setVisible(now.statusItemVisible);
    if (pipeline_) pipeline_->applySettings(now);
    if (now.requiresPredictorRebuild(old)) rebuildPredictor();
    refreshMenu();
}

void AppDelegate::rebuildPredictor() {
    if (!pipeline_) return;
    const bool replaced = model_.rebuildPredictor(*pipeline_, settings_.settings());
    // The panel's resource readings come from the new runtime.
    if (replaced && debugHUD_ && debugHUD_->isShown()) {
        hideDebugHUD();
        showDebugHUD();
    }
}

void AppDelegate::refreshMenu() {
    tray_.refresh();
}

void AppDelegate::showSettings(std::optional<SettingsPane> pane) {
    if (quitting_) return;
    if (!settingsWindow_) settingsWindow_ = std::make_unique<SettingsWindowController>(settings_);
    settingsWindow_->show(pane);
}

void AppDelegate::showHelp(const std::string& text) {
    if (!env_.showTray) return;  // headless: nobody to read a dialog
    // The box has no parent and show() returns at once, so WA_DeleteOnClose is what frees it.
    auto* box = new QMessageBox(QMessageBox::Information, "Murvel", QString::fromStdString(text));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

// --- debug panel, reports ---

void AppDelegate::showDebugHUD() {
    if (!debugHUD_) debugHUD_ = std::make_unique<DebugHUD>();
    QPointer<AppDelegate> self(this);
    if (pipeline_) {
        pipeline_->setDebugCallback([self](const DebugInfo& info) {
            if (!self || !self->debugHUD_) return;
            self->debugHUD_->update(info);
            if (self->pipeline_) self->debugHUD_->updateStats(self->pipeline_->stats());
        });
    }
    // A monitor belongs to one runtime. It is reused while that runtime is still the current one
    // and replaced otherwise.
    if (!monitor_ || monitor_->model() != model_.runtime().get()) {
        monitor_ = std::make_unique<ResourceMonitor>(probe_, model_.runtime(), 1.5, background_);
    }
    monitor_->onSample = [self](const ResourceSample& sample) {
        if (self && self->debugHUD_) self->debugHUD_->updateResources(sample);
    };
    monitor_->start();
    debugHUD_->showPanel();
}

std::string AppDelegate::debugPanelText() const {
    return debugHUD_ ? debugHUD_->textWithoutUserText() : "";
}

void AppDelegate::toggleDebugHUD() {
    if (debugHUD_ && debugHUD_->isShown()) {
        hideDebugHUD();
    } else {
        showDebugHUD();
    }
}

// Detaches the callback and stops sampling, but keeps the panel and monitor objects so that
// showDebugHUD() can start them again.
void AppDelegate::hideDebugHUD() {
    if (pipeline_) pipeline_->setDebugCallback({});
    if (monitor_) monitor_->stop();
    if (debugHUD_) debugHUD_->hidePanel();
}

// Reading the engine's memory can block, so it happens on a background thread, and the result is
// queued back to the main thread, where compose() may touch members. With no runtime there is
// nothing to wait for and compose() runs directly, without engine figures.
void AppDelegate::copyResourceReport() {
    QPointer<AppDelegate> self(this);
    auto compose = [self](bool resident, std::optional<ModelRuntime::EngineMemory> memory) {
        if (!self) return;
        const ResourceSample sample = memory
                                          ? self->probe_.sample(resident, memory->active, memory->cache, memory->peak)
                                          : self->probe_.sample(resident, std::nullopt, std::nullopt, std::nullopt);
        std::optional<SessionStats> stats;
        if (self->pipeline_) stats = self->pipeline_->stats();
        self->copyToClipboard(
            ShellTexts::resourceReport(self->env_.physicalMemoryBytes, self->modelLine(), sample, stats));
    };
    // Taken at the moment of the click, so it may be older than the memory figures that arrive
    // later.
    const bool resident = model_.state().kind() == ModelRuntime::State::Kind::ready;
    if (!model_.runtime()) {
        compose(resident, std::nullopt);
        return;
    }
    // The job holds its own reference to the runtime, which keeps it alive until the reading is
    // done.
    background_.run([model = model_.runtime(), compose, resident] {
        const auto memory = model->engineMemory();
        QMetaObject::invokeMethod(
            qApp, [compose, resident, memory] { compose(resident, memory); }, Qt::QueuedConnection);
    });
}

void AppDelegate::copyFieldDiagnostics() {
    QPointer<AppDelegate> self(this);
    // The delay lets the user click back into the field to be diagnosed.
    QTimer::singleShot(env_.fieldDiagnosticsDelay, this, [self] {
        // The application may have quit during the delay, and the pipeline would then be gone.
        if (!self || self->quitting_) return;
        requestFieldDiagnostics(self->pipeline_ ? self->pipeline_->accessibility() : nullptr,
                                [self](const std::string& report) {
                                    // Tested again because the report can arrive after quit() has
                                    // closed the windows; otherwise a new one could open.
                                    if (!self || self->quitting_) return;
                                    self->copyToClipboard(report);
                                    QApplication::beep();
                                    if (!self->fieldDiagnostics_)
                                        self->fieldDiagnostics_ = std::make_unique<FieldDiagnosticsWindow>();
                                    self->fieldDiagnostics_->showReport(report);
                                });
    });
}

void AppDelegate::copyToClipboard(const std::string& text) {
    // Recorded even when there is no clipboard to write to.
    lastCopied_ = text;
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(QString::fromStdString(text));
    }
}

// May be called from the menu, a signal, relaunch() or the destructor; only the first call does
// the work. The flag is set before anything is stopped, so a callback fired on the way can't start
// a pipeline or open the settings or first-run window again.
void AppDelegate::quit() {
    if (quitting_) return;
    quitting_ = true;
    retryTimer_.stop();
    tray_.hide();
    // The monitor was given background_, so it stops before the waits below.
    if (monitor_) monitor_->stop();
    if (pipeline_) {
        pipeline_->setDebugCallback({});
        pipeline_->stop();  // unregisters the engine: no field keeps a ghost
        pipeline_.reset();
    }
    // Jobs such as the one in copyResourceReport() hold the runtime too; they must finish before
    // release() can drop the last reference.
    background_.waitAll();
    // The last reference: its destructor joins the runtime's threads.
    model_.release();
    // Catches calls added since the first wait, and returns at once when there are none.
    background_.waitAll();
    if (debugHUD_) debugHUD_->hidePanel();
    if (settingsWindow()) settingsWindow()->close();
    if (fieldDiagnostics_) fieldDiagnostics_->close();
    if (onboarding_) onboarding_->close();
    // Has an effect only while the event loop runs; called outside it, this does nothing.
    QCoreApplication::exit(0);
}

}  // namespace murvel

#include "MurvelApp/Shell/AppDelegate.hpp"

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QDesktopServices>
#include <QIcon>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTime>
#include <QUrl>

#include "MurvelApp/Permissions/Permissions.hpp"
#include "MurvelApp/Shell/Application.hpp"
#include "MurvelApp/Shell/DebugHUD.hpp"
#include "MurvelApp/Shell/DesktopSettings.hpp"
#include "MurvelApp/Shell/FieldDiagnostics.hpp"
#include "MurvelApp/Shell/ModelSelection.hpp"
#include "MurvelApp/Shell/PersonalDataWipe.hpp"
#include "MurvelApp/Shell/PredictorSetup.hpp"
#include "MurvelApp/Shell/ResourceMonitor.hpp"
#include "MurvelApp/Shell/ShellTexts.hpp"
#include "MurvelBase/MurvelLog.hpp"
#include "MurvelCore/Version.hpp"
#include "SettingsUI/Icons.hpp"

namespace murvel {

namespace {

constexpr double kIdleUnloadSeconds = 120;
// While the pipeline is not running, the session services are asked again at
// this period, so that an ibus-daemon started later is noticed.
constexpr int kRetryMilliseconds = 3000;
constexpr int kIconSyncMilliseconds = 5000;

ModelSetupState setupState(const ModelRuntime::State& state) {
    switch (state.kind()) {
        case ModelRuntime::State::Kind::downloading:
            return ModelSetupState::downloading(state.fraction());
        case ModelRuntime::State::Kind::failed:
            return ModelSetupState::failed(state.message());
        case ModelRuntime::State::Kind::ready:
            return ModelSetupState::ready();
        case ModelRuntime::State::Kind::idle:
            break;
    }
    return ModelSetupState::preparing();
}

const Logger& startupLog() {
    static const Logger logger(std::string(kApplicationIdentifier), "startup");
    return logger;
}

}  // namespace

AppDelegate::AppDelegate(Environment environment) : env_(std::move(environment)), settings_(storeOptions()) {
    retryTimer_.setInterval(kRetryMilliseconds);
    connect(&retryTimer_, &QTimer::timeout, this, [this] { startCoordinatorIfReady(); });
    // A pause ends by itself, and the pause shortcut acts without the menu: the
    // tray icon follows within a few seconds.
    iconTimer_.setInterval(kIconSyncMilliseconds);
    connect(&iconTimer_, &QTimer::timeout, this, [this] { updateStatusIcon(); });
}

AppDelegate::~AppDelegate() {
    if (!quitting_) quit();
}

SettingsStore::Options AppDelegate::storeOptions() {
    SettingsStore::Options o;
    o.defaults = env_.defaults.get();
    o.physicalMemoryBytes = env_.physicalMemoryBytes;
    o.modelsDirectory = env_.modelsDirectory;
    o.environmentModelID = env_.pinnedModelID;
    o.services.hasAccessibility = [this] { return Permissions::hasAccessibility(*env_.access); };
    o.services.hasInputMonitoring = [this] { return Permissions::hasInputMonitoring(*env_.access); };
    o.services.hasScreenRecording = [this] { return Permissions::hasScreenRecording(*env_.access); };
    return o;
}

void AppDelegate::wireSettingsStore() {
    settings_.onChange = [this](const MurvelSettings& old, const MurvelSettings& now) {
        handleSettingsChange(old, now);
    };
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
    settings_.onRevealModels = [](const std::filesystem::path& folder) {
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
    };
    settings_.onWipePersonalization = [this] {
        return env_.wipePersonalData ? env_.wipePersonalData() : PersonalDataWipe::wipeUserStore();
    };
    settings_.onRefreshStats = [this] { return pipeline_ ? pipeline_->stats() : SessionStats{}; };
    settings_.onResetStats = [this] {
        if (pipeline_) pipeline_->resetStats();
    };
}

void AppDelegate::applicationDidFinishLaunching() {
    startupLog().notice(Permissions::doctorReport(*env_.access));
    std::error_code ignored;
    std::filesystem::create_directories(env_.modelsDirectory, ignored);
    wireSettingsStore();
    applyStatusItemVisibility(settings_.settings().statusItemVisible);
    // Linux builds never update themselves; said once, as the one updates message.
    MurvelLog::model().notice(ShellTexts::kUpdatesLogMessage);
    const bool finished = env_.defaults->value(onboardingFinishedKey) == nlohmann::json(true);
    if (Permissions::isReady(*env_.access)) {
        startCoordinatorIfReady();
    }
    // The first launch welcomes the user even with everything in place.
    if (!Permissions::isReady(*env_.access) || !finished) showOnboarding();
    if (!pipeline_) retryTimer_.start();
    refreshMenu();
}

void AppDelegate::showOnboarding() {
    if (quitting_) return;
    if (!onboarding_) {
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
            if (self && self->settings_.onOpenTextEdit) self->settings_.onOpenTextEdit();
        };
        actions.relaunch = [self] {
            if (self) self->relaunch();
        };
        onboarding_ = std::make_unique<OnboardingController>(
            std::move(draft),
            [self](const std::string& text) {
                if (self) self->settings_.savePersonaPrompt(text);
            },
            [self] {
                if (self) self->handlePermissionsReady();
            },
            std::move(permissions), std::move(actions));
        onboarding_->onFinished = [self] {
            if (self) self->env_.defaults->setValue(onboardingFinishedKey, true);
        };
        onboarding_->updateModelState(setupState(modelState_));
    }
    onboarding_->show();
}

void AppDelegate::handlePermissionsReady() {
    startCoordinatorIfReady();
    refreshMenu();
}

void AppDelegate::relaunch() {
    auto start = env_.startFreshProcess ? env_.startFreshProcess : startFreshProcessOfThisProgram;
    // The engine is unregistered first, so the new process finds the input method free.
    quit();
    start();
}

ModelChoice AppDelegate::chosenModel() const {
    return ModelSelection::chosenModel(env_.pinnedModelID ? env_.pinnedModelID->c_str() : nullptr,
                                       settings_.settings().selectedModelID, env_.physicalMemoryBytes);
}

void AppDelegate::makeRuntime(const ModelChoice& choice) {
    if (model_) {
        // The old runtime's observer may still post; it is ignored by identity.
        auto old = std::move(model_);
        background_.run([old] {});
    }
    model_ = std::make_shared<ModelRuntime>(choice, env_.modelsDirectory, kIdleUnloadSeconds);
    loadedModelID_ = choice.id;
    modelState_ = ModelRuntime::State::idle();
}

std::shared_ptr<Predictor> AppDelegate::makePredictor(const ModelChoice& choice) {
    return makeApplicationPredictor(choice, model_, settings_.settings());
}

void AppDelegate::startCoordinatorIfReady() {
    if (pipeline_ || quitting_) {
        retryTimer_.stop();
        return;
    }
    if (!Permissions::isReady(*env_.access)) return;
    if (!env_.pipelineFactory) return;
    const ModelChoice choice = chosenModel();
    modelDisplayName_ = choice.displayName;
    if (!model_ || loadedModelID_ != choice.id) makeRuntime(choice);

    QPointer<AppDelegate> self(this);
    PipelineParts parts{makePredictor(choice), settings_.settings(), [self] {
                            if (self) self->popMenuAtMouse();
                        }};
    auto pipeline = env_.pipelineFactory(std::move(parts));
    if (!pipeline || !pipeline->start()) {
        // Refused (no daemon yet, registration failed): tried again by the retry
        // timer and by "Re-check permissions", never left starting for ever.
        if (!retryTimer_.isActive()) retryTimer_.start();
        refreshMenu();
        return;
    }
    pipeline_ = std::move(pipeline);
    retryTimer_.stop();
    observeAndWarm();
    if (env_.debugMode) showDebugHUD();
    refreshMenu();
}

void AppDelegate::observeAndWarm() {
    QPointer<AppDelegate> self(this);
    const bool warm = settings_.settings().enabled;
    auto model = model_;
    background_.run([self, model, warm] {
        const ModelRuntime* identity = model.get();
        model->setStateObserver([self, identity](const ModelRuntime::State& state) {
            QMetaObject::invokeMethod(
                qApp,
                [self, identity, state] {
                    if (self) self->updateModelState(state, identity);
                },
                Qt::QueuedConnection);
        });
        if (warm) model->warm();
    });
}

void AppDelegate::updateModelState(const ModelRuntime::State& state, const ModelRuntime* from) {
    if (from != model_.get()) return;
    modelState_ = state;
    refreshMenu();
    if (onboarding_) onboarding_->updateModelState(setupState(state));
}

std::string AppDelegate::modelLine() const {
    return StatusMenu::modelStatusLine(modelState_, modelDisplayName_);
}

void AppDelegate::handleSettingsChange(const MurvelSettings& old, const MurvelSettings& now) {
    applyStatusItemVisibility(now.statusItemVisible);
    if (pipeline_) pipeline_->applySettings(now);
    if (now.requiresPredictorRebuild(old)) rebuildPredictor();
    refreshMenu();
}

void AppDelegate::rebuildPredictor() {
    if (!pipeline_) return;
    const ModelChoice choice = chosenModel();
    modelDisplayName_ = choice.displayName;
    if (model_ && loadedModelID_ == choice.id) {
        pipeline_->replacePredictor(makePredictor(choice));
        return;
    }
    makeRuntime(choice);
    pipeline_->replacePredictor(makePredictor(choice));
    if (debugHUD_ && debugHUD_->isShown()) {
        hideDebugHUD();
        showDebugHUD();
    }
    observeAndWarm();
}

// --- status item and menu ---

void AppDelegate::applyStatusItemVisibility(bool visible) {
    if (!env_.showTray) return;
    if (visible && !statusItem_) {
        iconDimmed_ = iconShouldBeDimmed();
        statusItem_ = new QSystemTrayIcon(Icons::murvel(iconDimmed_), this);
        statusItem_->setToolTip("Murvel");
        statusMenu_ = std::make_unique<QMenu>();
        connect(statusMenu_.get(), &QMenu::aboutToShow, this, [this] { rebuild(statusMenu_.get()); });
        rebuild(statusMenu_.get());
        statusItem_->setContextMenu(statusMenu_.get());
        connect(statusItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) popMenuAtMouse();
        });
        statusItem_->show();
        iconTimer_.start();
    } else if (!visible && statusItem_) {
        iconTimer_.stop();
        statusItem_->hide();
        statusItem_->deleteLater();
        statusItem_ = nullptr;
        statusMenu_.reset();
    }
}

std::vector<MenuEntry> AppDelegate::currentMenu() {
    StatusMenuState s;
    s.hasAccessibility = Permissions::hasAccessibility(*env_.access);
    s.hasInputMonitoring = Permissions::hasInputMonitoring(*env_.access);
    s.hasCoordinator = pipeline_ != nullptr;
    const MurvelSettings& settings = settings_.settings();
    s.suggestionsEnabled = settings.enabled;
    s.accessoryButtonVisible = settings.accessoryButtonVisible;
    if (pipeline_) {
        s.paused = pipeline_->isPaused();
        if (const auto until = pipeline_->pausedUntil()) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(until->time_since_epoch()).count();
            const QTime time = QDateTime::fromSecsSinceEpoch(seconds).time();
            s.pausedUntil = QLocale().toString(time, QLocale::ShortFormat).toStdString();
        }
        s.secureInput = pipeline_->secureInputState();
    }
    s.modelLine = modelLine();
    s.debugHUDVisible = debugHUD_ && debugHUD_->isShown();
    s.debugMode = env_.debugMode;
    s.updatesConfigured = false;
    s.updatesTitle = ShellTexts::kUpdatesMenuTitle;
    s.screenRecording = Permissions::hasScreenRecording(*env_.access);
    return StatusMenu::build(s);
}

void AppDelegate::rebuild(QMenu* menu) {
    menu->clear();
    for (const MenuEntry& entry : currentMenu()) {
        if (entry.separator) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(QString::fromStdString(entry.title));
        action->setEnabled(entry.enabled);
        if (entry.key) action->setShortcut(QKeySequence(QString("Ctrl+") + QChar(*entry.key)));
        if (entry.tooltip) action->setToolTip(QString::fromStdString(*entry.tooltip));
        if (entry.action != MenuAction::none) {
            const MenuAction what = entry.action;
            connect(action, &QAction::triggered, this, [this, what] { perform(what); });
        }
    }
}

bool AppDelegate::iconShouldBeDimmed() {
    return !settings_.settings().enabled || (pipeline_ && pipeline_->isPaused());
}

void AppDelegate::updateStatusIcon() {
    if (statusItem_ && iconShouldBeDimmed() != iconDimmed_) {
        iconDimmed_ = !iconDimmed_;
        statusItem_->setIcon(Icons::murvel(iconDimmed_));
    }
}

void AppDelegate::refreshMenu() {
    if (statusMenu_) rebuild(statusMenu_.get());
    updateStatusIcon();
}

void AppDelegate::popMenuAtMouse() {
    auto* menu = new QMenu();
    rebuild(menu);
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    menu->popup(QCursor::pos());
}

bool AppDelegate::activate(const std::string& title) {
    for (const MenuEntry& entry : currentMenu()) {
        if (!entry.separator && entry.title == title) {
            if (!entry.enabled || entry.action == MenuAction::none) return false;
            perform(entry.action);
            return true;
        }
    }
    return false;
}

void AppDelegate::perform(MenuAction action) {
    switch (action) {
        case MenuAction::none:
            return;
        case MenuAction::toggleEnabled:
            settings_.update([](MurvelSettings& s) { s.enabled = !s.enabled; });
            return;
        case MenuAction::toggleAccessoryButton:
            settings_.update([](MurvelSettings& s) { s.accessoryButtonVisible = !s.accessoryButtonVisible; });
            return;
        case MenuAction::pauseForOneHour:
            if (pipeline_) pipeline_->pause(std::chrono::seconds(3600));
            refreshMenu();
            return;
        case MenuAction::resumeSuggestions:
            if (pipeline_) pipeline_->resume();
            refreshMenu();
            return;
        case MenuAction::toggleDebugHUD:
            if (debugHUD_ && debugHUD_->isShown()) {
                hideDebugHUD();
            } else {
                showDebugHUD();
            }
            refreshMenu();
            return;
        case MenuAction::copyResourceReport:
            copyResourceReport();
            return;
        case MenuAction::checkForUpdates:
            return;  // no self-updater on Linux
        case MenuAction::enableScreenRecording:
            if (!DesktopSettings::open(DesktopSettings::Pane::screenCapture)) {
                showHelp(DesktopSettings::helpText(DesktopSettings::Pane::screenCapture));
            }
            return;
        case MenuAction::copyFieldDiagnostics:
            copyFieldDiagnostics();
            return;
        case MenuAction::deletePersonalizationData:
            deletePersonalizationData();
            return;
        case MenuAction::openSetup:
            if (Permissions::isReady(*env_.access)) {
                showSettings(SettingsPane::setup);
            } else {
                showOnboarding();
            }
            return;
        case MenuAction::openAccessibility:
            if (settings_.onOpenAccessibility) settings_.onOpenAccessibility();
            return;
        case MenuAction::openInputMonitoring:
            if (settings_.onOpenInputMonitoring) settings_.onOpenInputMonitoring();
            return;
        case MenuAction::recheck:
            startCoordinatorIfReady();
            refreshMenu();
            return;
        case MenuAction::openSettings:
            showSettings();
            return;
        case MenuAction::quit:
            quit();
            return;
    }
}

void AppDelegate::showSettings(std::optional<SettingsPane> pane) {
    if (quitting_) return;
    if (!settingsWindow_) settingsWindow_ = std::make_unique<SettingsWindowController>(settings_);
    settingsWindow_->show(pane);
}

void AppDelegate::deletePersonalizationData() {
    const bool confirmed = env_.confirmWipe ? env_.confirmWipe() : [] {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Murvel"), QString::fromUtf8(ShellTexts::kWipeQuestion));
        box.setInformativeText(QString::fromUtf8(ShellTexts::kWipeExplanation));
        QPushButton* remove = box.addButton(QStringLiteral("Delete"), QMessageBox::AcceptRole);
        box.addButton(QMessageBox::Cancel);
        box.setDefaultButton(remove);
        box.exec();
        return box.clickedButton() == remove;
    }();
    if (!confirmed) return;
    try {
        if (settings_.onWipePersonalization) settings_.onWipePersonalization();
    } catch (const std::exception& error) {
        if (env_.showWipeFailure) {
            env_.showWipeFailure(error.what());
            return;
        }
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Murvel"), QString::fromUtf8(ShellTexts::kWipeFailed));
        box.setInformativeText(QString::fromStdString(error.what()));
        box.exec();
    }
}

void AppDelegate::showHelp(const std::string& text) {
    if (!env_.showTray) return;  // headless: nobody to read a dialog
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
    if (!monitor_ || monitor_->model() != model_.get()) {
        monitor_ = std::make_unique<ResourceMonitor>(probe_, model_, 1.5, background_);
    }
    monitor_->onSample = [self](const ResourceSample& sample) {
        if (self && self->debugHUD_) self->debugHUD_->updateResources(sample);
    };
    monitor_->start();
    debugHUD_->showPanel();
}

std::string AppDelegate::debugPanelText() const {
    return debugHUD_ ? debugHUD_->text().toStdString() : "";
}

void AppDelegate::hideDebugHUD() {
    if (pipeline_) pipeline_->setDebugCallback({});
    if (monitor_) monitor_->stop();
    if (debugHUD_) debugHUD_->hidePanel();
}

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
    const bool resident = modelState_.kind() == ModelRuntime::State::Kind::ready;
    if (!model_) {
        compose(resident, std::nullopt);
        return;
    }
    background_.run([model = model_, compose, resident] {
        const auto memory = model->engineMemory();
        QMetaObject::invokeMethod(
            qApp, [compose, resident, memory] { compose(resident, memory); }, Qt::QueuedConnection);
    });
}

void AppDelegate::copyFieldDiagnostics() {
    QPointer<AppDelegate> self(this);
    // The delay lets the user click back into the field to be diagnosed.
    QTimer::singleShot(env_.fieldDiagnosticsDelay, this, [self] {
        if (!self || self->quitting_) return;
        requestFieldDiagnostics(self->pipeline_ ? self->pipeline_->accessibility() : nullptr,
                                [self](const std::string& report) {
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
    lastCopied_ = text;
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(QString::fromStdString(text));
    }
}

void AppDelegate::quit() {
    if (quitting_) return;
    quitting_ = true;
    retryTimer_.stop();
    iconTimer_.stop();
    if (monitor_) monitor_->stop();
    if (pipeline_) {
        pipeline_->setDebugCallback({});
        pipeline_->stop();  // unregisters the engine: no field keeps a ghost
        pipeline_.reset();
    }
    background_.waitAll();
    // The last reference: its destructor joins the runtime's threads.
    model_.reset();
    background_.waitAll();
    if (debugHUD_) debugHUD_->hidePanel();
    if (settingsWindow()) settingsWindow()->close();
    if (fieldDiagnostics_) fieldDiagnostics_->close();
    if (onboarding_) onboarding_->close();
    if (statusItem_) statusItem_->hide();
    QCoreApplication::exit(0);
}

}  // namespace murvel

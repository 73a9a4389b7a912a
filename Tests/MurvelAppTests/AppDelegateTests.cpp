#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <nlohmann/json.hpp>
#include <filesystem>
#include <memory>
#include <thread>
#include <unistd.h>

#include "InputMethodTests/Support/FakeAccessibleTree.hpp"
#include "MurvelApp/Shell/AppDelegate.hpp"
#include "MurvelApp/Shell/DebugHUD.hpp"
#include "MurvelApp/Shell/FieldDiagnostics.hpp"
#include "SettingsUI/FormControls.hpp"
#include "SettingsUI/Panes.hpp"
#include "Support/FakeDesktopAccess.hpp"

namespace murvel {
namespace {

// Records what the application asks of its pipeline.
struct PipelineLog {
    int made = 0;
    int starts = 0;
    int stops = 0;
    bool startSucceeds = true;
    bool paused = false;
    std::optional<std::chrono::seconds> pausedFor;
    std::optional<MurvelSettings> applied;
    int predictorsReplaced = 0;
    std::shared_ptr<InputMethod::AccessibilityRunner> accessibility;
};

class FakePipeline final : public LivePipeline {
public:
    explicit FakePipeline(PipelineLog& log) : log_(log) {}
    bool start() override {
        ++log_.starts;
        return log_.startSucceeds;
    }
    void stop() override { ++log_.stops; }
    bool isPaused() override { return log_.paused; }
    std::optional<Clock::time_point> pausedUntil() override {
        if (!log_.pausedFor) return std::nullopt;
        return Clock::time_point(std::chrono::hours(14));
    }
    void pause(std::chrono::seconds duration) override {
        log_.paused = true;
        log_.pausedFor = duration;
    }
    void resume() override {
        log_.paused = false;
        log_.pausedFor.reset();
    }
    void applySettings(const MurvelSettings& settings) override { log_.applied = settings; }
    void replacePredictor(std::shared_ptr<Predictor>) override { ++log_.predictorsReplaced; }
    SessionStats stats() override { return {}; }
    void resetStats() override {}
    void setDebugCallback(std::function<void(const DebugInfo&)>) override {}
    SecureInputState secureInputState() override { return {}; }
    std::shared_ptr<InputMethod::AccessibilityRunner> accessibility() override { return log_.accessibility; }

private:
    PipelineLog& log_;
};

class AppDelegateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "MurvelAppTests";
        static char* argv[] = {name, nullptr};
        if (!QApplication::instance()) app_ = new QApplication(argc, argv);
    }

    // `onboarded`: the first-run window was finished on an earlier launch.
    std::unique_ptr<AppDelegate> make(FakeDesktopAccess*& access, bool onboarded = true) {
        auto owned = std::make_unique<FakeDesktopAccess>();
        access = owned.get();
        auto defaults = std::make_unique<InMemoryUserDefaults>();
        if (onboarded) defaults->setValue(AppDelegate::onboardingFinishedKey, true);
        defaults_ = defaults.get();
        MurvelSettings settings;
        settings.enabled = false;  // no background model warm-up in unit tests
        settings.save(*defaults);
        AppDelegate::Environment env;
        env.access = std::move(owned);
        env.defaults = std::move(defaults);
        env.pipelineFactory = [this](PipelineParts) {
            ++log_.made;
            return std::make_unique<FakePipeline>(log_);
        };
        env.modelsDirectory = modelsRoot_;
        env.physicalMemoryBytes = 8ull << 30;
        env.pinnedModelID = RepositoryID::parse("local/not-downloaded");
        env.showTray = false;
        env.wipePersonalData = env_.wipePersonalData;
        env.confirmWipe = env_.confirmWipe;
        env.showWipeFailure = env_.showWipeFailure;
        env.startFreshProcess = env_.startFreshProcess;
        env.debugMode = env_.debugMode;
        env.fieldDiagnosticsDelay = env_.fieldDiagnosticsDelay;
        if (env_.pinnedModelID) env.pinnedModelID = env_.pinnedModelID;
        env.launchedAtLogin = env_.launchedAtLogin;
        env.tellUser = env_.tellUser;
        return std::make_unique<AppDelegate>(std::move(env));
    }

    // Runs the event loop until the model line holds `part`; false after 10 s.
    static bool waitForModelLine(AppDelegate& app, const std::string& part) {
        for (int i = 0; i < 1000; ++i) {
            if (app.modelLine().find(part) != std::string::npos) return true;
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static std::vector<std::string> titles(AppDelegate& app) {
        std::vector<std::string> out;
        for (const auto& e : app.currentMenu()) out.push_back(e.separator ? "---" : e.title);
        return out;
    }

    // What a test's models and downloads leave goes with the test.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(modelsRoot_, ignored);
    }

    const std::filesystem::path modelsRoot_ =
        std::filesystem::temp_directory_path() / ("murvel-app-tests." + std::to_string(::getpid()));
    PipelineLog log_;
    AppDelegate::Environment env_;  // the doubles handed to make()
    UserDefaults* defaults_ = nullptr;
    static inline QApplication* app_ = nullptr;
};

TEST_F(AppDelegateTest, AFailedStartIsRetriedWhenTheDaemonAppears) {
    FakeDesktopAccess* access = nullptr;
    auto app = make(access);
    access->daemon = false;
    app->applicationDidFinishLaunching();
    EXPECT_FALSE(app->hasPipeline());
    EXPECT_EQ(titles(*app)[0], "Murvel \u2014 needs permissions");

    access->daemon = true;
    log_.startSucceeds = false;  // the daemon refuses the engine once
    EXPECT_TRUE(app->activate("Re-check permissions"));
    EXPECT_FALSE(app->hasPipeline());
    EXPECT_EQ(titles(*app)[0], "Murvel \u2014 starting\u2026");
    EXPECT_TRUE(app->activate("Re-check permissions"));  // still offered: never starting for ever

    log_.startSucceeds = true;
    app->startCoordinatorIfReady();  // what the retry timer does
    EXPECT_TRUE(app->hasPipeline());
    EXPECT_EQ(log_.starts, 3);
    EXPECT_EQ(titles(*app)[0], "Murvel \u2014 ready");
    EXPECT_EQ(app->modelLine(), "Model: local/not-downloaded \u2014 idle");
    app->startCoordinatorIfReady();
    EXPECT_EQ(log_.made, 3);  // a running pipeline is never replaced
}

// The shipped test model, pinned: once it is loaded the first-run window says it rarely shows a
// ghost and how to get a real model, instead of promising a ghost at the caret.
TEST_F(AppDelegateTest, TheFirstRunWindowTellsTheTruthAboutThePinnedTestModel) {
    const auto models = modelsRoot_ / "models" / "local";
    std::filesystem::remove_all(models / "tiny-qwen2-4bit");
    std::filesystem::create_directories(models);
    std::filesystem::copy(std::filesystem::path(MURVEL_FIXTURES_DIR) / "models" / "tiny-qwen2-4bit",
                          models / "tiny-qwen2-4bit", std::filesystem::copy_options::recursive);
    env_.pinnedModelID = RepositoryID::parse("local/tiny-qwen2-4bit");
    FakeDesktopAccess* access = nullptr;
    auto app = make(access, /*onboarded=*/false);
    app->settings().update([](MurvelSettings& settings) { settings.enabled = true; });  // loads the model
    access->daemon = false;  // a permission missing: the first-run window opens
    app->applicationDidFinishLaunching();
    ASSERT_NE(app->onboarding(), nullptr);
    access->daemon = true;
    app->onboarding()->model().skipPersona();
    ASSERT_TRUE(app->hasPipeline());
    ASSERT_TRUE(waitForModelLine(*app, "\u2713")) << app->modelLine();
    EXPECT_EQ(app->onboarding()->model().modelState(), ModelSetupState::ready(/*testModel=*/true));
    app->quit();
    std::filesystem::remove_all(models / "tiny-qwen2-4bit");
}

// The hub out of reach (a proxy that refuses every connection): said once, in the model
// line and to the user, with the way to install by hand; the dictionary answers meanwhile.
TEST_F(AppDelegateTest, AModelHubOutOfReachIsSaidOnceWithTheWayOn) {
    qputenv("https_proxy", "http://127.0.0.1:9");
    std::vector<std::string> told;
    env_.tellUser = [&](const std::string& text) { told.push_back(text); };
    env_.pinnedModelID = RepositoryID::parse("mlx-community/Qwen2.5-0.5B-Instruct-4bit");
    FakeDesktopAccess* access = nullptr;
    auto app = make(access);
    app->settings().update([](MurvelSettings& settings) { settings.enabled = true; });  // warms the model
    app->applicationDidFinishLaunching();
    ASSERT_TRUE(waitForModelLine(*app, "can't be downloaded")) << app->modelLine();
    EXPECT_EQ(app->modelLine(),
              "Model: Qwen2.5 0.5B (4-bit) can't be downloaded (no network) \u2014 using dictionary");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("mlx-community/Qwen2.5-0.5B-Instruct-4bit"), std::string::npos) << told[0];
    EXPECT_NE(told[0].find((modelsRoot_ / "models/mlx-community/Qwen2.5-0.5B-Instruct-4bit/").string()),
              std::string::npos)
        << told[0];
    EXPECT_NE(told[0].find("MURVEL_MODEL_ID=local/tiny-qwen2-4bit scripts/run"), std::string::npos) << told[0];
    bool helped = false;
    for (const auto& entry : app->currentMenu()) helped |= entry.title == app->modelLine() && entry.tooltip;
    EXPECT_TRUE(helped);
    app->quit();
    qunsetenv("https_proxy");
}

// A model installed by hand whose weights were cut short: nothing can download it, so the
// model line and standard error (once) name its folder and the way to mend it.
TEST_F(AppDelegateTest, ADamagedHandInstalledModelNamesItsFolderAndTheFix) {
    const auto folder = modelsRoot_ / "models" / "local" / "cut-short";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder.parent_path());
    std::filesystem::copy(std::filesystem::path(MURVEL_FIXTURES_DIR) / "models" / "tiny-qwen2-4bit", folder,
                          std::filesystem::copy_options::recursive);
    std::filesystem::permissions(folder / "model.safetensors", std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    const auto fullSize = std::filesystem::file_size(folder / "model.safetensors");
    std::filesystem::resize_file(folder / "model.safetensors", fullSize - 1000);
    std::vector<std::string> told;
    env_.tellUser = [&](const std::string& text) { told.push_back(text); };
    env_.pinnedModelID = RepositoryID::parse("local/cut-short");
    FakeDesktopAccess* access = nullptr;
    auto app = make(access);
    app->settings().update([](MurvelSettings& settings) { settings.enabled = true; });  // warms the model
    app->applicationDidFinishLaunching();
    ASSERT_TRUE(waitForModelLine(*app, "is incomplete")) << app->modelLine();
    const std::string fix = " in " + folder.string() + " is incomplete (" + std::to_string(fullSize - 1000) + " of " +
                            std::to_string(fullSize) + " bytes). Copy the model's files";
    EXPECT_NE(app->modelLine().find(fix), std::string::npos) << app->modelLine();
    EXPECT_EQ(app->modelLine().find("downloaded again"), std::string::npos) << app->modelLine();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind("murvel: the model local/cut-short cannot be loaded: The model file ", 0), 0u) << told[0];
    EXPECT_NE(told[0].find(fix), std::string::npos) << told[0];
    EXPECT_NE(told[0].find("into that folder again; local models are never downloaded."), std::string::npos)
        << told[0];
    app->quit();
    std::filesystem::remove_all(folder);
}

// Started by the session at login, Murvel downloads no model the user did not ask for.
TEST_F(AppDelegateTest, AtLoginAMissingModelWaitsForTheUsersWord) {
    qputenv("https_proxy", "http://127.0.0.1:9");
    env_.launchedAtLogin = true;
    env_.pinnedModelID = RepositoryID::parse("mlx-community/Qwen2.5-0.5B-Instruct-4bit");
    FakeDesktopAccess* access = nullptr;
    auto app = make(access);
    app->settings().update([](MurvelSettings& settings) { settings.enabled = true; });  // warms the model
    app->applicationDidFinishLaunching();
    ASSERT_TRUE(waitForModelLine(*app, "not downloaded yet")) << app->modelLine();
    EXPECT_EQ(app->modelLine(), "Model: Qwen2.5 0.5B (4-bit) not downloaded yet \u2014 using dictionary");
    // Asked for: a new runtime that tries the hub (out of reach here).
    const int replaced = log_.predictorsReplaced;
    EXPECT_TRUE(app->activate("Download Qwen2.5 0.5B (4-bit) (300 MB)"));
    EXPECT_EQ(log_.predictorsReplaced, replaced + 1);
    EXPECT_TRUE(waitForModelLine(*app, "can't be downloaded")) << app->modelLine();
    for (const auto& title : titles(*app)) EXPECT_EQ(title.rfind("Download ", 0), std::string::npos) << title;
    app->quit();
    qunsetenv("https_proxy");
}

// The panel's lines are values ("12.3 MB", "p95 140 ms"): none may be broken across lines.
TEST_F(AppDelegateTest, TheDebugPanelNeverBreaksALine) {
    DebugHUD panel;
    DebugInfo info;
    info.appName = "A window title long enough to need more than the panel's usual width, surely";
    info.prefix = "Please come tomorrow to the meeting we planned";
    panel.update(info);
    SessionStats stats;
    panel.updateStats(stats);
    const auto* label = panel.findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    for (const QString& line : label->text().split(QLatin1Char('\n'))) {
        EXPECT_LE(label->fontMetrics().horizontalAdvance(line), label->width()) << line.toStdString();
    }
    EXPECT_LE(label->width() + 24, panel.width());

    // A loaded model's figures in gigabytes: the panel still fits an 800-pixel-wide screen (as the
    // offscreen one is), whole and in sight, rather than running off its left edge.
    ResourceSample busy;
    busy.footprintBytes = busy.footprintPeakBytes = 3ull << 30;
    busy.engineActiveBytes = busy.enginePeakBytes = 2ull << 30;
    busy.engineCacheBytes = 1ull << 30;
    busy.cpuPercent = busy.cpuPeakPercent = 412;
    busy.threadCount = 140;
    busy.modelResident = true;
    info.appName = "org.gnome.TextEditor";
    panel.update(info);
    panel.updateResources(busy);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_LE(screen.width(), 1024);
    EXPECT_TRUE(screen.contains(panel.frameGeometry())) << panel.frameGeometry().x() << " " << panel.width();
    panel.hidePanel();
}

TEST_F(AppDelegateTest, MenuActionsReachThePipelineAndTheSettings) {
    FakeDesktopAccess* access = nullptr;
    auto app = make(access);
    app->applicationDidFinishLaunching();
    ASSERT_TRUE(app->hasPipeline());

    EXPECT_TRUE(app->activate("Suggestions: Off"));
    EXPECT_TRUE(app->settings().settings().enabled);
    ASSERT_TRUE(log_.applied);
    EXPECT_TRUE(log_.applied->enabled);

    EXPECT_TRUE(app->activate("Pause for 1 hour"));
    EXPECT_EQ(log_.pausedFor, std::chrono::seconds(3600));
    const auto paused = titles(*app);
    EXPECT_EQ(paused[0], "Murvel \u2014 paused");
    EXPECT_EQ(paused[3].rfind("Resume (paused until ", 0), 0u) << paused[3];
    EXPECT_TRUE(app->activate(paused[3]));
    EXPECT_FALSE(log_.paused);

    // Only a change of length, typo switch, persona or model rebuilds the predictor.
    app->settings().update([](MurvelSettings& s) { s.accessoryButtonVisible = false; });
    EXPECT_EQ(log_.predictorsReplaced, 0);
    app->settings().update([](MurvelSettings& s) { s.completionLength = CompletionLength::long_; });
    EXPECT_EQ(log_.predictorsReplaced, 1);
    EXPECT_FALSE(app->activate("Updates unavailable (built from source: git pull, then scripts/run)"));
}

TEST_F(AppDelegateTest, SettingsOpensOneWindowWhoseChangesReachThePipeline) {
    FakeDesktopAccess* access = nullptr;
    auto app = make(access);
    app->applicationDidFinishLaunching();
    ASSERT_TRUE(app->hasPipeline());
    EXPECT_EQ(app->settingsWindow(), nullptr);
    EXPECT_TRUE(app->activate("Settings\u2026"));
    SettingsWindow* window = app->settingsWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    window->close();
    EXPECT_TRUE(app->activate("Settings\u2026"));
    EXPECT_EQ(app->settingsWindow(), window);  // the same window, shown again
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->currentPane()->objectName(), "generalPane");

    Form::SwitchButton* enabled = nullptr;
    for (auto* row : window->findChildren<Form::SettingsRow*>()) {
        if (row->titleLabel()->text() == "Enable completions by default") enabled = Form::switchOf(row);
    }
    ASSERT_NE(enabled, nullptr);
    enabled->click();  // off in the fixture: now on
    ASSERT_TRUE(log_.applied);
    EXPECT_TRUE(log_.applied->enabled);
    EXPECT_EQ(titles(*app)[2], "Suggestions: On");

    // A length chosen in the window rebuilds the predictor on the same runtime.
    app->settings().update([](MurvelSettings& s) { s.completionLength = CompletionLength::short_; });
    EXPECT_EQ(log_.predictorsReplaced, 1);

    EXPECT_TRUE(app->activate("Quit Murvel"));
    EXPECT_FALSE(window->isVisible());
}

TEST_F(AppDelegateTest, DeletePersonalizationDataAsksThenWipesOrSaysWhyNot) {
    FakeDesktopAccess* access = nullptr;
    int wipes = 0;
    bool confirm = false;
    std::optional<std::string> failure;
    std::optional<std::string> refusal;
    env_.wipePersonalData = [&] {
        ++wipes;
        if (refusal) throw std::runtime_error(*refusal);
        return true;
    };
    env_.confirmWipe = [&] { return confirm; };
    env_.showWipeFailure = [&](const std::string& reason) { failure = reason; };
    auto app = make(access);
    app->applicationDidFinishLaunching();

    EXPECT_TRUE(app->activate("Delete Personalization Data\u2026"));
    EXPECT_EQ(wipes, 0);  // cancelled: nothing deleted
    confirm = true;
    EXPECT_TRUE(app->activate("Delete Personalization Data\u2026"));
    EXPECT_EQ(wipes, 1);
    EXPECT_FALSE(failure);
    refusal = "The folder /x could not be deleted: Permission denied.";
    EXPECT_TRUE(app->activate("Delete Personalization Data\u2026"));
    EXPECT_EQ(failure, refusal);

    // The settings window's delete goes through the same wipe and shows its outcome.
    app->settings().wipePersonalization();
    EXPECT_EQ(wipes, 3);
    EXPECT_EQ(app->settings().wipeMessage(), refusal);
    refusal.reset();
    app->settings().wipePersonalization();
    EXPECT_EQ(app->settings().wipeMessage(), std::string(SettingsStore::wipeDoneMessage));
}

TEST_F(AppDelegateTest, TheFirstRunWindowOpensForAMissingPermissionUntilFinished) {
    FakeDesktopAccess* access = nullptr;
    // A first launch with every permission in place goes straight to work.
    auto app = make(access, /*onboarded=*/false);
    app->applicationDidFinishLaunching();
    EXPECT_EQ(app->onboarding(), nullptr);
    EXPECT_TRUE(app->hasPipeline());
    app.reset();

    // A permission missing: the window opens; granted meanwhile, but the window left unfinished...
    app = make(access, /*onboarded=*/false);
    access->daemon = false;
    app->applicationDidFinishLaunching();
    ASSERT_NE(app->onboarding(), nullptr);
    access->daemon = true;
    app->onboarding()->model().skipPersona();
    EXPECT_TRUE(app->hasPipeline());
    app.reset();

    // ...so it opens again at the next start although every check passes now.
    app = make(access, /*onboarded=*/false);
    defaults_->setValue(AppDelegate::onboardingPendingKey, true);
    app->applicationDidFinishLaunching();
    ASSERT_NE(app->onboarding(), nullptr);
    OnboardingController& first = *app->onboarding();
    ASSERT_NE(first.window(), nullptr);
    EXPECT_TRUE(first.window()->isVisible());
    // A persona that cannot be saved is said in the window, as Settings says it.
    first.model().personaDraft = "bad \xff byte";
    first.model().continuePersona();
    ASSERT_TRUE(first.model().saveError());
    auto* banner = first.window()->findChild<QLabel*>("saveError");
    ASSERT_NE(banner, nullptr);
    EXPECT_TRUE(banner->isVisibleTo(first.window()));
    EXPECT_EQ(banner->text().toStdString(), *app->settings().saveError());
    first.model().personaDraft = "  I write short, friendly emails.  ";
    first.model().continuePersona();
    EXPECT_EQ(app->settings().settings().personaPrompt, "I write short, friendly emails.");
    EXPECT_FALSE(first.model().saveError());
    EXPECT_FALSE(banner->isVisibleTo(first.window()));
    // Leaving it through "Try it in a Text Editor" finishes it, as "Done" does.
    first.model().openTextEditor();
    EXPECT_EQ(defaults_->value(AppDelegate::onboardingFinishedKey), nlohmann::json(true));
    app.reset();

    // Finished before: no window while the gate passes...
    app = make(access);
    defaults_->setValue(AppDelegate::onboardingPendingKey, true);
    app->applicationDidFinishLaunching();
    EXPECT_EQ(app->onboarding(), nullptr);
    app.reset();

    // ...but one whenever it fails, and the pipeline starts once both are there.
    app = make(access);
    access->daemon = false;
    const int startsBefore = log_.starts;
    app->applicationDidFinishLaunching();
    ASSERT_NE(app->onboarding(), nullptr);
    EXPECT_FALSE(app->hasPipeline());
    OnboardingController& gate = *app->onboarding();
    gate.model().skipPersona();
    EXPECT_TRUE(gate.model().isPolling());
    access->daemon = true;
    gate.model().refresh();  // one poll tick
    EXPECT_TRUE(app->hasPipeline());
    EXPECT_EQ(log_.starts, startsBefore + 1);
    gate.model().refresh();
    EXPECT_EQ(log_.starts, startsBefore + 1);  // told once

    // "Quit & Reopen Murvel" stops this process's pipeline before starting the next.
    app.reset();
    int started = 0;
    int stopsBefore = 0;
    env_.startFreshProcess = [&] {
        EXPECT_EQ(log_.stops, stopsBefore + 1);
        ++started;
    };
    app = make(access, /*onboarded=*/false);
    defaults_->setValue(AppDelegate::onboardingPendingKey, true);
    app->applicationDidFinishLaunching();
    ASSERT_TRUE(app->hasPipeline());
    ASSERT_NE(app->onboarding(), nullptr);
    stopsBefore = log_.stops;
    app->onboarding()->model().relaunchApp();
    EXPECT_EQ(started, 1);
    EXPECT_FALSE(app->hasPipeline());
}

TEST_F(AppDelegateTest, FieldDiagnosticsAreMadeOnTheTreesThreadAndShownAndCopied) {
    auto desktop = std::make_shared<InputMethod::FakeDesktop>();
    desktop->field->value = "secret plans";
    desktop->field->caret = 3;
    int jobs = 0;
    struct CountingRunner final : InputMethod::AccessibilityRunner {
        std::shared_ptr<InputMethod::AccessibleDesktop> desktop;
        int* jobs;
        void submit(Job job) override {
            ++*jobs;
            if (auto then = job(*desktop)) then();
        }
    };
    auto runner = std::make_shared<CountingRunner>();
    runner->desktop = desktop;
    runner->jobs = &jobs;
    log_.accessibility = runner;
    env_.debugMode = true;
    env_.fieldDiagnosticsDelay = std::chrono::milliseconds(0);
    FakeDesktopAccess* access = nullptr;
    auto app = make(access);
    app->applicationDidFinishLaunching();

    ASSERT_TRUE(app->activate("Copy Field Diagnostics (focus field within 3s)"));
    EXPECT_EQ(jobs, 0);  // not at once: the user clicks back into the field first
    for (int i = 0; i < 100 && app->lastCopiedText().empty(); ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(jobs, 1);
    const std::string& report = app->lastCopiedText();
    EXPECT_EQ(report.rfind("Murvel AT-SPI field diagnostics\n", 0), 0u) << report;
    EXPECT_NE(report.find("[focused] role=text"), std::string::npos) << report;
    EXPECT_NE(report.find("  value.len: 12\n  selRange: loc=3 len=0\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("secret"), std::string::npos);
    ASSERT_NE(app->fieldDiagnosticsWindow(), nullptr);
    EXPECT_TRUE(app->fieldDiagnosticsWindow()->isVisible());
    EXPECT_EQ(app->fieldDiagnosticsWindow()->text().toStdString(), report);
    app->quit();
}

TEST_F(AppDelegateTest, QuitStopsThePipelineOnce) {
    FakeDesktopAccess* access = nullptr;
    auto app = make(access);
    app->applicationDidFinishLaunching();
    ASSERT_TRUE(app->hasPipeline());
    EXPECT_TRUE(app->activate("Quit Murvel"));
    EXPECT_EQ(log_.stops, 1);
    EXPECT_FALSE(app->hasPipeline());
    app.reset();
    EXPECT_EQ(log_.stops, 1);
}

}  // namespace
}  // namespace murvel

// Fontconfig keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\n";
}

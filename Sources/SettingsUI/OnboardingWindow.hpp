#pragma once

// The first-run window ("Welcome to Murvel"): the persona step, then the two
// permissions and, once both are present, the state of the model setup.
// The application owns one OnboardingController for its whole life.

#include "SettingsUI/FormControls.hpp"
#include "SettingsUI/OnboardingModel.hpp"

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;

namespace murvel {

class PersonaPromptEditor;

class OnboardingWindow final : public QWidget {
public:
    static constexpr int width = 480;
    static constexpr int height = 600;  // at most: each step fits its content

    explicit OnboardingWindow(OnboardingModel& model, QWidget* parent = nullptr);
    ~OnboardingWindow() override;

    // Shows what the model holds now.
    void render();

    PersonaPromptEditor* personaEditor() const { return editor_; }
    PermissionRow* accessibilityRow() const { return accessibilityRow_; }
    PermissionRow* inputMonitoringRow() const { return inputRow_; }
    QProgressBar* progress() const { return progress_; }

protected:
    // The window moves by dragging its background.
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void drawSymbols();
    QWidget* buildPersonaStep();
    QWidget* buildChecklist();
    QWidget* buildReadyState();
    void renderSaveError();
    void fitHeight();

    OnboardingModel& model_;
    QWidget* personaStep_;
    QWidget* checklist_;
    QWidget* readyState_;
    QLabel* headerIcon_;
    QLabel* saveError_;
    QLabel* relaunchSymbol_;
    PersonaPromptEditor* editor_;
    PermissionRow* accessibilityRow_;
    PermissionRow* inputRow_;
    QLabel* relaunchHeading_;
    QLabel* relaunchDetail_;
    QLabel* readyIcon_;
    QLabel* readyTitle_;
    QWidget* download_;
    QProgressBar* progress_;
    QLabel* downloadLine_;
    QLabel* readyDetail_;
};

class OnboardingController {
public:
    // personaDraft: the saved persona prompt, or a suggested draft; onSavePersona stores the prompt;
    // onReady starts the pipeline (told once, the first time both permissions are present).
    OnboardingController(std::string personaDraft, std::function<void(const std::string&)> onSavePersona,
                         std::function<void()> onReady, OnboardingModel::Permissions permissions,
                         OnboardingModel::Actions actions = {});
    ~OnboardingController();
    OnboardingController(const OnboardingController&) = delete;
    OnboardingController& operator=(const OnboardingController&) = delete;

    // Brings the window to the front, building it (and restarting the poll) when there is none.
    void show();
    // Stops the poll and drops the window.
    void close();
    // Every model-runtime state change, as the first-run window shows it.
    void updateModelState(const ModelSetupState& state);

    // Told after "Done" has closed the window.
    std::function<void()> onFinished;

    OnboardingModel& model() { return model_; }
    OnboardingWindow* window() const { return window_.get(); }

private:
    struct Later {
        void operator()(QWidget* window) const;
    };
    OnboardingModel model_;
    std::unique_ptr<OnboardingWindow, Later> window_;
};

}  // namespace murvel

#pragma once

// The first-run window's state: the persona step, then the two permissions,
// polled every 0.75 s; the ready callback runs once, the first time both are present.

#include "PredictionEngine/ModelSetupState.hpp"

#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>
#include <string>

namespace murvel {

class OnboardingModel final : public QObject {
public:
    enum class Step { persona, permissions };

    struct Permissions {
        std::function<bool()> hasAccessibility;
        std::function<bool()> hasInputMonitoring;
    };

    // What the window's buttons do outside the window; any may be left empty.
    struct Actions {
        std::function<void()> openAccessibilitySettings;
        // Asked only while accessibility is still missing (turns the accessibility bus on).
        std::function<void()> requestAccessibility;
        // Where the input method is chosen (the desktop's input-source settings).
        std::function<void()> openInputSettings;
        std::function<void()> openTextEditor;
        // Quits and starts a fresh process.
        std::function<void()> relaunch;
    };

    OnboardingModel(std::string personaDraft, std::function<void(const std::string&)> onSavePersona,
                    std::function<void()> onReady, Permissions permissions, Actions actions = {});

    Step step() const { return step_; }
    bool hasAccessibility() const { return hasAccessibility_; }
    bool hasInputMonitoring() const { return hasInputMonitoring_; }
    bool isReady() const { return hasAccessibility_ && hasInputMonitoring_; }
    const ModelSetupState& modelState() const { return modelState_; }
    void setModelState(const ModelSetupState& state);
    bool isPolling() const { return timer_.isActive(); }
    // Why the persona could not be saved (it lasts only for this session), shown by the window.
    const std::optional<std::string>& saveError() const { return saveError_; }
    void setSaveError(std::optional<std::string> error);

    std::string personaDraft;
    std::function<void()> onChanged;  // any shown state changed
    std::function<void()> onFinish;   // "Done"

    void continuePersona();
    void skipPersona();
    void enterPermissions();
    void startPolling();
    void stopPolling();
    void refresh();
    void grantAccessibility();
    void grantInputMonitoring();
    void openTextEditor();
    void relaunchApp();
    void finish();

    // The download line's percentage: fraction × 100, halves away from zero; nothing when not finite.
    static std::optional<long long> percentage(double fraction);

private:
    void changed() {
        if (onChanged) onChanged();
    }
    Step step_ = Step::persona;
    bool hasAccessibility_;
    bool hasInputMonitoring_;
    bool firedReady_ = false;
    ModelSetupState modelState_ = ModelSetupState::preparing();
    std::optional<std::string> saveError_;
    std::function<void(const std::string&)> onSavePersona_;
    std::function<void()> onReady_;
    Permissions permissions_;
    Actions actions_;
    QTimer timer_;
};

}  // namespace murvel

/*
 * Holds the first-run flow as a small state machine: the persona step, then the permissions step,
 * with no way back. A setter or poll that finds a difference calls changed(), so that a view can
 * redraw from the getters. The permission flags are cached copies, and after construction
 * refresh() alone updates them. Effects outside the model go through callbacks, and an empty one
 * is skipped.
 */
#include "SettingsUI/OnboardingModel.hpp"

#include "MurvelCore/PersonaPrompt.hpp"

#include <cmath>
#include <limits>

namespace murvel {

OnboardingModel::OnboardingModel(std::string draft, std::function<void(const std::string&)> onSavePersona,
                                 std::function<void()> onReady, Permissions permissions, Actions actions)
    : personaDraft(std::move(draft)),
      onSavePersona_(std::move(onSavePersona)),
      onReady_(std::move(onReady)),
      permissions_(std::move(permissions)),
      actions_(std::move(actions)) {
    // These readings only seed the cache: onReady_ does not run here even with both permissions
    // present; the next refresh() does that.
    hasAccessibility_ = permissions_.hasAccessibility && permissions_.hasAccessibility();
    hasInputMonitoring_ = permissions_.hasInputMonitoring && permissions_.hasInputMonitoring();
    timer_.setInterval(750);
    connect(&timer_, &QTimer::timeout, this, [this] { refresh(); });
}

void OnboardingModel::setModelState(const ModelSetupState& state) {
    if (state == modelState_) return;
    modelState_ = state;
    changed();
}

void OnboardingModel::setSaveError(std::optional<std::string> error) {
    if (error == saveError_) return;
    saveError_ = std::move(error);
    changed();
}

void OnboardingModel::continuePersona() {
    if (onSavePersona_) onSavePersona_(PersonaPrompt::normalized(personaDraft));
    enterPermissions();
}

void OnboardingModel::skipPersona() {
    enterPermissions();
}

void OnboardingModel::enterPermissions() {
    if (step_ == Step::permissions) return;
    step_ = Step::permissions;
    changed();
    startPolling();
}

void OnboardingModel::startPolling() {
    // Reads at once, so permissions already present need not wait 750 ms for the first tick.
    refresh();
    timer_.start();
}

void OnboardingModel::stopPolling() {
    timer_.stop();
}

void OnboardingModel::refresh() {
    const bool accessibility = permissions_.hasAccessibility && permissions_.hasAccessibility();
    const bool input = permissions_.hasInputMonitoring && permissions_.hasInputMonitoring();
    if (accessibility != hasAccessibility_ || input != hasInputMonitoring_) {
        hasAccessibility_ = accessibility;
        hasInputMonitoring_ = input;
        changed();
    }
    if (isReady() && !firedReady_) {
        // Set before the call, so a refresh() made from inside onReady_ cannot run it twice.
        // Losing a permission later does not reset it.
        firedReady_ = true;
        if (onReady_) onReady_();
    }
}

namespace {

void run(const std::function<void()>& action) {
    if (action) action();
}

}  // namespace

// The poll picks up what the desktop's settings change; the buttons change no state here.
// Accessibility is first asked for here: where that turns it on, the desktop's settings
// (or a dialog telling the user to turn it on) would contradict the window's "all set".
void OnboardingModel::grantAccessibility() {
    const auto present = [this] { return permissions_.hasAccessibility && permissions_.hasAccessibility(); };
    if (!present()) run(actions_.requestAccessibility);
    if (present()) {
        refresh();
        return;
    }
    run(actions_.openAccessibilitySettings);
}

void OnboardingModel::grantInputMonitoring() {
    run(actions_.openInputSettings);
}

void OnboardingModel::openTextEditor() {
    run(actions_.openTextEditor);
}

void OnboardingModel::relaunchApp() {
    run(actions_.relaunch);
}

void OnboardingModel::finish() {
    run(onFinish);
}

std::optional<long long> OnboardingModel::percentage(double fraction) {
    // Rounding comes before the range check: 0.125 gives 12.5 and then 13, 1.004 still gives 100,
    // and 1.01 gives 101 and so nothing. NaN and infinity are turned away before the cast, which
    // is undefined for them.
    const double value = std::round(fraction * 100.0);
    if (!std::isfinite(value) || value < 0 || value > 100) return std::nullopt;
    return static_cast<long long>(value);
}

}  // namespace murvel

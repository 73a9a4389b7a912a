#pragma once

#include <functional>
#include <memory>

#include "MurvelCore/MurvelSettings.hpp"
#include "MurvelCore/UserDefaults.hpp"

namespace murvel {

// The one copy of the user's settings while the application runs: every
// change is saved at once and reported as old and new value.
class SettingsHolder {
 public:
  using ChangeHandler = std::function<void(const MurvelSettings& old, const MurvelSettings& now)>;

  explicit SettingsHolder(std::unique_ptr<UserDefaults> defaults)
      : defaults_(std::move(defaults)), settings_(MurvelSettings::load(*defaults_)) {}

  const MurvelSettings& settings() const { return settings_; }
  void setOnChange(ChangeHandler handler) { onChange_ = std::move(handler); }

  void update(const std::function<void(MurvelSettings&)>& change) {
    MurvelSettings next = settings_;
    change(next);
    if (next == settings_) return;
    const MurvelSettings old = settings_;
    settings_ = next;
    settings_.save(*defaults_);
    if (onChange_) onChange_(old, settings_);
  }

 private:
  std::unique_ptr<UserDefaults> defaults_;
  MurvelSettings settings_;
  ChangeHandler onChange_;
};

}  // namespace murvel

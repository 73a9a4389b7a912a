#pragma once

#include "SettingsUI/LoginItem.hpp"

#include <memory>
#include <optional>
#include <string>

namespace murvel {

// The launch-at-login switch over the login item: its state and the one
// sentence the General pane shows under it after a change did not take.
class LaunchAtLogin {
public:
    // The user's XDG autostart entry when `item` is null, starting the model pinned now.
    LaunchAtLogin(std::shared_ptr<LoginItemService> item, const std::optional<RepositoryID>& pinnedModel);

    bool enabled() const { return enabled_; }
    const std::optional<std::string>& message() const { return message_; }
    void set(bool on);

private:
    std::shared_ptr<LoginItemService> item_;
    bool enabled_ = false;
    std::optional<std::string> message_;
};

}  // namespace murvel

/*
 * Keeps the switch's state in step with what the login item reports, not with what was asked for.
 * set() makes the change, then reads the status back and derives both the enabled flag and the
 * message from it.
 */
#include "SettingsUI/LaunchAtLogin.hpp"

namespace murvel {

LaunchAtLogin::LaunchAtLogin(std::shared_ptr<LoginItemService> item, const std::optional<RepositoryID>& pinnedModel)
    : item_(std::move(item)) {
    if (!item_) item_ = std::make_shared<XdgAutostartLoginItem>(XdgAutostartLoginItem::forCurrentUser(pinnedModel));
    enabled_ = item_->status() == LoginItemStatus::enabled;
}

// Switching on registers even when already enabled, which rewrites the entry. Switching off
// removes only an enabled item, so an entry the user disabled in the desktop's settings stays.
void LaunchAtLogin::set(bool on) {
    std::optional<std::string> failure;
    if (on) {
        failure = item_->registerItem();
    } else if (item_->status() == LoginItemStatus::enabled) {
        failure = item_->unregisterItem();
    }
    if (failure) {
        enabled_ = item_->status() == LoginItemStatus::enabled;
        message_ = failure;
        return;
    }
    const LoginItemStatus status = item_->status();
    enabled_ = status == LoginItemStatus::enabled;
    // The XDG item never reports requiresApproval; that case serves other LoginItemService
    // implementations.
    switch (status) {
        case LoginItemStatus::requiresApproval:
            message_ = "Allow Murvel under your desktop's Startup Applications settings.";
            break;
        case LoginItemStatus::enabled:
            message_.reset();
            break;
        case LoginItemStatus::notRegistered:
        case LoginItemStatus::notFound:
            if (on) {
                message_ =
                    "Launch at login needs an installed Murvel (a build that cannot name its own program file cannot "
                    "add "
                    "an autostart entry).";
            } else {
                message_.reset();
            }
            break;
    }
}

}  // namespace murvel

#pragma once

// The accessory button for a Wayland session: a window of our own on the
// compositor's Xwayland, as the ghost's is there, at the caret the compositor
// reports in screen coordinates. Unlike the ghost's it takes the pointer: a
// click on it (button 1 pressed and let go over it) calls `onClick`. It never
// takes the keyboard focus (override-redirect: no window manager gives it one).

#include "MurvelAppCore/AccessoryPresenting.hpp"

#include <QImage>

#include <functional>
#include <memory>
#include <optional>

class QSocketNotifier;

namespace murvel::OverlayUI {

class XwaylandWindow;

class XwaylandAccessoryButton final : public AccessoryPresenting {
public:
    static constexpr double side = 22;
    static constexpr double gap = 8;

    // Null where no Xwayland window can stand at a screen position (see
    // XwaylandWindow::open). Needs a QGuiApplication.
    static std::shared_ptr<XwaylandAccessoryButton> connect();
    ~XwaylandAccessoryButton() override;

    void setOnClick(std::function<void()> onClick) override { onClick_ = std::move(onClick); }
    void show(const Rect& caret) override;
    void hide() override;
    // False once the X server is gone.
    bool isVisible() const;

private:
    explicit XwaylandAccessoryButton(std::unique_ptr<XwaylandWindow> window);
    // Reads the clicks queued on the connection; a closed one hides the button for good.
    void takeEvents();

    std::unique_ptr<XwaylandWindow> window_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QImage picture_;
    std::function<void()> onClick_;
    std::optional<Rect> lastFrame_;
    bool pressed_ = false;  // button 1 went down over it and is not up yet
};

}  // namespace murvel::OverlayUI

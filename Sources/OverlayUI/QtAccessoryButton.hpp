#pragma once

// The small round button beside the caret that opens the status menu: a
// window of our own that never takes the keyboard focus. X11 only; hidden
// where it cannot be placed.

#include "MurvelAppCore/AccessoryPresenting.hpp"

#include <functional>
#include <memory>
#include <optional>

class QToolButton;

namespace murvel::OverlayUI {

class QtAccessoryButton final : public AccessoryPresenting {
public:
    static constexpr double side = 22;
    static constexpr double gap = 8;

    QtAccessoryButton();
    ~QtAccessoryButton() override;

    void setOnClick(std::function<void()> onClick) override { onClick_ = std::move(onClick); }
    void show(const Rect& caret) override;
    void hide() override;
    bool isVisible() const;

private:
    std::unique_ptr<QToolButton> button_;
    std::function<void()> onClick_;
    std::optional<Rect> lastFrame_;
};

}  // namespace murvel::OverlayUI

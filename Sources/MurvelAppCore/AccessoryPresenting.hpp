#pragma once

// The small button at the caret that opens the status menu. Main thread only.

#include "MurvelCore/Geometry.hpp"

#include <functional>

namespace murvel {

class AccessoryPresenting {
public:
    virtual ~AccessoryPresenting() = default;
    virtual void setOnClick(std::function<void()> onClick) = 0;
    // The caret rectangle in global screen points.
    virtual void show(const Rect& caret) = 0;
    virtual void hide() = 0;
};

// Shows nothing; for tests and headless use.
class NullAccessory final : public AccessoryPresenting {
public:
    void setOnClick(std::function<void()> onClick) override { onClick_ = std::move(onClick); }
    void show(const Rect&) override {}
    void hide() override {}
    // Runs the click callback as a real button would.
    void click() const {
        if (onClick_) onClick_();
    }

private:
    std::function<void()> onClick_;
};

}  // namespace murvel

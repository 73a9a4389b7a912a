#pragma once

// The pipeline's main loop on the GLib default main context: the one IBus
// delivers on and that Qt's event loop also runs on this desktop.

#include "MurvelAppCore/MainLoop.hpp"

#include <cstdint>
#include <map>
#include <memory>

namespace murvel::InputMethod {

class GLibMainLoop final : public MainLoop {
public:
    GLibMainLoop();
    ~GLibMainLoop() override;

    void post(std::function<void()> closure) override;
    TimerID startTimer(std::chrono::nanoseconds delay, std::function<void()> closure) override;
    void cancelTimer(TimerID timer) override;
    TimePoint now() const override { return Clock::now(); }
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }

    // Runs the default context until quit() (for hosts without a toolkit loop).
    void run();
    void quit();
    // Runs the default context for a while; for tests.
    void iterateFor(std::chrono::milliseconds duration);

    struct Timer;

private:
    void* context_ = nullptr;  // GMainContext*
    void* loop_ = nullptr;     // GMainLoop*
    std::uint64_t nextTimer_ = 1;
    std::map<TimerID, Timer*> timers_;
    // Posted closures outlive the loop object safely: each holds this token
    // and does nothing once it is expired.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    friend struct TimerAccess;
};

}  // namespace murvel::InputMethod

#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace murvel {

// Time for the runtime's idle unload and failure back-off, in seconds. Tests substitute a
// manual clock so that two minutes pass at once.
class RuntimeClock {
public:
    virtual ~RuntimeClock() = default;
    virtual double now() const = 0;
    // Waits until `deadline` has passed or `wakeEarly` answers true; `wakeEarly` is re-checked
    // after every `wake()`.
    virtual void sleepUntil(double deadline, const std::function<bool()>& wakeEarly) = 0;
    virtual void wake() = 0;
};

class SystemRuntimeClock final : public RuntimeClock {
public:
    double now() const override;
    void sleepUntil(double deadline, const std::function<bool()>& wakeEarly) override;
    void wake() override;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Stands still until advanced.
class ManualRuntimeClock final : public RuntimeClock {
public:
    explicit ManualRuntimeClock(double start = 1000.0) : now_(start) {}
    double now() const override;
    void sleepUntil(double deadline, const std::function<bool()>& wakeEarly) override;
    void wake() override;
    void advance(double seconds);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    double now_;
};

}  // namespace murvel

#pragma once

// Where the predictor runs: off the main thread, so that a key is never held
// up by the model. Jobs run one after another in submission order.

#include "MurvelCore/SerialExecutor.hpp"

#include <functional>

namespace murvel {

class BackgroundRunner {
public:
    virtual ~BackgroundRunner() = default;
    // Thread-safe.
    virtual void run(std::function<void()> job) = 0;
};

// One worker thread; the destructor finishes the queued jobs and joins.
class ThreadBackgroundRunner final : public BackgroundRunner {
public:
    void run(std::function<void()> job) override { executor_.post(std::move(job)); }

private:
    SerialExecutor executor_;
};

}  // namespace murvel

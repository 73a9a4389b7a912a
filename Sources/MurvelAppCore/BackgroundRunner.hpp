#pragma once

// Where the predictor runs: off the main thread, so that a key is never held
// up by the model. Jobs run one after another in submission order.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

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
    ThreadBackgroundRunner();
    ~ThreadBackgroundRunner() override;
    ThreadBackgroundRunner(const ThreadBackgroundRunner&) = delete;
    ThreadBackgroundRunner& operator=(const ThreadBackgroundRunner&) = delete;

    void run(std::function<void()> job) override;

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace murvel

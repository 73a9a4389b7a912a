#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace murvel {

// Runs submitted jobs one at a time, in submission order, on its own worker thread.
class SerialExecutor {
public:
    SerialExecutor();
    // Runs what is queued, then stops the worker.
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    void post(std::function<void()> job);

    // Runs `job` on the worker and waits for its result (or exception). Called from the worker
    // itself it runs at once, so a job may call another synchronous operation.
    template <class F>
    auto sync(F&& job) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if (isCurrent()) return job();
        std::packaged_task<R()> task(std::forward<F>(job));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

    bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace murvel

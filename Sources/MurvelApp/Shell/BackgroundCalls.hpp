#pragma once

#include <functional>
#include <future>
#include <vector>

namespace murvel {

// Calls into the model runtime block until its executor answers, so the main
// thread hands them to short-lived threads and waits for all of them at quit.
class BackgroundCalls {
public:
    ~BackgroundCalls() { waitAll(); }

    void run(std::function<void()> job) {
        prune();
        calls_.push_back(std::async(std::launch::async, std::move(job)));
    }

    void waitAll() {
        for (auto& call : calls_) call.wait();
        calls_.clear();
    }

private:
    void prune() {
        std::erase_if(calls_, [](std::future<void>& f) {
            return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
    }
    std::vector<std::future<void>> calls_;
};

}  // namespace murvel

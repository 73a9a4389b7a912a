#pragma once

// Cooperative cancellation of one asynchronous task: the task polls its
// token, the owner cancels through the source. A default token never cancels.

#include <atomic>
#include <memory>

namespace murvel {

class CancellationToken {
public:
    CancellationToken() = default;
    bool isCancelled() const { return flag_ && flag_->load(std::memory_order_acquire); }

private:
    friend class CancellationSource;
    explicit CancellationToken(std::shared_ptr<const std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    std::shared_ptr<const std::atomic<bool>> flag_;
};

class CancellationSource {
public:
    CancellationSource() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    void cancel() { flag_->store(true, std::memory_order_release); }
    bool isCancelled() const { return flag_->load(std::memory_order_acquire); }
    CancellationToken token() const { return CancellationToken(flag_); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace murvel

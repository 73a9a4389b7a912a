#pragma once

// Where the accessibility tree is used: one thread of its own. A client that
// processes keys in sync waits for the input method's answer and cannot
// answer accessibility requests meanwhile; made from the main thread, which
// must give that answer, such a request stalls the typing until its time-out.
// From this thread the main thread stays free to answer, and the request
// completes as soon as the client is.

#include "InputMethod/AccessibleTree.hpp"

#include <functional>
#include <memory>

namespace murvel::InputMethod {

class AccessibilityRunner {
public:
    // Runs on the accessibility thread; the closure it returns (may be empty)
    // then runs on the main loop.
    using Job = std::function<std::function<void()>(AccessibleDesktop&)>;
    virtual ~AccessibilityRunner() = default;
    // Jobs run one at a time, in order. After stop() they are dropped unrun.
    virtual void submit(Job job) = 0;
    // Ends the runner: a job running finishes first; safe to call twice.
    virtual void stop() {}
};

// Runs jobs at once on the caller's thread: for tests and for callers that
// are on a thread of their own already.
class InlineAccessibilityRunner final : public AccessibilityRunner {
public:
    explicit InlineAccessibilityRunner(std::shared_ptr<AccessibleDesktop> desktop) : desktop_(std::move(desktop)) {}
    void submit(Job job) override {
        if (stopped_) return;
        if (auto then = job(*desktop_)) then();
    }
    void stop() override { stopped_ = true; }

private:
    std::shared_ptr<AccessibleDesktop> desktop_;
    bool stopped_ = false;
};

// The tree (AtspiDesktop) on its own thread with its own GLib main context; results return
// to the process's default main context.
class AtspiThread final : public AccessibilityRunner {
public:
    // Nothing when the tree cannot be reached (no session bus).
    static std::shared_ptr<AtspiThread> start();
    ~AtspiThread() override;
    AtspiThread(const AtspiThread&) = delete;
    AtspiThread& operator=(const AtspiThread&) = delete;

    void submit(Job job) override;
    void stop() override;

    struct Impl;

private:
    explicit AtspiThread(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace murvel::InputMethod

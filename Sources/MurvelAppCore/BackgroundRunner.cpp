/*
 * One thread takes jobs from a queue in order; mutex_ guards both the queue and the stop flag, and
 * wake_ announces changes to either.
 */
#include "MurvelAppCore/BackgroundRunner.hpp"

namespace murvel {

ThreadBackgroundRunner::ThreadBackgroundRunner() : thread_([this] { work(); }) {}

ThreadBackgroundRunner::~ThreadBackgroundRunner() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ThreadBackgroundRunner::run(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void ThreadBackgroundRunner::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // Stopping alone does not end the loop: jobs still queued are run first.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Run without the lock, so that a job can itself call run().
        job();
    }
}

}  // namespace murvel

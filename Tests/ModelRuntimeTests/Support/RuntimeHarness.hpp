#pragma once

#include "ModelRuntime/ModelRuntime.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

namespace murvel::testing {

inline std::filesystem::path tinyModelFolder() {
    return std::filesystem::path(MURVEL_FIXTURES_DIR) / "models" / "tiny-qwen2-4bit";
}

// Answers a local model folder after reporting the given fractions; can fail or hold the load.
class FolderDownloader final : public ModelDownloader {
public:
    std::filesystem::path folder = tinyModelFolder();
    std::vector<double> fractions = {0.25, 0.5, 1.0};
    mutable std::mutex mutex;
    mutable std::condition_variable released;
    // Mutable because download() is const yet has to count its calls.
    mutable int calls = 0;
    mutable Progress lastProgress;
    bool failWithNetwork = false;
    bool hold = false;

    void release() {
        std::lock_guard lock(mutex);
        hold = false;
        released.notify_all();
    }
    int callCount() const {
        std::lock_guard lock(mutex);
        return calls;
    }

    std::filesystem::path download(const std::string&, const std::optional<std::string>&,
                                   const std::vector<std::string>&, bool, const Progress& progress) const override {
        std::unique_lock lock(mutex);
        ++calls;
        lastProgress = progress;
        // Waiting gives up the mutex, so callCount() and release() work during a held load. The
        // call is already counted by then.
        released.wait(lock, [&] { return !hold; });
        // Read after the hold ends, so a failure chosen while the load was held still takes
        // effect.
        bool fail = failWithNetwork;
        auto reports = fractions;
        // Unlocked before the callbacks run, so a progress handler may call back into this object
        // without deadlock.
        lock.unlock();
        if (fail) throw HubError(HubError::Kind::network, "The model hub at test could not be reached: refused.");
        for (double f : reports) {
            // Fractions become parts of 1000: 0.25 is reported as 250 of 1000.
            HubProgress p{std::uint64_t(f * 1000), 1000};
            if (progress) progress(p);
        }
        return folder;
    }
};

// Records every state the runtime reports.
class StateLog {
public:
    ModelRuntime::StateObserver observer() {
        // The observer keeps a pointer to this log, which must outlive its use.
        return [this](const ModelRuntime::State& state) {
            std::lock_guard lock(mutex_);
            states_.push_back(state);
            changed_.notify_all();
        };
    }
    std::vector<ModelRuntime::State> states() const {
        std::lock_guard lock(mutex_);
        return states_;
    }
    // Waits (up to ten seconds) until the last reported state is `state`.
    bool waitFor(const ModelRuntime::State& state) {
        std::unique_lock lock(mutex_);
        // Only the newest state counts, so one that was quickly replaced can be missed; states()
        // still has it.
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return !states_.empty() && states_.back() == state; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ModelRuntime::State> states_;
};

}  // namespace murvel::testing

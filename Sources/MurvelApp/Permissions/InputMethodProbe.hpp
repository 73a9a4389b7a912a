#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace murvel {

// What the input-method daemon says about Murvel's engine, in one exchange.
struct InputMethodState {
    bool daemonReachable = false;
    bool engineRegistered = false;
    bool engineActive = false;
};

// The file in which the daemon of this session writes its address. libibus
// keeps it in a static buffer that it does not guard, so it is asked once, on
// the main thread.
std::string inputMethodAddressFile();

// Asks the daemon over a connection of its own, each call bounded by `timeout`.
// Blocks the calling thread; safe on any thread.
InputMethodState probeInputMethod(const std::string& addressFile, std::chrono::milliseconds timeout);

// The daemon's answers for a thread that must not wait on the daemon for long.
//
// The agent's main thread serves Murvel's engine. When a field gains the focus,
// the daemon builds an engine proxy synchronously and waits for the engine's
// answer; a main thread blocked in a call to the daemon at that moment cannot
// give it, and both sides wait until the bus time-out (25 s). So the question is
// asked on a thread of its own: the caller waits for the answer only briefly once
// one answer is known, and otherwise takes the last one. Its thread is not
// joined: a hung daemon never holds up quitting.
class InputMethodAnswers {
public:
    struct Waits {
        // No answer known yet (at launch, --doctor): nothing of ours can be
        // what the daemon waits for, so the whole answer is waited for.
        std::chrono::milliseconds first{2500};
        // An answer is known: wait this long for a fresh one, then take the last.
        std::chrono::milliseconds known{250};
        // Questions asked together (one menu build) share an answer this young.
        std::chrono::milliseconds reuse{200};
    };

    explicit InputMethodAnswers(std::function<InputMethodState()> probe, Waits waits);
    InputMethodAnswers(const InputMethodAnswers&) = delete;
    InputMethodAnswers& operator=(const InputMethodAnswers&) = delete;

    InputMethodState current();

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<InputMethodState> last;
        std::chrono::steady_clock::time_point lastAt;
        std::uint64_t answers = 0;
        bool asking = false;
    };

    std::function<InputMethodState()> probe_;
    Waits waits_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace murvel

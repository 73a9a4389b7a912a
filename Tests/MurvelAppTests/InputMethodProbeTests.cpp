#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "MurvelApp/Permissions/InputMethodProbe.hpp"

namespace murvel {
namespace {

using namespace std::chrono_literals;

// A daemon that answers with `state`, or holds every question while held.
struct FakeDaemon {
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    int questions = 0;
    InputMethodState state;

    void hold() {
        std::lock_guard lock(mutex);
        held = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            held = false;
        }
        released.notify_all();
    }
    InputMethodState ask() {
        std::unique_lock lock(mutex);
        ++questions;
        released.wait(lock, [this] { return !held; });
        return state;
    }
};

constexpr InputMethodState kOurs{true, true, true};
constexpr InputMethodState kOther{true, true, false};

bool same(const InputMethodState& a, const InputMethodState& b) {
    return a.daemonReachable == b.daemonReachable && a.engineRegistered == b.engineRegistered &&
           a.engineActive == b.engineActive;
}

InputMethodAnswers answersFrom(const std::shared_ptr<FakeDaemon>& daemon, InputMethodAnswers::Waits waits) {
    return InputMethodAnswers([daemon] { return daemon->ask(); }, waits);
}

TEST(InputMethodAnswersTest, ADaemonWaitingOnUsGetsTheLastAnswerInsteadOfAStall) {
    auto daemon = std::make_shared<FakeDaemon>();
    daemon->state = kOurs;
    InputMethodAnswers answers = answersFrom(daemon, {.first = 10s, .known = 20ms, .reuse = 0ms});
    EXPECT_TRUE(same(answers.current(), kOurs));

    // The daemon now waits for this thread: a fresh answer cannot come until
    // the caller returns, so it must return with what it knew.
    daemon->hold();
    daemon->state = kOther;
    EXPECT_TRUE(same(answers.current(), kOurs));
    daemon->release();

    // The held question's answer arrives afterwards and is the next one given.
    InputMethodState now = kOurs;
    for (int i = 0; i < 500 && same(now, kOurs); ++i) {
        std::this_thread::sleep_for(5ms);
        now = answers.current();
    }
    EXPECT_TRUE(same(now, kOther));
}

TEST(InputMethodAnswersTest, TheFirstQuestionWaitsForItsAnswerAndNeverAnswersUnknownAsGranted) {
    auto daemon = std::make_shared<FakeDaemon>();
    daemon->state = kOther;
    daemon->hold();
    std::thread late([daemon] {
        std::this_thread::sleep_for(50ms);
        daemon->release();
    });
    InputMethodAnswers answers = answersFrom(daemon, {.first = 10s, .known = 20ms, .reuse = 0ms});
    EXPECT_TRUE(same(answers.current(), kOther));
    late.join();

    // No answer at all within the first wait: nothing is reachable.
    auto silent = std::make_shared<FakeDaemon>();
    silent->state = kOurs;
    silent->hold();
    InputMethodAnswers none = answersFrom(silent, {.first = 20ms, .known = 20ms, .reuse = 0ms});
    EXPECT_TRUE(same(none.current(), InputMethodState{}));
    silent->release();
}

TEST(InputMethodAnswersTest, QuestionsAskedTogetherShareOneExchange) {
    auto daemon = std::make_shared<FakeDaemon>();
    daemon->state = kOurs;
    InputMethodAnswers answers = answersFrom(daemon, {.first = 10s, .known = 10s, .reuse = 10s});
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(same(answers.current(), kOurs));
    std::lock_guard lock(daemon->mutex);
    EXPECT_EQ(daemon->questions, 1);
}

}  // namespace
}  // namespace murvel

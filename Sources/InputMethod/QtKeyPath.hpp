#pragma once

// Qt's path ("QIBusInputContext", KeyPath::commitsInOrder): typed characters
// and the plain editing keys are forwarded, signals Qt applies in the order
// sent; a key that still passes waits until the client's text shows what was
// sent before it. Its password fields bypass the input method: a text change
// with no key reaching us is a secret field the focus moved into unannounced.

#include "InputMethod/ClientKeyPath.hpp"

#include <chrono>
#include <optional>
#include <unordered_set>

namespace murvel::InputMethod {

class QtKeyPath final : public EditingKeyPath {
public:
    QtKeyPath(EngineActions& engine, KeyPathHost& host) : EditingKeyPath(engine, host) {}

    // A client applies what was sent to it within this long, where its text
    // shows no change.
    static constexpr std::chrono::milliseconds clientShowsWithin{100};

    void enterField() override;
    void keyReleased(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) override;
    bool releaseIsOurs(std::uint32_t evdevCode) const override { return forwarded_.contains(evdevCode); }
    bool answerKey(const KeyPress& press, std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state,
                   bool taken) override;
    void keyPassed() override;
    bool mustWait(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) override;
    Report noteReport(const FieldText& now) override;

private:
    // A typed character the engine forwards, swallowing it.
    bool forwardsTypedCharacter(const KeyPress& press, std::uint32_t keysym, std::uint32_t evdevCode,
                                std::uint32_t state);
    // Forwards a plain editing key of the client's own (BackSpace, Return,
    // arrows…), swallowing it.
    bool forwardsKey(const KeyPress& press, std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state);
    static bool forwardable(const ClassifiedKey& key, std::uint32_t keysym, std::uint32_t state);
    // A key waits for the client to show what was sent before it.
    bool passWaitsForClient(std::uint32_t keysym, std::uint32_t state) const;
    void countUnreported();

    // Evdev codes whose press was forwarded: their release is forwarded too.
    std::unordered_set<std::uint32_t> forwarded_;
    // When a key last passed to Qt that its text has not shown yet.
    std::optional<std::chrono::steady_clock::time_point> passedAt_;
    // Keys passed to a client that reports its text after each key it applied,
    // whose report has not come yet: without IBUS_ENABLE_SYNC_MODE Qt applies
    // a key once our answer is back, by then the next keys are answered.
    std::uint32_t keysUnreported_ = 0;
};

}  // namespace murvel::InputMethod

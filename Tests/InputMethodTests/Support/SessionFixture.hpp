#pragma once

// An ImeSession with no engine object (every action a no-op) whose pipeline
// records the keys it is asked about and swallows them on request.

#include "InputMethod/ImeSession.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace murvel::InputMethod {

namespace M = ModifierState;

// Evdev codes of the US layout.
constexpr std::uint32_t evTab = 15, evEsc = 1, evA = 30, evBackspace = 14, evShiftL = 42, evGrave = 41;

struct SessionFixture : ::testing::Test {
    EngineHandle handle;  // no engine object: every action is a no-op
    ImeSession session{handle};
    std::vector<KeyPress> seen;
    bool swallow = false;
    int focusChanges = 0;
    int caretMoves = 0;
    std::chrono::steady_clock::time_point now{};  // the session's clock

    // A ghost preedit comes and stands long enough for a person to answer it.
    void ghostStands() {
        session.noteGhostPreedit(true);
        now += GtkFourKeyPath::tabReactionTime;
    }

    void SetUp() override {
        session.clock = [this] { return now; };
        session.onCaretMoved = [this] { ++caretMoves; };
        session.onKey = [this](const KeyPress& k) {
            seen.push_back(k);
            return swallow;
        };
        session.onFocusChanged = [this] { ++focusChanges; };
    }
};

}  // namespace murvel::InputMethod

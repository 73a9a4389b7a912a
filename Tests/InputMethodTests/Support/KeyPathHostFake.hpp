#pragma once

// The session as a client key path sees it, set by hand: the field, the
// clock, the pipeline, the tree's word on the field's lines and the ghost.

#include "InputMethod/ClientKeyPath.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace murvel::InputMethod {

struct KeyPathHostFake final : KeyPathHost {
    FieldState state;
    std::chrono::steady_clock::time_point clock{};
    bool listens = true;
    bool takes = false;  // the pipeline's answer to a key handed to it
    std::vector<KeyPress> handed;
    bool knowable = true;
    std::optional<bool> lines;
    std::string context;
    bool ghost = false;
    bool answering = false;

    // A field of `kind` with `text` and the caret at its end.
    void enter(ClientKind kind, std::string text = {}) {
        state = FieldState{};
        state.kind = kind;
        if (text.empty()) return;
        const auto end = static_cast<std::uint32_t>(text.size());
        state.surrounding = {std::move(text), end, end};
        state.haveSurroundingText = true;
    }

    // A press as the session hands it to `path`, the pipeline having left
    // it: true swallows it.
    bool press(ClientKeyPath& path, std::uint32_t keysym, std::uint32_t evdev, std::uint32_t modifiers = 0) {
        KeyPress key{classifiedKey(keysym, modifiers)};
        path.keyArrived();
        path.prepareKey(key, keysym, modifiers);
        const bool swallowed = path.answerKey(key, keysym, evdev, modifiers, false);
        if (!swallowed) path.keyPassed();
        return swallowed;
    }
    // The client's text reported to `path`, taken in as the session does.
    ClientKeyPath::Report report(ClientKeyPath& path, std::string text) {
        const auto caret = static_cast<std::uint32_t>(text.size());
        const FieldText now{std::move(text), caret, caret};
        const ClientKeyPath::Report r = path.noteReport(now);
        state.surroundingStale = false;
        if (r == ClientKeyPath::Report::bypassed) state.bypass();
        if (r != ClientKeyPath::Report::carryOn) return r;
        state.surrounding = now;
        state.haveSurroundingText = true;
        return r;
    }

    const FieldState& field() const override { return state; }
    std::chrono::steady_clock::time_point now() const override { return clock; }
    bool pipelineListens() const override { return listens; }
    bool pipelineTakes(const KeyPress& press) override {
        handed.push_back(press);
        return takes;
    }
    bool keyMayBeTaken(std::uint32_t, std::uint32_t, std::uint32_t) const override { return false; }
    bool linesKnowable() const override { return knowable; }
    std::optional<bool> linesTold() const override { return lines; }
    const std::string& focusContext() const override { return context; }
    bool ghostShown() const override { return ghost; }
    bool answeringKey() const override { return answering; }
};

}  // namespace murvel::InputMethod

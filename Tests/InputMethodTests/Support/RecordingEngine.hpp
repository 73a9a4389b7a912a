#pragma once

// An engine object that records what it sent the client, in order.

#include "InputMethod/ImeEngine.hpp"
#include "InputMethod/KeyClassification.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace murvel::InputMethod {

struct RecordingEngine final : EngineActions {
    std::vector<std::string> sent;
    // Refreshes of the ghost preedit, and releases forwarded (kept out of `sent`).
    int refreshes = 0;
    std::vector<std::uint32_t> releasesForwarded;
    bool attached() const override { return true; }
    void showGhostPreedit(std::string_view) override {}
    void hidePreedit() override {}
    void refreshGhostPreedit() override { ++refreshes; }
    void commit(std::string_view text) override { sent.push_back("commit " + std::string(text)); }
    void deleteSurroundingText(std::int32_t, std::uint32_t count) override {
        sent.push_back("delete " + std::to_string(count));
    }
    void requestSurroundingText() override {}
    void forwardKey(std::uint32_t keysym, std::uint32_t, std::uint32_t state) override {
        if (state & ModifierState::release)
            releasesForwarded.push_back(keysym);
        else
            sent.push_back("forward " + std::to_string(keysym));
    }
};

}  // namespace murvel::InputMethod

#pragma once

// How one application is treated: whether it gets suggestions, how the text
// around the caret is read, and how accepted text goes in.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

namespace murvel {

struct AppPolicy {
    enum class CaptureStrategy { accessibility, keystrokeBuffer, auto_ };
    enum class InsertionStrategy { accessibility, pasteboard, synthesizedKeys, auto_ };

    bool enabled = true;
    CaptureStrategy capture = CaptureStrategy::auto_;
    InsertionStrategy insertion = InsertionStrategy::auto_;

    friend bool operator==(const AppPolicy&, const AppPolicy&) = default;
};

// `auto` is a keyword, hence auto_; its raw value is "auto".
std::string_view rawValue(AppPolicy::CaptureStrategy strategy);
std::string_view rawValue(AppPolicy::InsertionStrategy strategy);
std::optional<AppPolicy::CaptureStrategy> captureStrategyFromRawValue(std::string_view raw);
std::optional<AppPolicy::InsertionStrategy> insertionStrategyFromRawValue(std::string_view raw);

// All three keys are required; an unknown raw value fails.
void to_json(nlohmann::json& json, const AppPolicy& policy);
void from_json(const nlohmann::json& json, AppPolicy& policy);

}  // namespace murvel

#pragma once

#include "MurvelCore/TokenCounting.hpp"

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace murvel {

// Exact token counts for prompt budgets, from any encode function that is safe on any thread.
class TokenizerTokenCounter final : public TokenCounting {
public:
    using Encode = std::function<std::vector<std::int32_t>(std::string_view)>;
    explicit TokenizerTokenCounter(Encode encode) : encode_(std::move(encode)) {}

    int tokenCount(std::string_view text) const override {
        if (text.empty()) return 0;
        return int(encode_(text).size());
    }

private:
    Encode encode_;
};

}  // namespace murvel

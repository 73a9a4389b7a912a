#pragma once

// Token counts for prompt budgets.

#include <string_view>

namespace murvel {

class TokenCounting {
public:
    virtual ~TokenCounting() = default;
    virtual int tokenCount(std::string_view text) const = 0;
};

// An estimate without a tokenizer: one token per four characters, rounded up.
class HeuristicTokenCounter final : public TokenCounting {
public:
    HeuristicTokenCounter() = default;
    static const HeuristicTokenCounter& shared();
    int tokenCount(std::string_view text) const override;
};

}  // namespace murvel

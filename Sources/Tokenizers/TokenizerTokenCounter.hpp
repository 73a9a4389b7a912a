#pragma once

#include "MurvelCore/TokenCounting.hpp"
#include "Tokenizers/Tokenizer.hpp"

#include <functional>
#include <string_view>
#include <vector>

namespace murvel {

// Exact token counts for prompt budgets, with any encode function.
class TokenizerTokenCounter final : public TokenCounting {
public:
    using Encode = std::function<std::vector<TokenId>(std::string_view)>;

    // `encode` must be safe to call from any thread.
    explicit TokenizerTokenCounter(Encode encode) : encode_(std::move(encode)) {}

    // Counts with a tokenizer, adding its special tokens or not.
    static TokenizerTokenCounter forTokenizer(Tokenizer tokenizer, bool addSpecialTokens = false) {
        return TokenizerTokenCounter([tokenizer = std::move(tokenizer), addSpecialTokens](std::string_view text) {
            return tokenizer.encode(text, addSpecialTokens);
        });
    }

    // 0 for the empty text, without calling encode.
    int tokenCount(std::string_view text) const override {
        if (text.empty()) return 0;
        return static_cast<int>(encode_(text).size());
    }

private:
    Encode encode_;
};

} // namespace murvel

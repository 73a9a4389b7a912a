#pragma once

#include "Tokenizers/Tokenizer.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace murvel {

// Decodes a growing list of generated tokens one token at a time, for the
// generation loop. Text is only released once it is complete UTF-8: a
// character whose bytes are spread over several tokens comes out whole with
// the token that completes it. text() always equals decode() of all tokens
// pushed so far, minus the bytes still held back (a run of byte-fallback
// tokens that turns out not to be UTF-8 is replaced as it is seen).
class StreamingDecoder {
public:
    explicit StreamingDecoder(Tokenizer tokenizer, bool skipSpecialTokens = false);

    // Adds one token; returns the text it completes (often empty or one word).
    std::string_view push(TokenId id);

    // Releases whatever is held back (broken bytes become U+FFFD).
    std::string_view finish();

    // Everything released so far.
    const std::string& text() const { return text_; }

    void reset();

private:
    void flushBytes();

    Tokenizer tokenizer_;
    bool skipSpecialTokens_;
    std::string text_;
    std::string pending_;  // bytes of an incomplete UTF-8 sequence
    std::size_t pendingByteTokens_ = 0;
    std::size_t strippedSpaces_ = 0;
    std::vector<TokenId> ids_;  // only for decoders without a per-token form
};

}  // namespace murvel

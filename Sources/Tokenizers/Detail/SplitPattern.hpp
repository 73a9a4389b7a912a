#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murvel {

// Finds the matches of a pre-tokenizer split pattern in a UTF-8 text, as
// Oniguruma's find-all would: leftmost first, non-overlapping, non-empty.
// The split regexes of the common byte-level families are matched by hand;
// any other regex goes to ICU's engine.
class SplitPattern {
public:
    using Range = std::pair<std::size_t, std::size_t>;  // byte offsets [first, second)

    static std::unique_ptr<SplitPattern> literal(std::string text);
    // Throws TokenizerError (unsupported) when the regex does not compile.
    static std::unique_ptr<SplitPattern> regex(const std::string& pattern);
    // ICU's engine even for the patterns that have a hand-written matcher
    // (lets tests compare the two).
    static std::unique_ptr<SplitPattern> generalRegex(const std::string& pattern);

    virtual ~SplitPattern() = default;
    virtual void findAll(std::string_view text, std::vector<Range>& out) const = 0;
    virtual bool isHandWritten() const { return false; }
};

// The well-known split regexes, exactly as tokenizer.json files spell them.
namespace KnownSplitRegex {
inline constexpr std::string_view qwen2 =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
inline constexpr std::string_view llama3 =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
inline constexpr std::string_view gpt2 =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
}  // namespace KnownSplitRegex

}  // namespace murvel

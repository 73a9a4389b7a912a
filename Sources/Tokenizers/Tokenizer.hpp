#pragma once

#include "Tokenizers/TokenizerError.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murvel {

using TokenId = std::int32_t;

// One message of a chat, for the common case of plain text content.
struct ChatMessage {
    std::string role;
    std::string content;
};

// A pretrained tokenizer in the public `tokenizer.json` format, with the
// special tokens and chat template of its `tokenizer_config.json`.
//
// A value: copies share the loaded tables, and every const operation may be
// called from any thread at the same time.
class Tokenizer {
public:
    // Loads tokenizer.json and (when present) tokenizer_config.json and the
    // chat template (chat_template.jinja, chat_template.json or the config's
    // field, in that order) from a model folder. Throws TokenizerError.
    static Tokenizer load(const std::filesystem::path& modelFolder);

    // The same from file contents already in memory; `configJson` may be empty.
    static Tokenizer fromJson(std::string_view tokenizerJson, std::string_view configJson = {},
                              std::optional<std::string> chatTemplate = std::nullopt);

    // Token ids of `text`. Special and added tokens written in the text are
    // matched whole, never split. With `addSpecialTokens`, the tokens the
    // post-processor frames a sequence with (the BOS for families that want
    // one) are added.
    std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens = true) const;

    // Number of tokens `encode` would return, without keeping the ids.
    std::size_t tokenCount(std::string_view text, bool addSpecialTokens = false) const;

    // Text of `ids`. Special tokens are kept as their text unless skipped.
    // Bytes that do not form valid UTF-8 become U+FFFD. Unknown ids are skipped.
    std::string decode(std::span<const TokenId> ids, bool skipSpecialTokens = false) const;

    std::optional<TokenId> tokenToId(std::string_view token) const;
    std::optional<std::string> idToToken(TokenId id) const;

    // One past the largest token id (vocabulary plus added tokens).
    std::size_t vocabularySize() const;

    std::optional<std::string> bosToken() const;
    std::optional<std::string> eosToken() const;
    std::optional<std::string> unknownToken() const;
    std::optional<TokenId> bosTokenId() const;
    std::optional<TokenId> eosTokenId() const;
    std::optional<TokenId> unknownTokenId() const;

    // Whether encoding with special tokens puts a BOS in front.
    bool addsBosToken() const;

    // Texts of every added token marked special (as stop strings, for example).
    std::vector<std::string> specialTokenTexts() const;
    bool isSpecial(TokenId id) const;

    // The raw chat template, if the tokenizer ships one.
    std::optional<std::string> chatTemplate() const;

    // Renders the chat template over `messages` (a list of objects with "role"
    // and "content"). `tools` (a list, or null for none) and `extraContext`
    // (an object whose keys become template variables) are optional.
    // Throws ChatTemplateError: kind missingTemplate when there is no template.
    std::string applyChatTemplate(const nlohmann::json& messages, bool addGenerationPrompt,
                                  const nlohmann::json& tools = nullptr,
                                  const nlohmann::json& extraContext = nullptr) const;
    std::string applyChatTemplate(const std::vector<ChatMessage>& messages, bool addGenerationPrompt) const;

    // The rendered chat encoded without adding special tokens (the template
    // writes them itself).
    std::vector<TokenId> encodeChat(const nlohmann::json& messages, bool addGenerationPrompt,
                                    const nlohmann::json& tools = nullptr,
                                    const nlohmann::json& extraContext = nullptr) const;

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

}  // namespace murvel

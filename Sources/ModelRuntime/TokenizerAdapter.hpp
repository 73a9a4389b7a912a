#pragma once

#include "Tokenizers/Tokenizer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace murvel {

// The runtime's own error for a tokenizer that ships no chat template; callers fall back to a
// plain framing of the messages.
class MissingChatTemplateError : public std::runtime_error {
public:
    MissingChatTemplateError() : std::runtime_error("This model's tokenizer has no chat template.") {}
};

// What the model runtime needs of a tokenizer.
class LanguageModelTokenizer {
public:
    virtual ~LanguageModelTokenizer() = default;
    virtual std::vector<std::int32_t> encode(std::string_view text, bool addSpecialTokens) const = 0;
    virtual std::string decode(std::span<const std::int32_t> ids, bool skipSpecialTokens) const = 0;
    virtual std::optional<std::int32_t> convertTokenToId(std::string_view token) const = 0;
    virtual std::optional<std::string> convertIdToToken(std::int32_t id) const = 0;
    virtual std::optional<std::string> bosToken() const = 0;
    virtual std::optional<std::string> eosToken() const = 0;
    virtual std::optional<std::string> unknownToken() const = 0;
    // Renders the chat (with the assistant turn opened) into token ids. Throws
    // MissingChatTemplateError when there is no template.
    virtual std::vector<std::int32_t> applyChatTemplate(const nlohmann::json& messages,
                                                        const nlohmann::json& tools = nullptr,
                                                        const nlohmann::json& additionalContext = nullptr) const = 0;
};

class TokenizerLoader {
public:
    virtual ~TokenizerLoader() = default;
    virtual std::shared_ptr<LanguageModelTokenizer> load(const std::filesystem::path& modelFolder) const = 0;
};

// Presents the tokenizer library's tokenizer to the runtime, forwarding every call.
class HuggingFaceTokenizer final : public LanguageModelTokenizer {
public:
    explicit HuggingFaceTokenizer(Tokenizer upstream) : upstream_(std::move(upstream)) {}

    std::vector<std::int32_t> encode(std::string_view text, bool addSpecialTokens) const override;
    std::string decode(std::span<const std::int32_t> ids, bool skipSpecialTokens) const override;
    std::optional<std::int32_t> convertTokenToId(std::string_view token) const override;
    std::optional<std::string> convertIdToToken(std::int32_t id) const override;
    std::optional<std::string> bosToken() const override;
    std::optional<std::string> eosToken() const override;
    std::optional<std::string> unknownToken() const override;
    std::vector<std::int32_t> applyChatTemplate(const nlohmann::json& messages, const nlohmann::json& tools,
                                                const nlohmann::json& additionalContext) const override;

    const Tokenizer& upstream() const { return upstream_; }

private:
    Tokenizer upstream_;
};

// Loads the tokenizer library's tokenizer from a model folder; its errors pass unchanged.
class HuggingFaceTokenizerLoader final : public TokenizerLoader {
public:
    std::shared_ptr<LanguageModelTokenizer> load(const std::filesystem::path& modelFolder) const override;
};

}  // namespace murvel

/*
 * Adapts the tokenizer library to the interface the runtime works with. The loader builds a
 * library tokenizer from a model folder and wraps it; the wrapper then hands each call to the
 * tokenizer it owns. Only the chat path does more, translating one library error into the
 * runtime's own.
 */
#include "ModelRuntime/TokenizerAdapter.hpp"

namespace murvel {

std::vector<std::int32_t> HuggingFaceTokenizer::encode(std::string_view text, bool addSpecialTokens) const {
    return upstream_.encode(text, addSpecialTokens);
}

std::string HuggingFaceTokenizer::decode(std::span<const std::int32_t> ids, bool skipSpecialTokens) const {
    return upstream_.decode(ids, skipSpecialTokens);
}

std::optional<std::int32_t> HuggingFaceTokenizer::convertTokenToId(std::string_view token) const {
    return upstream_.tokenToId(token);
}

std::optional<std::string> HuggingFaceTokenizer::convertIdToToken(std::int32_t id) const {
    return upstream_.idToToken(id);
}

std::optional<std::string> HuggingFaceTokenizer::bosToken() const {
    return upstream_.bosToken();
}
std::optional<std::string> HuggingFaceTokenizer::eosToken() const {
    return upstream_.eosToken();
}
std::optional<std::string> HuggingFaceTokenizer::unknownToken() const {
    return upstream_.unknownToken();
}

std::vector<std::int32_t> HuggingFaceTokenizer::applyChatTemplate(const nlohmann::json& messages,
                                                                  const nlohmann::json& tools,
                                                                  const nlohmann::json& additionalContext) const {
    try {
        return upstream_.encodeChat(messages, true, tools, additionalContext);
    } catch (const ChatTemplateError& error) {
        // Only the missing-template kind changes type; the bare throw passes the same exception
        // object on, so other template errors keep their type and kind.
        if (error.kind() == ChatTemplateError::Kind::missingTemplate) throw MissingChatTemplateError();
        throw;
    }
}

std::shared_ptr<LanguageModelTokenizer> HuggingFaceTokenizerLoader::load(
    const std::filesystem::path& modelFolder) const {
    // If the library's load throws, no adapter is built, so the caller gets either a non-null
    // pointer or the exception.
    return std::make_shared<HuggingFaceTokenizer>(Tokenizer::load(modelFolder));
}

}  // namespace murvel

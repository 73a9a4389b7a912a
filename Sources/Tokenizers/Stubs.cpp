// Placeholder bodies so the interface links while the implementation lands.
#include "Tokenizers/ChatTemplate.hpp"
#include "Tokenizers/StreamingDecoder.hpp"
#include "Tokenizers/Tokenizer.hpp"

namespace murvel {

namespace {
[[noreturn]] void notYet() {
    throw TokenizerError(TokenizerError::Kind::unsupported, "The tokenizer library is not built yet.");
}
} // namespace

struct Tokenizer::Impl {};
struct ChatTemplate::Program { std::string source; };

Tokenizer Tokenizer::load(const std::filesystem::path&) { notYet(); }
Tokenizer Tokenizer::fromJson(std::string_view, std::string_view, std::optional<std::string>) { notYet(); }
std::vector<TokenId> Tokenizer::encode(std::string_view, bool) const { notYet(); }
std::size_t Tokenizer::tokenCount(std::string_view, bool) const { notYet(); }
std::string Tokenizer::decode(std::span<const TokenId>, bool) const { notYet(); }
std::optional<TokenId> Tokenizer::tokenToId(std::string_view) const { notYet(); }
std::optional<std::string> Tokenizer::idToToken(TokenId) const { notYet(); }
std::size_t Tokenizer::vocabularySize() const { notYet(); }
std::optional<std::string> Tokenizer::bosToken() const { notYet(); }
std::optional<std::string> Tokenizer::eosToken() const { notYet(); }
std::optional<std::string> Tokenizer::unknownToken() const { notYet(); }
std::optional<TokenId> Tokenizer::bosTokenId() const { notYet(); }
std::optional<TokenId> Tokenizer::eosTokenId() const { notYet(); }
std::optional<TokenId> Tokenizer::unknownTokenId() const { notYet(); }
bool Tokenizer::addsBosToken() const { notYet(); }
std::vector<std::string> Tokenizer::specialTokenTexts() const { notYet(); }
bool Tokenizer::isSpecial(TokenId) const { notYet(); }
std::optional<std::string> Tokenizer::chatTemplate() const { notYet(); }
std::string Tokenizer::applyChatTemplate(const nlohmann::json&, bool, const nlohmann::json&,
                                         const nlohmann::json&) const { notYet(); }
std::string Tokenizer::applyChatTemplate(const std::vector<ChatMessage>&, bool) const { notYet(); }
std::vector<TokenId> Tokenizer::encodeChat(const nlohmann::json&, bool, const nlohmann::json&,
                                           const nlohmann::json&) const { notYet(); }

ChatTemplate ChatTemplate::parse(std::string_view source) {
    return ChatTemplate(std::make_shared<const Program>(Program{std::string(source)}));
}
std::string ChatTemplate::render(const nlohmann::json&) const { notYet(); }
const std::string& ChatTemplate::source() const { return program_->source; }

StreamingDecoder::StreamingDecoder(Tokenizer tokenizer, bool skipSpecialTokens)
    : tokenizer_(std::move(tokenizer)), skipSpecialTokens_(skipSpecialTokens) {}
std::string_view StreamingDecoder::push(TokenId) { notYet(); }
std::string_view StreamingDecoder::finish() { notYet(); }
void StreamingDecoder::reset() { text_.clear(); pending_.clear(); }

} // namespace murvel

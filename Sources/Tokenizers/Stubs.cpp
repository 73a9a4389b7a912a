// Placeholder bodies so the interface links while the implementation lands.
#include "Tokenizers/ChatTemplate.hpp"
#include "Tokenizers/StreamingDecoder.hpp"
#include "Tokenizers/Tokenizer.hpp"

namespace murvel {

namespace {
// Being [[noreturn]] lets render() end without returning a value.
[[noreturn]] void notYet() {
    throw TokenizerError(TokenizerError::Kind::unsupported, "The tokenizer library is not built yet.");
}
} // namespace

struct ChatTemplate::Program { std::string source; };

// Keeps a copy of the source without reading it, so no syntax error can come from here; source()
// hands back the same text from the shared Program.
ChatTemplate ChatTemplate::parse(std::string_view source) {
    return ChatTemplate(std::make_shared<const Program>(Program{std::string(source)}));
}
std::string ChatTemplate::render(const nlohmann::json&) const { notYet(); }
const std::string& ChatTemplate::source() const { return program_->source; }

} // namespace murvel

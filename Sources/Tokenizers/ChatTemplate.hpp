#pragma once

#include "Tokenizers/TokenizerError.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace murvel {

// A parsed Jinja chat template: the subset of Jinja that published chat
// templates use. Parsing happens once; rendering is const and thread-safe.
class ChatTemplate {
public:
    // Throws ChatTemplateError (kind syntax) when the text does not parse.
    static ChatTemplate parse(std::string_view source);

    // Renders with `context` as the global variables (an object: "messages",
    // "add_generation_prompt", "bos_token", ...). Throws ChatTemplateError
    // (kind render) on a failure inside the template. Objects keep their key
    // order (it shows in tojson).
    std::string render(const nlohmann::ordered_json& context) const;

    const std::string& source() const;

    struct Program;

private:
    explicit ChatTemplate(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
    std::shared_ptr<const Program> program_;
};

}  // namespace murvel

// A renderer for the Jinja subset that chat templates use: the lexer, parser,
// renderer and built-ins live in Jinja/. Values print as the JavaScript
// reference prints them.
#include "Tokenizers/ChatTemplate.hpp"

#include "Tokenizers/Jinja/Lexer.hpp"
#include "Tokenizers/Jinja/Parser.hpp"
#include "Tokenizers/Jinja/Renderer.hpp"

namespace murvel {

struct ChatTemplate::Program {
    std::string source;
    Jinja::Body body;
};

ChatTemplate ChatTemplate::parse(std::string_view source) {
    auto program = std::make_shared<Program>();
    program->source = std::string(source);
    Jinja::errorSource = program->source;
    Jinja::errorOffset = 0;
    program->body = Jinja::parse(Jinja::lex(program->source));
    return ChatTemplate(std::move(program));
}

std::string ChatTemplate::render(const nlohmann::ordered_json& context) const {
    Jinja::ContainerArena arena;  // outlives the renderer: emptied after every value is released
    Jinja::Renderer renderer(context);
    renderer.setSource(program_->source);
    return renderer.run(program_->body);
}

const std::string& ChatTemplate::source() const {
    return program_->source;
}

}  // namespace murvel

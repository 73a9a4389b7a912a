#pragma once

#include <exception>
#include <string>

namespace murvel {

// A tokenizer that cannot be loaded or used. `message` is a complete sentence
// that can be shown to the user as it stands.
class TokenizerError : public std::exception {
public:
    enum class Kind {
        missingFile,    // tokenizer.json (or a file it needs) is not there
        malformedFile,  // the file is not valid JSON or lacks a required field
        unsupported,    // a component type or option this library does not implement
        invalidInput,   // a call with an argument the tokenizer cannot handle
    };

    TokenizerError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::string message_;
};

// A chat template that is absent or cannot be rendered. Callers fall back to a
// plain framing of the messages when they get one of these.
class ChatTemplateError : public std::exception {
public:
    enum class Kind {
        missingTemplate,  // the tokenizer ships no chat template
        syntax,           // the template text does not parse
        render,           // rendering failed (a type error, raise_exception, a limit)
    };

    ChatTemplateError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::string message_;
};

}  // namespace murvel

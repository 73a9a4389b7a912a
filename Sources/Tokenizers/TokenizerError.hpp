#pragma once

#include <exception>
#include <string>

namespace murvel {

// A failure of one kind whose `message` is a complete sentence that can be
// shown to the user as it stands.
template <class KindType>
class KindedError : public std::exception {
public:
    using Kind = KindType;

    KindedError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::string message_;
};

enum class TokenizerErrorKind {
    missingFile,    // tokenizer.json (or a file it needs) is not there
    malformedFile,  // the file is not valid JSON or lacks a required field
    unsupported,    // a component type or option this library does not implement
    invalidInput,   // a call with an argument the tokenizer cannot handle
};

// A tokenizer that cannot be loaded or used.
class TokenizerError : public KindedError<TokenizerErrorKind> {
public:
    using KindedError::KindedError;
};

enum class ChatTemplateErrorKind {
    missingTemplate,  // the tokenizer ships no chat template
    syntax,           // the template text does not parse
    render,           // rendering failed (a type error, raise_exception, a limit)
};

// A chat template that is absent or cannot be rendered. Callers fall back to a
// plain framing of the messages when they get one of these.
class ChatTemplateError : public KindedError<ChatTemplateErrorKind> {
public:
    using KindedError::KindedError;
};

}  // namespace murvel

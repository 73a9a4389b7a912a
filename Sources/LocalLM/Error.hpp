#pragma once

#include "LocalLM/ErrorText.hpp"

#include <stdexcept>
#include <string>

namespace murvel {

// Every failure of the engine carries a message that can be shown to a user as it stands.
class LocalLMError : public std::runtime_error {
public:
    explicit LocalLMError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

// A config.json, safetensors file or index that is missing, truncated or inconsistent.
class ModelFormatError : public LocalLMError {
public:
    using LocalLMError::LocalLMError;
};

// config.json names a `model_type` no registered architecture implements.
class UnsupportedArchitectureError : public LocalLMError {
public:
    // `detail` says what of the architecture is unsupported (" with traditional RoPE"); the type is
    // shown only when it looks like one, as it comes from the file.
    explicit UnsupportedArchitectureError(std::string modelType, const std::string& detail = {})
        : LocalLMError("Unsupported model architecture " + ErrorText::shown(modelType, "(a model_type not shown)") +
                       detail),
          modelType_(std::move(modelType)) {}
    const std::string& modelType() const { return modelType_; }

private:
    std::string modelType_;
};

// An array operation called with shapes, axes or dtypes it cannot take.
class ArrayError : public LocalLMError {
public:
    using LocalLMError::LocalLMError;
};

}  // namespace murvel

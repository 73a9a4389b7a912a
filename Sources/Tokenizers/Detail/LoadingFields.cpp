// The field readers and error texts every part of the tokenizer-file loading shares.
#include "Tokenizers/Detail/LoadingParts.hpp"

#include <algorithm>
#include <cctype>

namespace murvel::tokenizerloading {

// `what` is a clause that goes into the middle of the sentence, so it carries no final period.
[[noreturn]] void malformed(const std::string& what) {
    throw TokenizerError(TokenizerError::Kind::malformedFile,
                         "The tokenizer file tokenizer.json is damaged: " + what + ".");
}

[[noreturn]] void unsupported(const std::string& what) {
    throw TokenizerError(TokenizerError::Kind::unsupported,
                         "The tokenizer file tokenizer.json uses " + what + ", which this library does not support.");
}

// Messages name files, fields and byte offsets, never the file's text: a
// component type is shown only when it looks like one.
std::string shownType(const std::string& type) {
    const bool identifier = !type.empty() && type.size() <= 40 && std::all_of(type.begin(), type.end(), [](char c) {
        // std::isalnum is undefined for negative values, which a plain char holds for non-ASCII
        // bytes on many platforms.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
    return identifier ? "\"" + type + "\"" : "of an unknown type";
}

// `text` may be a slice of the file: `base` is its offset there, and `field` names the section for
// the message. Library exceptions are turned into TokenizerError without their own wording, which
// can quote the input.
json parseJson(std::string_view text, const std::string& fileName, std::size_t base, const std::string& field) {
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::parse_error& e) {
        const std::string where = field.empty() ? std::string() : " in \"" + field + "\"";
        // The parser counts bytes from 1, so base 100 with e.byte 5 is reported as byte 104; a
        // count of 0 is kept as it is, because subtracting would wrap around.
        throw TokenizerError(TokenizerError::Kind::malformedFile,
                             "The tokenizer file " + fileName + " is not valid JSON" + where + " at byte " +
                                 std::to_string(base + (e.byte > 0 ? e.byte - 1 : 0)) + ".");
    } catch (const json::exception&) {
        throw TokenizerError(TokenizerError::Kind::malformedFile,
                             "The tokenizer file " + fileName + " is not valid JSON.");
    }
}

std::string join(const std::string& path, const char* key) {
    return path.empty() ? std::string(key) : path + "." + key;
}
// Built up with join(), this gives names such as "decoder.decoders[2].type".
std::string at(const std::string& path, std::size_t i) {
    return path + "[" + std::to_string(i) + "]";
}

// A missing field, a null and an `obj` that is no object all give the fallback; only a value of
// the wrong type is an error. boolField() and countField() follow the same rule, the latter with 0
// as its fallback.
std::string stringField(const json& obj, const char* key, const std::string& path, const std::string& fallback) {
    if (!obj.is_object()) return fallback;
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    if (!it->is_string()) malformed("the field \"" + join(path, key) + "\" is not a string");
    return it->get<std::string>();
}

bool boolField(const json& obj, const char* key, const std::string& path, bool fallback) {
    if (!obj.is_object()) return fallback;
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) malformed("the field \"" + join(path, key) + "\" is not true or false");
    return it->get<bool>();
}

std::size_t countField(const json& obj, const char* key, const std::string& path) {
    if (!obj.is_object()) return 0;
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return 0;
    // Negative numbers and fractions, even 2.0, are not unsigned in this JSON library and are
    // refused. The type is tested before the value is read; 1,000,000 itself still passes.
    if (!it->is_number_unsigned() || it->get<unsigned long long>() > 1'000'000) {
        malformed("the field \"" + join(path, key) + "\" is not a small count");
    }
    return static_cast<std::size_t>(it->get<unsigned long long>());
}

// A missing "type" gives an empty string, not an error, so callers have to handle that case.
std::string typeOf(const json& component, const std::string& path) {
    if (!component.is_object()) malformed("\"" + path + "\" is not an object");
    return stringField(component, "type", path);
}

// Unlike the readers above, this one has no fallback: a missing list is an error. The reference
// points into `obj` and must not outlive it.
const json& listField(const json& obj, const char* key, const std::string& path) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) malformed("the field \"" + join(path, key) + "\" is not a list");
    return *it;
}

}  // namespace murvel::tokenizerloading

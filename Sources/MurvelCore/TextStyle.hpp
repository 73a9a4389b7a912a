#pragma once

// The style of the field's text at the caret, carried from the capture to the
// overlay so that the ghost matches the text around it.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace murvel {

struct RGBAColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 0;
    friend bool operator==(const RGBAColor&, const RGBAColor&) = default;
};

struct TextStyle {
    std::optional<std::string> fontName;
    std::optional<double> fontSize;  // points
    std::optional<RGBAColor> color;
    // As the accessibility tree gives them: 100 (thin) … 400 (normal) … 900
    // (black), and a slanted face. Only the live overlay uses them: the JSON
    // below leaves them out.
    std::optional<int> fontWeight{};
    bool italic = false;

    bool isEmpty() const { return !fontName && !fontSize && !color && !fontWeight && !italic; }
    friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

// JSON: a colour needs all four keys; a style omits (and tolerates missing)
// absent fields. Decoding throws nlohmann::json::exception on a bad value.
void to_json(nlohmann::json& json, const RGBAColor& color);
void from_json(const nlohmann::json& json, RGBAColor& color);
void to_json(nlohmann::json& json, const TextStyle& style);
void from_json(const nlohmann::json& json, TextStyle& style);

}  // namespace murvel

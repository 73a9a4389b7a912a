/*
 * Maps colours and styles to JSON objects and back, with a style's colour going through the colour
 * functions.
 */
#include "MurvelCore/TextStyle.hpp"

#include <nlohmann/json.hpp>

namespace murvel {

void to_json(nlohmann::json& json, const RGBAColor& color) {
    json = nlohmann::json{{"red", color.red}, {"green", color.green}, {"blue", color.blue}, {"alpha", color.alpha}};
}

void from_json(const nlohmann::json& json, RGBAColor& color) {
    color.red = json.at("red").get<double>();
    color.green = json.at("green").get<double>();
    color.blue = json.at("blue").get<double>();
    color.alpha = json.at("alpha").get<double>();
}

void to_json(nlohmann::json& json, const TextStyle& style) {
    // Starting from an explicit object makes a style with nothing set come out as {} and not as
    // null, which from_json rejects.
    json = nlohmann::json::object();
    if (style.fontName) json["fontName"] = *style.fontName;
    if (style.fontSize) json["fontSize"] = *style.fontSize;
    if (style.color) json["color"] = *style.color;
}

void from_json(const nlohmann::json& json, TextStyle& style) {
    if (!json.is_object()) throw nlohmann::json::type_error::create(302, "a text style is a JSON object", &json);
    // Clears the target first, so no field of an earlier value survives a missing key; weight and
    // slant return to their defaults too.
    style = TextStyle{};
    // An explicit null counts as absent.
    const auto present = [&](const char* key) { return json.contains(key) && !json.at(key).is_null(); };
    if (present("fontName")) style.fontName = json.at("fontName").get<std::string>();
    if (present("fontSize")) style.fontSize = json.at("fontSize").get<double>();
    if (present("color")) style.color = json.at("color").get<RGBAColor>();
}

}  // namespace murvel

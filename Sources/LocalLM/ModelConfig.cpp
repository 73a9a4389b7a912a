/*
 * Turns a model folder's config.json into a ModelConfig and answers typed lookups on it
 * afterwards. Loading reads the text and hands it to the parser, which keeps the whole JSON object
 * and extracts the model type, quantization settings and end-of-sequence ids. The lookups go back
 * to that kept object, so a bad value in a key the parser does not examine surfaces only when it
 * is asked for. Format errors are thrown as ModelFormatError, with a label naming the source.
 */
#include "LocalLM/ModelConfig.hpp"

#include "LocalLM/Error.hpp"
#include "LocalLM/ErrorText.hpp"
#include "MurvelBase/FileRead.hpp"

#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace murvel {

// Unsigned is tested first because is_number_integer is also true for unsigned values:
// 18446744073709551615 read as int64 would become -1 and pass the range check. Here it gives
// nullopt, as do 2147483648 and the float 32.0.
std::optional<int> intValue(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > std::uint64_t(std::numeric_limits<int>::max())) return std::nullopt;
        return int(v);
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
        return int(v);
    }
    return std::nullopt;
}

// Accepts a single integer or an array of them, keeping order and duplicates. Entries of other
// types are skipped, so [2, "x", 7] gives {2, 7} and null gives an empty list; only an integer
// that does not fit an int throws.
std::vector<int> eosIds(const nlohmann::json& value, const std::string& label) {
    std::vector<int> ids;
    auto take = [&](const nlohmann::json& v) {
        if (!v.is_number_integer()) return;
        auto id = intValue(v);
        if (!id) throw ModelFormatError(label + ": eos_token_id holds an integer out of range");
        ids.push_back(*id);
    };
    // Does nothing for an array, whose elements are taken one by one below.
    take(value);
    if (value.is_array())
        for (const auto& v : value) take(v);
    return ids;
}

namespace {

// Fields missing from `v` keep their value from `base`, and the check runs on the merged pair:
// {"bits": 8} over a base of group size 64 and 4 bits gives 64 and 8. It either returns a value or
// throws, which is why parse can dereference the result unchecked.
std::optional<QuantizationParameters> parseParameters(const nlohmann::json& v, const QuantizationParameters& base,
                                                      const std::string& label) {
    QuantizationParameters p = base;
    if (v.contains("group_size")) {
        auto value = intValue(v["group_size"]);
        if (!value) throw ModelFormatError(label + ": quantization group_size is not an integer in range");
        p.groupSize = *value;
    }
    if (v.contains("bits")) {
        auto value = intValue(v["bits"]);
        if (!value) throw ModelFormatError(label + ": quantization bits is not an integer in range");
        p.bits = *value;
    }
    static const std::set<int> groups{32, 64, 128}, bits{2, 3, 4, 5, 6, 8};
    if (!groups.count(p.groupSize) || !bits.count(p.bits))
        throw ModelFormatError(label + ": unsupported quantization (group size " + std::to_string(p.groupSize) + ", " +
                               std::to_string(p.bits) + " bits)");
    return p;
}

std::string readFile(const std::filesystem::path& path) {
    std::error_code ignored;  // an unreadable file parses as empty and is reported so
    return readWholeFile(path, ignored).value_or("");
}

}  // namespace

QuantizationParameters QuantizationConfig::forModule(const std::string& path) const {
    auto found = overrides.find(path);
    if (found != overrides.end() && found->second) return *found->second;
    return global;
}

ModelConfig ModelConfig::parse(const std::string& text, const std::string& label) {
    ModelConfig config;
    config.label = label;
    try {
        config.raw = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw ModelFormatError(label + " is not valid JSON (at " + ErrorText::jsonPosition(text, e) + ")");
    }
    if (!config.raw.is_object()) throw ModelFormatError(label + " is not a JSON object");
    if (!config.raw.contains("model_type") || !config.raw["model_type"].is_string())
        throw ModelFormatError(label + " has no model_type");
    config.modelType = config.raw["model_type"].get<std::string>();
    // If both keys are present, "quantization" wins, and a null there is an error rather than a
    // reason to try the other.
    const nlohmann::json* q = nullptr;
    if (config.raw.contains("quantization"))
        q = &config.raw["quantization"];
    else if (config.raw.contains("quantization_config"))
        q = &config.raw["quantization_config"];
    if (q) {
        if (!q->is_object()) throw ModelFormatError(label + ": quantization is not an object");
        QuantizationConfig quantization;
        // Must come before the loop, since per-module entries inherit from these values.
        quantization.global = *parseParameters(*q, QuantizationParameters{}, label);
        // Settings share one object with the module paths; these names are passed over so they are
        // not taken for modules.
        static const std::set<std::string> ignored{"group_size",   "bits",         "mode",
                                                   "quant_method", "linear_class", "quantization_mode"};
        for (auto& [key, value] : q->items()) {
            if (ignored.count(key)) continue;
            if (value.is_boolean() && !value.get<bool>())
                quantization.overrides[key] = std::nullopt;
            else if (value.is_object())
                quantization.overrides[key] = parseParameters(value, quantization.global, label);
        }
        // A missing or non-string mode is accepted as it is.
        if (q->contains("mode") && (*q)["mode"].is_string() && (*q)["mode"].get<std::string>() != "affine")
            throw ModelFormatError(label + ": quantization mode " + ErrorText::shown((*q)["mode"].get<std::string>()) +
                                   " is not supported");
        config.quantization = quantization;
    }
    if (config.raw.contains("eos_token_id")) config.eosTokenIds = eosIds(config.raw["eos_token_id"], label);
    return config;
}

ModelConfig ModelConfig::load(const std::filesystem::path& folder) {
    std::error_code ec;
    auto path = folder / "config.json";
    // With an error code, a failed lookup counts as a missing file instead of throwing a
    // filesystem error.
    if (!std::filesystem::exists(path, ec))
        throw ModelFormatError("model folder " + folder.string() + " has no config.json");
    ModelConfig config = parse(readFile(path), path.string());
    auto generation = folder / "generation_config.json";
    if (std::filesystem::exists(generation, ec)) {
        try {
            auto json = nlohmann::json::parse(readFile(generation));
            if (json.is_object() && json.contains("eos_token_id")) {
                auto ids = eosIds(json["eos_token_id"], "generation_config.json");
                // These ids replace those of config.json rather than joining them. An empty list,
                // as from null, leaves the earlier ones in place.
                if (!ids.empty()) config.eosTokenIds = ids;
            }
        } catch (const std::exception&) {
            // Generation defaults are optional; a damaged file must not stop the model from loading.
        }
    }
    return config;
}

// A key set to null counts as absent. The contains test must come first, because operator[] on a
// const object is undefined for a missing key.
bool ModelConfig::has(const std::string& key) const {
    return raw.contains(key) && !raw[key].is_null();
}

// Type and range are checked separately for distinct messages: 4096.0 is not an integer,
// 3000000000 is out of range.
int ModelConfig::integer(const std::string& key) const {
    if (!has(key)) throw ModelFormatError(label + " lacks " + key);
    if (!raw[key].is_number_integer()) throw ModelFormatError(label + ": " + key + " is not an integer");
    auto value = intValue(raw[key]);
    if (!value) throw ModelFormatError(label + ": " + key + " is out of range (it must fit in 32 bits)");
    return *value;
}

// The fallback covers only an absent or null key; a value of the wrong type or range still throws.
int ModelConfig::integer(const std::string& key, int fallback) const {
    return has(key) ? integer(key) : fallback;
}

// Integers are accepted too, so 10000 reads as 10000.0.
double ModelConfig::number(const std::string& key, double fallback) const {
    if (!has(key)) return fallback;
    if (!raw[key].is_number()) throw ModelFormatError(label + ": " + key + " is not a number");
    return raw[key].get<double>();
}

// Only JSON true and false qualify; 0 or 1 throws.
bool ModelConfig::boolean(const std::string& key, bool fallback) const {
    if (!has(key)) return fallback;
    if (!raw[key].is_boolean()) throw ModelFormatError(label + ": " + key + " is not true or false");
    return raw[key].get<bool>();
}

}  // namespace murvel

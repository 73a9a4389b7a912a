#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace murvel {

struct QuantizationParameters {
    int groupSize = 64;
    int bits = 4;
    bool operator==(const QuantizationParameters&) const = default;
};

// What config.json says about quantisation: the global parameters and per-module overrides
// (keyed by the dotted module path; an absent value means "not quantised").
struct QuantizationConfig {
    QuantizationParameters global;
    std::map<std::string, std::optional<QuantizationParameters>> overrides;

    QuantizationParameters forModule(const std::string& path) const;
};

// A JSON integer that fits in int; nothing for a wider integer or any other value (a narrowing
// conversion would turn a hidden size of 4294967360 into 64).
std::optional<int> intValue(const nlohmann::json& value);

// The end-of-sequence ids of an eos_token_id value (an integer or a list); throws ModelFormatError
// naming `label` for an id out of range.
std::vector<int> eosIds(const nlohmann::json& value, const std::string& label);

// config.json as read, with the keys every architecture needs pulled out.
struct ModelConfig {
    std::string modelType;
    nlohmann::json raw;
    std::optional<QuantizationConfig> quantization;
    std::vector<int> eosTokenIds;
    std::string label = "config.json";  // the file, as messages name it

    // Parses the text of config.json; throws ModelFormatError with `label` in the message.
    static ModelConfig parse(const std::string& text, const std::string& label = "config.json");
    // Reads <folder>/config.json and, when present, generation_config.json (its eos ids win).
    static ModelConfig load(const std::filesystem::path& folder);

    // Typed access to the raw keys; throws ModelFormatError for a missing required key or wrong type.
    int integer(const std::string& key) const;
    int integer(const std::string& key, int fallback) const;
    double number(const std::string& key, double fallback) const;
    bool boolean(const std::string& key, bool fallback) const;
    bool has(const std::string& key) const;
};

}  // namespace murvel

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

// config.json as read, with the keys every architecture needs pulled out.
struct ModelConfig {
    std::string modelType;
    nlohmann::json raw;
    std::optional<QuantizationConfig> quantization;
    std::vector<int> eosTokenIds;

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

} // namespace murvel

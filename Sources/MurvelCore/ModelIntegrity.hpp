#pragma once

// Whether a model folder on disk is complete enough to load: a
// configuration file and safetensors weights, each at least as long as its
// own header says. Reads only the headers, never the tensor data.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace murvel::ModelIntegrity {

struct Problem {
    enum class Kind { truncatedWeights, unreadableWeights, missingDirectory, noWeights, missingConfig };

    Kind kind = Kind::missingDirectory;
    std::string file;           // the weight file's name, for the two weight problems
    std::int64_t expected = 0;  // truncatedWeights only
    std::int64_t actual = 0;    // truncatedWeights only

    static Problem truncatedWeights(std::string file, std::int64_t expected, std::int64_t actual) {
        return Problem{Kind::truncatedWeights, std::move(file), expected, actual};
    }
    static Problem unreadableWeights(std::string file) {
        return Problem{Kind::unreadableWeights, std::move(file), 0, 0};
    }
    static Problem missingDirectory() { return Problem{Kind::missingDirectory, {}, 0, 0}; }
    static Problem noWeights() { return Problem{Kind::noWeights, {}, 0, 0}; }
    static Problem missingConfig() { return Problem{Kind::missingConfig, {}, 0, 0}; }

    // For a snapshot Murvel downloaded: what is wrong, and that it is downloaded again.
    std::string message() const;
    // For a folder the user filled by hand: what is wrong, where, and what to do about it.
    // `downloadable`: the hub may replace the copy once it can be reached.
    std::string messageForInstalledCopy(const std::filesystem::path& folder, bool downloadable) const;
    friend bool operator==(const Problem&, const Problem&) = default;
};

// Nothing means the snapshot may be loaded.
std::optional<Problem> check(const std::filesystem::path& snapshot);

// The least length one safetensors file must have by its header; nothing
// when the header cannot be read, describes no data, or its offsets do not
// fit 64-bit arithmetic.
std::optional<std::int64_t> expectedSize(const std::filesystem::path& file);

// Header lengths outside 1…maxHeaderLength mark a damaged file.
inline constexpr std::uint64_t maxHeaderLength = 99999999;

}  // namespace murvel::ModelIntegrity

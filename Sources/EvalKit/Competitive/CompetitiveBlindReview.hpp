#pragma once

// A human's blind preferences between the two products' suggestions, each
// judgement tied to both suggestions by their SHA-256 so that a changed
// suggestion turns the judgement stale instead of counting it.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel {

enum class BlindPreference { murvel, brindlet, tie };
inline constexpr std::array<BlindPreference, 3> allBlindPreferences{BlindPreference::murvel, BlindPreference::brindlet,
                                                                    BlindPreference::tie};
std::string_view rawValue(BlindPreference preference);

struct CompetitiveBlindReview {
    struct Entry {
        std::string id;
        std::string murvelSuggestionSha256;
        std::string brindletSuggestionSha256;
        BlindPreference preference = BlindPreference::tie;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    std::string corpusSha256;
    std::vector<Entry> entries;

    // Read and decode failures are EvalFileError; nothing is checked against
    // the corpus or the runs here.
    static CompetitiveBlindReview load(const std::string& path);

    friend bool operator==(const CompetitiveBlindReview&, const CompetitiveBlindReview&) = default;
};

}  // namespace murvel

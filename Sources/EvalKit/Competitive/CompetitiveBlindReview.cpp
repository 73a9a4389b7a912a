/*
 * Reads a file of blind preferences between the two products' suggestions into entries, in file
 * order. Each entry ties a case id and the hashes of both suggestions to one verdict, and the
 * corpus hash is kept beside them.
 */
#include "EvalKit/Competitive/CompetitiveBlindReview.hpp"

#include "EvalKit/Competitive/CompetitiveJson.hpp"

namespace murvel {

std::string_view rawValue(BlindPreference preference) {
    switch (preference) {
        case BlindPreference::murvel:
            return "murvel";
        case BlindPreference::brindlet:
            return "brindlet";
        case BlindPreference::tie:
            return "tie";
    }
    return "tie";
}

CompetitiveBlindReview CompetitiveBlindReview::load(const std::string& path) {
    const std::string label = "Blind review " + path;
    const nlohmann::json document = competitivejson::parseFile(path, "Blind review");
    const competitivejson::Object o{JsonReader(document, label)};
    CompetitiveBlindReview review;
    review.corpusSha256 = o.string("corpusSha256");
    for (const JsonReader& item : o.required("entries").asArray()) {
        const competitivejson::Object e(item);
        Entry entry;
        entry.id = e.string("id");
        entry.murvelSuggestionSha256 = e.string("murvelSuggestionSha256");
        entry.brindletSuggestionSha256 = e.string("brindletSuggestionSha256");
        const JsonReader preference = e.required("preference");
        const std::string name = preference.asString();
        // The preference field alone cannot show whether a name matched, so the flag records it.
        bool known = false;
        for (BlindPreference candidate : allBlindPreferences) {
            // Comparing through rawValue keeps the accepted spellings in one place; the match is
            // exact, so "Tie" is refused.
            if (rawValue(candidate) == name) {
                entry.preference = candidate;
                known = true;
            }
        }
        if (!known) preference.fail("must be \"murvel\", \"brindlet\" or \"tie\"");
        review.entries.push_back(std::move(entry));
    }
    return review;
}

}  // namespace murvel

/*
 * Keeps one shared marker set per chat template and turns a set into the stop strings of a
 * generation; a family that is neither of the two gemma ones gets the ChatML set.
 */
#include "MurvelCore/StopMarkers.hpp"

namespace murvel {

const StopMarkers& StopMarkers::chatML() {
    static const StopMarkers markers{{"<|im_end|>", "<|im_start|>", "<|endoftext|>"}};
    return markers;
}

const StopMarkers& StopMarkers::gemma() {
    static const StopMarkers markers{{"<end_of_turn>", "<eos>", "<start_of_turn>"}};
    return markers;
}

const StopMarkers& StopMarkers::defaultFor(ModelFamily family) {
    return family == ModelFamily::gemma3 || family == ModelFamily::gemma4 ? gemma() : chatML();
}

std::vector<std::string> StopMarkers::boundaryStopStrings() const {
    std::vector<std::string> strings;
    strings.reserve(endMarkers.size() + 2);
    for (const std::string& marker : endMarkers) {
        // Bare line breaks are dropped here because both are appended below, so neither is listed
        // twice.
        if (marker.empty() || marker == "\n" || marker == "\r") continue;
        strings.push_back(marker);
    }
    strings.emplace_back("\n");
    strings.emplace_back("\r");
    return strings;
}

}  // namespace murvel

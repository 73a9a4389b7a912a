#pragma once

// The end-of-turn markers of one model family.

#include "MurvelCore/ModelFamily.hpp"

#include <string>
#include <vector>

namespace murvel {

struct StopMarkers {
    std::vector<std::string> endMarkers;

    static const StopMarkers& chatML();
    static const StopMarkers& gemma();
    static const StopMarkers& defaultFor(ModelFamily family);

    // The stop strings of an autocomplete generation: the markers (without
    // empty texts and bare line breaks), then "\n" and "\r", so that a
    // continuation ends at an end of turn or at the first line break.
    std::vector<std::string> boundaryStopStrings() const;

    friend bool operator==(const StopMarkers&, const StopMarkers&) = default;
};

}  // namespace murvel

#pragma once

// Inserts accepted text into the focused field of the frontmost application
// by the policy's insertion strategy. Main thread only.

#include "MurvelCore/AppPolicy.hpp"

#include <string_view>

namespace murvel {

class TextInserting {
public:
    virtual ~TextInserting() = default;
    // Whether the insertion was performed.
    virtual bool insert(std::string_view text, const AppPolicy& policy) = 0;
};

}  // namespace murvel

#pragma once

#include "MurvelCore/GenerationContract.hpp"

#include <cstddef>
#include <string>

// Identifies a generation request by the SHA-256 of a canonical text, the key
// under which a recording answers the same request later. Any change in a
// prompt's text changes it.
namespace murvel::RequestFingerprint {

// The kind word, then each text field preceded by U+001F, unescaped; the
// section allocations of an assembled prompt are not part of it.
std::string canonicalForm(const GenerationRequest& request);
// Lower-case hex SHA-256 of the canonical form.
std::string fingerprint(const GenerationRequest& request);
// User-perceived characters of the prompt material (an assembled prompt's
// continued text is inside its rendered text and is not counted twice).
std::size_t promptChars(const GenerationRequest& request);

}  // namespace murvel::RequestFingerprint

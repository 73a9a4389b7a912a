#pragma once

#include <string>
#include <string_view>

namespace murvel::Sha256 {

// The SHA-256 digest of the text's bytes as 64 lower-case hexadecimal digits.
std::string hexDigest(std::string_view text);

}  // namespace murvel::Sha256

#pragma once

#include <string>
#include <string_view>

namespace murvel {

// Lower-case hex SHA-256 of the bytes; the identity of a corpus file and the
// request fingerprint are both written this way.
std::string sha256Hex(std::string_view bytes);

}  // namespace murvel

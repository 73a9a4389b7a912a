#pragma once

#include <string>
#include <string_view>

namespace murvel {

// The whole file; an unreadable file is an EvalFileError naming it.
std::string readWholeFile(const std::string& path, std::string_view what);

// Replaces the file's contents through a temporary file in the same folder and
// a rename, so a failed write never leaves a half-written file behind.
void writeWholeFileAtomically(const std::string& path, std::string_view bytes, std::string_view what);

}  // namespace murvel

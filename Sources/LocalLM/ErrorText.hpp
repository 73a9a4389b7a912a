#pragma once

// Pieces of the engine's messages about the model files: they name the file, the field and the
// place, never the file's text. (The engine depends on no other module, so it keeps its own.)

#include <exception>
#include <string>
#include <string_view>

namespace murvel::ErrorText {

// A name read from a file (a type, a tensor's name) as a message may show it: quoted when it looks
// like a format's own vocabulary (at most 64 letters, digits, "_", ".", "-" or "/"), else `otherwise`.
std::string shown(std::string_view name, std::string_view otherwise = "(a name not shown)");

// "line 3, column 14 (byte 40)" where a JSON parse of the text failed (the parser's error); its own message
// quotes the text it last read, so only its byte count is used.
std::string jsonPosition(std::string_view text, const std::exception& error);

}  // namespace murvel::ErrorText

#pragma once

// Recognises the text in an image: the on-screen text of the live pipeline
// and the stored screenshots of the competitive benchmark use the same
// recogniser. No X11 or OCR header is needed to use it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace murvel::ScreenText {

// 8-bit RGBA pixels, rows top to bottom, no padding.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

class TextRecognizing {
public:
    virtual ~TextRecognizing() = default;
    // The recognised text, trimmed and cut to 1000 characters; nothing when
    // there is none or the image is unusable. Callable from any thread.
    virtual std::optional<std::string> recognize(const Image& image) const = 0;
    // The first image of a stored file (PNG, JPEG, …); nothing when it cannot be read.
    virtual std::optional<std::string> recognizeFile(const std::filesystem::path& path) const = 0;
};

// Trims white space and line breaks and keeps the first `limit` characters
// (grapheme clusters, as a person counts them); nothing when empty.
std::optional<std::string> tidyRecognizedText(const std::string& raw, std::size_t limit = 1000);

}  // namespace murvel::ScreenText

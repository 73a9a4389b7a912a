/*
 * Declares a recogniser without data members: nothing carries over from one call to the next, and
 * both methods are const.
 */
#pragma once

// Tesseract (English) behind TextRecognizing.

#include "ScreenText/TextRecognizing.hpp"

namespace murvel::ScreenText {

class TesseractRecognizer final : public TextRecognizing {
public:
    std::optional<std::string> recognize(const Image& image) const override;
    std::optional<std::string> recognizeFile(const std::filesystem::path& path) const override;
};

}  // namespace murvel::ScreenText

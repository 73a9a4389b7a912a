/*
 * Runs an image through a Tesseract engine created for that call and tidies the text that comes
 * out. Both entry points check the pixel count, start the engine, hand it the image and read the
 * result through run(). No engine is kept, so calls share no state through this class.
 */
#include "ScreenText/TesseractRecognizer.hpp"

#include "MurvelBase/Unicode.hpp"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <memory>

namespace murvel::ScreenText {

namespace {

// Larger images are refused rather than allocated for.
constexpr long maxPixels = 40L * 1000 * 1000;

// GetUTF8Text() hands over an array the caller must free with delete[], hence the char[] holder.
std::optional<std::string> run(tesseract::TessBaseAPI& api) {
    std::unique_ptr<char[]> text(api.GetUTF8Text());
    if (!text) return std::nullopt;
    return tidyRecognizedText(text.get());
}

// Init() returns 0 on success; the null path leaves the data location to Tesseract.
bool start(tesseract::TessBaseAPI& api) {
    return api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) == 0;
}

}  // namespace

std::optional<std::string> tidyRecognizedText(const std::string& raw, std::size_t limit) {
    const char* space = " \t\r\n\v\f";
    auto first = raw.find_first_not_of(space);
    if (first == std::string::npos) return std::nullopt;
    // Cannot miss, since a non-space character was found above. For "  Hi \n", first is 2 and last
    // is 3, so two bytes are kept.
    auto last = raw.find_last_not_of(space);
    std::string text = raw.substr(first, last - first + 1);
    // Counted as a person reads them: an accented letter or an emoji with its
    // modifiers is one character, however many scalars it takes.
    text.resize(Unicode::offsetAfterCharacters(text, limit));
    return text;
}

std::optional<std::string> TesseractRecognizer::recognize(const Image& image) const {
    // SetImage() gets a bare pointer and trusts the dimensions, so the buffer must match them
    // exactly: 1400 × 900 needs 5,040,000 bytes.
    if (image.width <= 0 || image.height <= 0 || long(image.width) * image.height > maxPixels ||
        image.rgba.size() != std::size_t(image.width) * std::size_t(image.height) * 4) {
        return std::nullopt;
    }
    tesseract::TessBaseAPI api;
    if (!start(api)) return std::nullopt;
    api.SetImage(image.rgba.data(), image.width, image.height, 4, image.width * 4);
    auto text = run(api);
    api.End();
    return text;
}

std::optional<std::string> TesseractRecognizer::recognizeFile(const std::filesystem::path& path) const {
    Pix* pix = pixRead(path.c_str());
    if (!pix) return std::nullopt;
    if (long(pixGetWidth(pix)) * pixGetHeight(pix) > maxPixels) {
        pixDestroy(&pix);
        return std::nullopt;
    }
    tesseract::TessBaseAPI api;
    std::optional<std::string> text;
    if (start(api)) {
        api.SetImage(pix);
        text = run(api);
        api.End();
    }
    // pixRead() gives the caller ownership, so both exits after a successful read destroy the Pix.
    pixDestroy(&pix);
    return text;
}

}  // namespace murvel::ScreenText

#include "MurvelApp/Bench/BenchFormat.hpp"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace murvel::BenchFormat {

namespace {

// Byte offsets of the character boundaries of a UTF-8 text, first 0 and last
// the text's size; a text ICU cannot segment falls back to code points.
std::vector<size_t> characterBoundaries(const std::string& text, size_t limit) {
  std::vector<size_t> bounds{0};
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status) && it) {
    it->setText(unicode);
    int32_t previous = 0;
    size_t bytes = 0;
    for (int32_t b = it->next(); b != icu::BreakIterator::DONE && bounds.size() <= limit; b = it->next()) {
      std::string piece;
      unicode.tempSubString(previous, b - previous).toUTF8String(piece);
      bytes += piece.size();
      bounds.push_back(std::min(bytes, text.size()));
      previous = b;
    }
    return bounds;
  }
  for (size_t i = 1; i <= text.size() && bounds.size() <= limit; ++i) {
    if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) bounds.push_back(i);
  }
  return bounds;
}

std::string printf1(const char* format, double value) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

std::string prefixCharacters(const std::string& text, size_t count) {
  const auto bounds = characterBoundaries(text, count);
  return text.substr(0, bounds[std::min(count, bounds.size() - 1)]);
}

size_t characterCount(const std::string& text) {
  return characterBoundaries(text, text.size()).size() - 1;
}

std::string formatMB(uint64_t bytes) {
  return printf1("%.0f MB", static_cast<double>(bytes) / 1048576.0);
}

std::string formatMB(std::optional<uint64_t> bytes) {
  return bytes ? formatMB(*bytes) : "unavailable";
}

std::string shorten(const std::string& text) {
  return "\u201C" + prefixCharacters(text, 20) + "\u2026\u201D";
}

std::string reportLine(const std::string& label, const BenchGeneration& output) {
  std::string shown;
  const std::string& text = output.text;
  for (size_t i = 0; i < text.size(); ++i) {
    // A stray carriage return would send the terminal back to the line's start.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n' || text[i] == '\r') {
      shown += "\u23CE";
    } else {
      shown += text[i];
    }
  }
  shown = prefixCharacters(shown, 48);
  std::string padded = label;
  for (size_t n = characterCount(label); n < 28; ++n) padded += ' ';
  char numbers[160];
  std::snprintf(numbers, sizeof numbers, "  first-token %5.0f ms   %3d tok  %5.1f tok/s   ",
                output.promptTime * 1000, output.tokenCount, output.tokensPerSecond());
  return "  " + padded + numbers + "\u2192 \u201C" + shown + "\u201D";
}

std::string downloadProgress(double fraction) {
  std::string percent = "?";
  if (std::isfinite(fraction)) {
    const double clamped = std::fmin(std::fmax(fraction, 0.0), 1.0);
    percent = std::to_string(static_cast<int>(std::round(clamped * 100)));
  }
  return "\r  downloading " + percent + "%   ";
}

}  // namespace murvel::BenchFormat

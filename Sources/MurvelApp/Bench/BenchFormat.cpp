/*
 * Turns benchmark figures into the short texts shown on the terminal. The functions keep no state,
 * and the byte and text helpers also serve the report and the bench log.
 */
#include "MurvelApp/Bench/BenchFormat.hpp"

#include <cmath>
#include <cstdio>
#include <memory>

#include "MurvelBase/Unicode.hpp"
#include "MurvelCore/TextFormat.hpp"

namespace murvel::BenchFormat {

namespace {

std::string printf1(const char* format, double value) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

}  // namespace

std::string formatMB(uint64_t bytes) {
    // One MB is 1048576 bytes here, so 1572864 bytes (1.5 MB) are rounded to a whole number.
    return printf1("%.0f MB", static_cast<double>(bytes) / 1048576.0);
}

std::string formatMB(std::optional<uint64_t> bytes) {
    return bytes ? formatMB(*bytes) : "unavailable";
}

std::string shorten(const std::string& text) {
    return "\u201C" + std::string(Unicode::prefix(text, 20)) + "\u2026\u201D";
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
    // The cut comes after the replacement, so each line-break mark counts towards the 48
    // characters; "a\r\nb" has become three characters by now.
    shown = std::string(Unicode::prefix(shown, 48));
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "  first-token %5.0f ms   %3d tok  %5.1f tok/s   ", output.promptTime * 1000,
                  output.tokenCount, output.tokensPerSecond());
    return "  " + TextFormat::padded(label, 28) + numbers + "\u2192 \u201C" + shown + "\u201D";
}

std::string downloadProgress(double fraction) {
    std::string percent = "?";
    if (std::isfinite(fraction)) {
        // Clamping keeps the cast to int in range: 0.256 gives 26, 1.7 gives 100 and -0.5 gives 0.
        const double clamped = std::fmin(std::fmax(fraction, 0.0), 1.0);
        percent = std::to_string(static_cast<int>(std::round(clamped * 100)));
    }
    return "\r  downloading " + percent + "%   ";
}

}  // namespace murvel::BenchFormat

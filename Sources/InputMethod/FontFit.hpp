#pragma once

// Names a field's font from where its glyphs are, for toolkits whose
// accessible text gives no font (KTextEditor's gives no text attributes at
// any offset): each family the desktop might draw the field in is measured
// at the size that best matches the run of characters before the caret, and
// the family whose advances follow the glyphs' edges closest wins. A
// monospace run and a proportional one differ by pixels within a few letters.

#include "MurvelCore/Geometry.hpp"
#include "MurvelCore/TextStyle.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel::InputMethod {

// Text measured as this desktop draws it (the overlay's own font metrics).
struct FontMeasure {
    // The families to try when the field names none: the desktop's default
    // and fixed-pitch fonts, as installed fonts resolve them.
    std::function<std::vector<std::string>()> families;
    // Advance width in pixels of `text` in `family` at `points`; nothing when unknown.
    std::function<std::optional<double>(const std::string& family, double points, std::string_view text)> advance;
};

// Characters of one visual line, in order, each with its screen extents.
struct GlyphRun {
    std::vector<std::string> characters;  // one Unicode scalar each, UTF-8
    std::vector<Rect> extents;
};

// The run's characters that can be trusted: the longest tail on the line of
// the last one, after the last tab, whose extents are finite, move right and
// do not overlap. Nothing usable gives an empty run.
GlyphRun usableTail(const GlyphRun& run);

struct FittedFont {
    std::string family;
    double points = 0;
    double error = 0;  // root mean square, in pixels, of the edges' misfit
};

// At least this many characters make a fit; fewer cannot tell two fonts apart.
inline constexpr std::size_t fontFitMinimumCharacters = 8;

// The best family of `families` and its size for the run, or nothing when
// the run is too short or no family follows its edges within a pixel or so.
std::optional<FittedFont> fitFont(const GlyphRun& run, const std::vector<std::string>& families,
                                  const FontMeasure& measure);

// `style` with what a fit knows filled in where the field gave nothing.
TextStyle withFittedFont(TextStyle style, const FittedFont& fit);

}  // namespace murvel::InputMethod

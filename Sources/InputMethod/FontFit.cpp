/*
 * Finds the font family and size whose advances best reproduce the right edges of the glyphs on
 * screen. fitFont first cuts the run down with usableTail, then estimates a size for each family
 * from one measure at a large reference size and refines it on a small grid around that estimate.
 * The smallest misfit over all families wins, provided it stays under a fixed limit;
 * withFittedFont then fills only the gaps of a style.
 */
#include "InputMethod/FontFit.hpp"

#include <cmath>
#include <limits>

namespace murvel::InputMethod {

namespace {

bool finite(const Rect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

// Sizes are tried at this reference first: advances grow with the size, so
// one measure there gives the size's estimate.
constexpr double referencePoints = 100;
// Then around the estimate, where hinting may round the advances as drawn.
constexpr double sizeStep = 0.25;
// An estimate of 10.1 rounds to a centre of 10, so the sizes tried are 9.5, 9.75, 10, 10.25 and
// 10.5.
constexpr int stepsEachSide = 2;
// A family that misses the glyphs' edges by more than this is not the field's.
constexpr double largestError = 1.25;

}  // namespace

GlyphRun usableTail(const GlyphRun& run) {
    GlyphRun tail;
    const std::size_t n = std::min(run.characters.size(), run.extents.size());
    if (n == 0) return tail;
    const Rect& last = run.extents[n - 1];
    if (!finite(last) || last.width < 0) return tail;
    // A last glyph 20 pixels high lets the others sit up to 10 pixels off its y; the floor of 2
    // serves very flat extents.
    const double tolerance = std::max(2.0, last.height / 2);
    std::size_t first = n;
    for (std::size_t i = n; i-- > 0;) {
        const Rect& r = run.extents[i];
        const std::string& c = run.characters[i];
        if (c == "\t" || c == "\n" || c == "\r") break;
        if (!finite(r) || r.width < 0 || std::abs(r.y - last.y) > tolerance) break;
        // One pixel of overlap is allowed. Since first moves only after every check has passed, a
        // break leaves the tail starting at the character after the offending one.
        if (i + 1 < n && r.maxX() > run.extents[i + 1].x + 1) break;
        first = i;
    }
    tail.characters.assign(run.characters.begin() + static_cast<std::ptrdiff_t>(first), run.characters.begin() + n);
    tail.extents.assign(run.extents.begin() + static_cast<std::ptrdiff_t>(first), run.extents.begin() + n);
    return tail;
}

std::optional<FittedFont> fitFont(const GlyphRun& run, const std::vector<std::string>& families,
                                  const FontMeasure& measure) {
    const GlyphRun tail = usableTail(run);
    const std::size_t n = tail.characters.size();
    if (n < fontFitMinimumCharacters || !measure.advance) return std::nullopt;
    const double left = tail.extents[0].x;
    std::vector<double> edges(n);
    std::vector<std::string> prefixes(n);
    std::string prefix;
    // The edge of each glyph, counted from the left of the first, is paired with the whole text up
    // to and including it, so measures and edges both accumulate from the same origin.
    for (std::size_t i = 0; i < n; ++i) {
        edges[i] = tail.extents[i].maxX() - left;
        prefix += tail.characters[i];
        prefixes[i] = prefix;
    }
    if (edges[n - 1] <= 0) return std::nullopt;

    // Root mean square misfit of the edges at one size; nothing when a measure fails.
    auto misfit = [&](const std::string& family, double points) -> std::optional<double> {
        double sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            auto a = measure.advance(family, points, prefixes[i]);
            if (!a || !std::isfinite(*a)) return std::nullopt;
            sum += (*a - edges[i]) * (*a - edges[i]);
        }
        return std::sqrt(sum / double(n));
    };

    std::optional<FittedFont> best;
    for (const std::string& family : families) {
        // Least squares of edges ≈ size × advance per point.
        double num = 0, den = 0;
        bool measured = true;
        for (std::size_t i = 0; i < n && measured; ++i) {
            auto a = measure.advance(family, referencePoints, prefixes[i]);
            if (!a || !std::isfinite(*a) || *a < 0) {
                measured = false;
                break;
            }
            const double perPoint = *a / referencePoints;
            num += edges[i] * perPoint;
            den += perPoint * perPoint;
        }
        if (!measured || den <= 0) continue;
        // Edges of 6 and 12 pixels against 60 and 120 at 100 points give 0.6 and 1.2 per point, so
        // 18 / 1.8 estimates 10 points.
        const double estimate = num / den;
        // Written as a negation so that a NaN estimate is skipped too.
        if (!(estimate > 1 && estimate < 400)) continue;
        const double centre = std::round(estimate / sizeStep) * sizeStep;
        for (int k = -stepsEachSide; k <= stepsEachSide; ++k) {
            const double points = centre + k * sizeStep;
            if (points <= 0) continue;
            auto error = misfit(family, points);
            if (!error) continue;
            // The strict comparison keeps the earlier candidate on a tie, so the order of families
            // matters.
            if (!best || *error < best->error) best = FittedFont{family, points, *error};
        }
    }
    if (!best || best->error > largestError) return std::nullopt;
    return best;
}

// Name and size are filled independently: a style with a name but no size keeps its name and takes
// the fitted size.
TextStyle withFittedFont(TextStyle style, const FittedFont& fit) {
    if (!style.fontName) style.fontName = fit.family;
    if (!style.fontSize) style.fontSize = fit.points;
    return style;
}

}  // namespace murvel::InputMethod

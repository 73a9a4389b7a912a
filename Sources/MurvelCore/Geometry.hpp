/*
 * Three small value types hold positions, extents and rectangles, each starting at zero and
 * compared field by field.
 */
#pragma once

// Plain screen geometry in double-precision points.

namespace murvel {

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// Edges and centre are computed on each call from the origin and size: with x 10 and width 4, maxX
// is 14 and midX is 12.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }

    friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace murvel

#include "InputMethod/FieldRules.hpp"

#include "MurvelBase/Unicode.hpp"

#include <algorithm>
#include <cmath>

namespace murvel::InputMethod {

namespace {

constexpr std::string_view gtk3Prefix = "gtk3-im:";
constexpr std::string_view gtk4Prefix = "gtk4-im:";

// Larger carets or fields than this are no caret, whatever the toolkit says.
constexpr double maxCaretHeight = 1000;
constexpr double maxCaretWidth = 400;
constexpr double screenMargin = 200;

bool finite(const Rect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

}  // namespace

namespace {

constexpr ClientProfile profiles[] = {
    // Applications, found by their program or their tree's toolkit.
    {.kind = ClientKind::gecko,
     .programs = "firefox thunderbird librewolf icecat seamonkey",
     .toolkits = "gecko",
     .preeditJoinsText = true,
     .textFromTree = true,
     .treeReadsLoseFastKeys = true,
     .reportsCaretEachKey = true},
    {.kind = ClientKind::chromium,
     .programs = "chromium chrome google-chrome brave vivaldi microsoft-edge opera",
     .toolkits = "chromium chrome",
     .preeditJoinsText = true,
     .textFromTree = true},
    {.kind = ClientKind::office,
     .programs = "soffice libreoffice",
     .toolkits = "vcl",
     .preeditJoinsText = true,
     .shellCaretIsCurrent = true},
    // Clients, found by their IBus name.
    {.kind = ClientKind::none, .clientName = "fake", .exactName = true},
    {.kind = ClientKind::gtk3,
     .clientName = gtk3Prefix,
     .composesItself = false,
     .cursor = CursorReport::screenCaret,
     .ghost = GhostSurface::preedit,
     .contextPerField = true},
    {.kind = ClientKind::gtk4,
     .clientName = gtk4Prefix,
     .cursor = CursorReport::fieldRelative,
     .ghost = GhostSurface::preedit,
     .keys = KeyPath::engineCommits,
     .watchesTakenTab = true,
     .treeWindowRelative = true,
     .secretShownByTextAlone = true,
     .contextPerField = true},
    {.kind = ClientKind::qt,
     .clientName = "QIBusInputContext",
     .composesItself = false,
     .cursor = CursorReport::screenBox,
     .ghost = GhostSurface::overlay,
     .keys = KeyPath::commitsInOrder,
     .unseenTypingIsSecret = true,
     .nameIsShared = true},
    // GNOME Shell hands its client a preedit's text and caret alone: no
    // colour, no style, no range, so the client draws it as typed text (GTK 4
    // underlines it only with its cairo renderer), and a ghost nobody can tell
    // from their own text is worse than none. Its ghost is our window, where
    // Xwayland can put one at the caret the shell reports in screen
    // coordinates; else there is none.
    {.kind = ClientKind::shell,
     .clientName = "gnome-shell",
     .exactName = true,
     .cursor = CursorReport::screenCaret,
     .ghost = GhostSurface::overlay,
     .keys = KeyPath::batchedCommits,
     .sendsTextUnasked = true,
     .relaysApplications = true,
     .secretShownByTextAlone = true,
     .screenCaretOnWayland = true},
    // Whatever else speaks IBus: last, it takes every name.
    {.kind = ClientKind::other,
     .clientName = "",
     .composesItself = false,
     .cursor = CursorReport::screenCaret,
     .ghost = GhostSurface::overlay},
};

}  // namespace

const ClientProfile& clientProfile(ClientKind kind) {
    for (const ClientProfile& p : profiles)
        if (p.kind == kind) return p;
    return clientProfile(ClientKind::none);  // every kind has its row
}

namespace {

bool isApplicationRow(const ClientProfile& p) {
    return !p.programs.empty() || !p.toolkits.empty();
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Whether a word of the space-separated `list` is `name` (or begins it, when `prefix`).
bool listed(std::string_view list, std::string_view name, bool prefix) {
    while (!list.empty()) {
        const auto space = list.find(' ');
        const std::string_view word = list.substr(0, space);
        if (!word.empty() && (prefix ? name.starts_with(word) : name == word)) return true;
        list = space == std::string_view::npos ? std::string_view{} : list.substr(space + 1);
    }
    return false;
}

}  // namespace

ClientKind clientKind(std::string_view name) {
    if (name.empty()) return ClientKind::none;
    for (const ClientProfile& p : profiles) {
        if (isApplicationRow(p)) continue;
        if (p.exactName ? name == p.clientName : name.starts_with(p.clientName)) return p.kind;
    }
    return ClientKind::other;
}

const ClientProfile* applicationProfile(std::string_view program) {
    const std::string name = lowered(program);
    if (name.empty()) return nullptr;
    for (const ClientProfile& p : profiles) {
        if (listed(p.programs, name, true)) return &p;
    }
    return nullptr;
}

const ClientProfile* applicationProfileFromTree(const std::optional<std::string>& toolkit,
                                                const std::optional<std::string>& appName) {
    if (toolkit) {
        const std::string name = lowered(*toolkit);
        for (const ClientProfile& p : profiles) {
            if (listed(p.toolkits, name, false)) return &p;
        }
    }
    return appName ? applicationProfile(*appName) : nullptr;
}

std::string clientProgramName(std::string_view name) {
    for (std::string_view prefix : {gtk3Prefix, gtk4Prefix}) {
        if (name.starts_with(prefix)) return std::string(name.substr(prefix.size()));
    }
    return {};
}

bool isSecurePurpose(std::uint32_t purpose) {
    return purpose == purposePassword || purpose == purposePin;
}

bool isMaskedText(std::string_view text) {
    if (text.empty()) return false;
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = Unicode::decodeScalar(text, i);
        if (c != U'\u25CF' && c != U'\u2022' && c != U'\u2217' && c != U'*') return false;
    }
    return true;
}

bool isSecureRoleName(std::string_view roleName) {
    return roleName == passwordRoleName;
}

std::optional<Rect> saneCaretRect(const Rect& r, const Rect& screen) {
    if (!finite(r) || !finite(screen)) return std::nullopt;
    if (r.height <= 0 || r.height > maxCaretHeight || r.width < 0 || r.width > maxCaretWidth) return std::nullopt;
    if (r.x < screen.minX() - screenMargin || r.x > screen.maxX() + screenMargin) return std::nullopt;
    if (r.y < screen.minY() - screenMargin || r.y > screen.maxY() + screenMargin) return std::nullopt;
    return r;
}

std::optional<Rect> caretFromCursorLocation(ClientKind kind, const Rect& location, const Rect& screen) {
    Rect caret = location;
    switch (clientProfile(kind).cursor) {
        case CursorReport::screenCaret:
            break;
        case CursorReport::screenBox:
            caret.x = location.x + location.width / 2;
            break;
        case CursorReport::fieldRelative:
        case CursorReport::unusable:
            return std::nullopt;
    }
    caret.width = 1;
    // An all-zero location is what a context sends before it knows its caret.
    if (location.x == 0 && location.y == 0 && location.width == 0 && location.height == 0) return std::nullopt;
    return saneCaretRect(caret, screen);
}

std::optional<CaretChoice> chooseCaret(const CaretCandidates& c, const Rect& screen) {
    if (c.glyphBeforeExtents) {
        Rect g = *c.glyphBeforeExtents;
        if (auto r = saneCaretRect({g.maxX(), g.minY(), 1, g.height}, screen))
            return CaretChoice{*r, CaretSource::glyphBefore};
    }
    if (c.glyphAfterExtents) {
        Rect g = *c.glyphAfterExtents;
        if (auto r = saneCaretRect({g.minX(), g.minY(), 1, g.height}, screen))
            return CaretChoice{*r, CaretSource::glyphAfter};
    }
    if (c.cursorLocation) {
        if (auto r = saneCaretRect(*c.cursorLocation, screen)) return CaretChoice{*r, CaretSource::ibusCursor};
    }
    if (c.fieldFrame && finite(*c.fieldFrame) && c.fieldFrame->width > 0 && c.fieldFrame->height > 0) {
        if (auto r = saneCaretRect({c.fieldFrame->minX() + 4, c.fieldFrame->minY() + 3, 1, 16}, screen)) {
            return CaretChoice{*r, CaretSource::frame};
        }
    }
    return std::nullopt;
}

std::optional<Rect> accessoryBesideLine(const CaretLine& line, double size, double gap) {
    const Rect& caret = line.caret;
    if (!finite(caret)) return std::nullopt;
    const double centredY = caret.midY() - size / 2;
    const double lineEnd = caret.x + std::max(line.after, 0.0);
    std::optional<Rect> field = line.field;
    if (field && (!finite(*field) || field->width <= 0 || field->height <= 0)) field.reset();
    // A caret beside its field is no line of it: go by the line alone.
    if (field && (caret.midX() < field->minX() - 1 || caret.midX() > field->maxX() + 1)) field.reset();
    if (!field) return Rect{lineEnd + gap, centredY, size, size};
    // A line is far shorter than the field it sits in once the field holds several.
    constexpr double tallestLine = 60;
    if (caret.height > tallestLine && caret.height > field->height / 2) return std::nullopt;

    const Rect& f = *field;
    const double lineStart = std::max(caret.x - std::max(line.before, 0.0), f.minX());
    // The width before the caret is measured in the font the tree names, which
    // may draw a little narrower than the field does (GTK 4 names its size in
    // pixels): the margin must hold the button even if the line starts earlier.
    const double measured = std::max(line.before, 0.0);
    const double marginEnd = std::max(caret.x - (measured + measured / 10), f.minX());
    if (const double x = marginEnd - gap - size; x >= f.minX()) return Rect{x, centredY, size, size};
    if (const double x = lineEnd + gap; x + size <= f.maxX()) return Rect{x, centredY, size, size};

    const double x = std::clamp(caret.x - size / 2, f.minX(), std::max(f.minX(), f.maxX() - size));
    // A line of text reaches as far as its width from where lines start.
    auto clear = [&](const std::optional<double>& width) { return !width || lineStart + *width < x - 2; };
    const bool singleLine = f.height < 2 * caret.height;
    const double belowY = singleLine ? f.maxY() + 2 : caret.maxY() + 2;
    const double aboveY = singleLine ? f.minY() - 2 - size : caret.minY() - 2 - size;
    const bool belowFits = singleLine || belowY + size <= f.maxY();
    const bool aboveFits = singleLine || aboveY >= f.minY();
    if (belowFits && clear(line.below)) return Rect{x, belowY, size, size};
    if (aboveFits && clear(line.above)) return Rect{x, aboveY, size, size};
    if (belowFits) return Rect{x, belowY, size, size};
    if (aboveFits) return Rect{x, aboveY, size, size};
    return Rect{std::max(f.minX(), f.maxX() - size), centredY, size, size};
}

GhostSurface chooseGhostSurface(ClientKind kind, bool overlayAvailable) {
    const GhostSurface surface = clientProfile(kind).ghost;
    return surface == GhostSurface::overlay && !overlayAvailable ? GhostSurface::none : surface;
}

std::optional<double> caretShiftSinceReport(const FieldText& reported, const FieldText& now,
                                            const std::function<std::optional<double>(std::string_view)>& advance) {
    if (reported.hasSelection() || now.hasSelection()) return std::nullopt;
    const std::string before = reported.beforeCaret(), after = now.beforeCaret();
    const bool typed = after.size() >= before.size();
    const std::string& longer = typed ? after : before;
    const std::string& shorter = typed ? before : after;
    if (!longer.starts_with(shorter)) return std::nullopt;
    const std::string_view change = std::string_view(longer).substr(shorter.size());
    if (change.empty()) return 0.0;
    if (change.find_first_of("\n\r\t") != std::string_view::npos || !advance) return std::nullopt;
    const std::optional<double> width = advance(change);
    if (!width || !std::isfinite(*width) || *width < 0) return std::nullopt;
    return typed ? *width : -*width;
}

bool overlayServes(ClientKind kind, OverlayReach reach) {
    return reach == OverlayReach::x11 || clientProfile(kind).screenCaretOnWayland;
}

}  // namespace murvel::InputMethod

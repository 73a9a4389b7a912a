#pragma once

// Rules about the field the input method is attached to: which client it is,
// whether it is secret, which caret rectangle can be trusted and how a ghost
// may be drawn there. Pure functions over what IBus and AT-SPI report.

#include "InputMethod/FieldText.hpp"
#include "MurvelCore/Geometry.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace murvel::InputMethod {

enum class ClientKind {
    none,  // IBus's "fake" context: focus is on no text field
    gtk3,
    gtk4,
    qt,
    // GNOME Shell's own input method ("gnome-shell"): on Wayland it relays every
    // text-input client (GTK 4 by default) to IBus. It sends surrounding text
    // and a caret in screen coordinates itself and shows the preedit in the
    // client, dropping it on focus changes in CLEAR mode.
    shell,
    other,  // XIM, GTK 2 and whatever else speaks IBus
    // Applications whose preedit becomes part of what they edit. A browser puts
    // it into the page (the field's value holds it, and input and composition
    // events carry it to the page's scripts; Gecko commits it on a click), and
    // an office suite lays it out as the document's own text (its colour,
    // counted in the word count). Their rows name the program, not the IBus
    // client: the field keeps its toolkit's row, and the program's row says
    // what the application adds.
    gecko,     // Firefox, Thunderbird
    chromium,  // Chromium, Chrome and the browsers built on it
    office,    // LibreOffice
};

enum class GhostSurface {
    preedit,  // grey preedit text in the field itself
    overlay,  // our own window at the caret
    none,     // no way to show a ghost safely
};

// What a client's IBus cursor location is worth.
enum class CursorReport {
    screenCaret,    // the caret in screen coordinates (GTK 3 sends it with w=0)
    screenBox,      // a box in screen coordinates centred on the caret (Qt's is 10 px wide)
    fieldRelative,  // the caret's x inside the widget, made-up size (GTK 4, ibus 1.5.27): placed only with the field's frame
    unusable,
};

// How a client's typed keys reach its text.
enum class KeyPath {
    // Keys the pipeline does not take are passed, and land in order.
    passed,
    // The engine commits typed characters and the BackSpaces whose effect is
    // sure, and follows its edits in the client's late reports (GTK 4).
    engineCommits,
    // GNOME Shell's: commits while nothing is on its way, the client keeping
    // only the last commit of a batch (ShellKeyPath).
    batchedCommits,
    // Qt's: the engine commits typed characters and forwards the plain
    // editing keys, signals Qt applies in the order sent; a key that still
    // passes waits until the client's text shows what was sent before it,
    // and the keys behind it until it shows. Qt applies a passed key whose
    // answer is back as it looks, right after asking, outside the order of
    // its event queue, where later answers and every signal wait.
    commitsInOrder,
};

// What one kind of client can do, as data: adding a kind is one row here
// (and its key path, when none of the above fits).
struct ClientProfile {
    ClientKind kind;
    // An application's row is found by its program, before its toolkit's row
    // applies: the program names GTK's IBus modules append, each a prefix
    // whatever the packaging adds ("-esr", ".bin", "-stable"), and the toolkits
    // its accessibility tree names; each list space-separated, in lower case.
    std::string_view programs = {};
    std::string_view toolkits = {};
    // Its preedit becomes part of its text: its ghost is never a preedit (nor
    // is the empty preedit shown that makes GTK send its text).
    bool preeditJoinsText = false;
    // Its text is read from the tree, which follows every key, even where it
    // sends some: a browser's comes late and then stops. (Writer's through GTK 3
    // is its paragraph, current with every key, and its tree is slow to walk:
    // seconds under load, its keys waiting meanwhile.)
    bool textFromTree = false;
    // It applies keys asynchronously on the main loop that serves its tree,
    // and a read of the tree among keys coming faster than a person types
    // (a tool typing, keys auto-repeated) makes it lose some, most often the
    // second of a doubled letter: after such keys its tree waits for a longer
    // pause.
    bool treeReadsLoseFastKeys = false;
    // It reports its caret after each key it handles, one report a key even
    // for keys typed faster than it handles them (Gecko).
    bool reportsCaretEachKey = false;
    // A client's row is found by its IBus name: a prefix, or the whole name
    // when `exactName`; rows are tried in order. The fields below are the
    // client's; an application's row leaves them at their defaults.
    std::string_view clientName = {};
    bool exactName = false;
    // Dead keys and Compose sequences are the client's (else the engine composes
    // for it: GTK 3's and Qt's modules hand on a passed key uncomposed).
    bool composesItself = true;
    CursorReport cursor = CursorReport::unusable;
    // Where the ghost is drawn. GTK clients drop a CLEAR-mode preedit on focus
    // changes and clicks, so their ghost lives there. Qt's IBus plugin commits
    // any preedit on a click or focus change, so its ghost must be an overlay,
    // which needs X11 and a caret; without them there is no ghost at all
    // rather than one that ends up in the text.
    GhostSurface ghost = GhostSurface::none;
    KeyPath keys = KeyPath::passed;
    // Its view may take a Tab before the input method sees it (GtkSourceView
    // handles Tab in its capture phase): blanks that appear at the caret while
    // the ghost stands are watched for, and taken back.
    bool watchesTakenTab = false;
    // The accessibility tree places its objects relative to the window.
    bool treeWindowRelative = false;
    // A text change with no key reaching us is a secret field the focus moved
    // into unannounced (Qt's password fields bypass the input method).
    bool unseenTypingIsSecret = false;
    // The client name is the toolkit's, shared by every program (and by
    // Murvel's own windows): it names no application.
    bool nameIsShared = false;
    // The client sends its text on every change by itself, unasked; the tree
    // is never read for it.
    bool sendsTextUnasked = false;
    // It relays every application's fields under its one name (GNOME Shell):
    // which application a field is, and so whether its preedit joins its
    // text, only the tree or the identity tells. Every other client's name
    // names its program, or no application whose preedit joins its text.
    bool relaysApplications = false;
    // A hidden field may send no password purpose, only its masked text, and
    // that after the first keys: until a field's text that is not empty
    // shows no mask, its keys go to the field alone, and to the pipeline
    // only then. (The daemon sends no text that is unchanged, so after a
    // focus change it comes only with the first key's change.)
    bool secretShownByTextAlone = false;
    // Each of its fields has an IBus input context of its own (GTK's
    // modules); others share one among all their fields (Qt's, GNOME Shell's).
    bool contextPerField = false;
    // Its caret report is in screen coordinates in a Wayland session too (the
    // compositor's own input method knows where its windows are; a Wayland
    // client does not), so a window at the caret can be placed there.
    bool screenCaretOnWayland = false;
    // An application's: through GNOME Shell its caret report is the caret of
    // the text it comes with (Writer's), where a GTK client's is the one laid
    // out before that change and a browser's comes only now and then. A
    // window can follow it there, whatever its preedit would do.
    bool shellCaretIsCurrent = false;
};

// The row of a kind.
const ClientProfile& clientProfile(ClientKind kind);

// The row of the application a program name (GTK's, or an installed entry's
// id) or the tree (its toolkit, else its application's name) names; nothing
// when no application row does.
const ClientProfile* applicationProfile(std::string_view program);
const ClientProfile* applicationProfileFromTree(const std::optional<std::string>& toolkit,
                                                const std::optional<std::string>& appName);

// "gtk3-im:<prgname>", "gtk4-im:<prgname>", "QIBusInputContext", "gnome-shell", "fake".
ClientKind clientKind(std::string_view clientName);
// The program name the GTK im-modules append; empty for Qt and others.
std::string clientProgramName(std::string_view clientName);

// IBus input purposes that mean a secret.
inline constexpr std::uint32_t purposePassword = 8;
inline constexpr std::uint32_t purposePin = 9;
bool isSecurePurpose(std::uint32_t purpose);
// A non-empty text made only of mask characters (●, •, ∗, *): what GTK 4
// sends for a hidden entry that set no password purpose.
bool isMaskedText(std::string_view utf8);
// The AT-SPI role name of a password field.
inline constexpr std::string_view passwordRoleName = "password text";
bool isSecureRoleName(std::string_view roleName);

// A caret rectangle that can place something on screen, or nothing:
// non-finite values, empty or absurd sizes and far-off positions are no
// rectangle. `screen` bounds the plausible positions (with a margin).
std::optional<Rect> saneCaretRect(const Rect& rect, const Rect& screen);

// The IBus cursor location as a caret rectangle of width 1, for the clients
// whose report is in screen coordinates.
std::optional<Rect> caretFromCursorLocation(ClientKind kind, const Rect& location, const Rect& screen);

// Caret-source tags, named after the method that found the rectangle.
namespace CaretSource {
inline constexpr std::string_view ibusCursor = "ibus.cursor-location";
inline constexpr std::string_view glyphBefore = "glyph⁻¹.maxX";
inline constexpr std::string_view glyphAfter = "glyph.minX";
inline constexpr std::string_view frame = "frame";
// No caret was reported, but the client draws the ghost (its preedit) at its
// own caret: the rectangle is the field's, good for nothing but the ghost.
inline constexpr std::string_view clientPreedit = "ibus.preedit";
}  // namespace CaretSource

struct CaretCandidates {
    std::optional<Rect> cursorLocation;      // IBus, already through caretFromCursorLocation
    std::optional<Rect> glyphBeforeExtents;  // AT-SPI extents of the character before the caret
    std::optional<Rect> glyphAfterExtents;   // AT-SPI extents of the character at the caret
    std::optional<Rect> fieldFrame;          // AT-SPI extents of the field
};
struct CaretChoice {
    Rect rect;
    std::string_view source;
};
// AT-SPI glyph extents first (they name the caret exactly), then the IBus
// cursor location, then an estimate from the field's frame. Every candidate
// must be sane; nothing when none is.
std::optional<CaretChoice> chooseCaret(const CaretCandidates& candidates, const Rect& screen);

// The caret's line as the accessory button sees it, in screen pixels.
struct CaretLine {
    Rect caret;                  // its x; the line's top and height
    std::optional<Rect> field;   // the field's frame, when known
    double before = 0;           // width of the line's text left of the caret
    double after = 0;            // of the ghost and the line's text right of it
    // Width of the text on the line above and below; none: no such line, or
    // not known.
    std::optional<double> above, below;
};
// The caret's line as the tree lays it out, for a field whose text is not
// known: the caret on it, and where the line's first character begins and its
// last ends (none: not known, or the line wraps there).
struct MeasuredLine {
    Rect caret;
    std::optional<double> start, end;
};
// The accessory button's frame (`size` square) near the caret's line, inside
// the field and clear of the line's text and ghost: in the margin left of the
// line's first character when the field leaves room there, else right of the
// text and ghost, else below or above the line where those lines are free
// (below or above the field, for a single-line one), else below or above the
// line anyway. Nothing where the caret is as tall as a multi-line field
// (GTK 4 gives no line): there is no line to sit beside.
std::optional<Rect> accessoryBesideLine(const CaretLine& line, double size, double gap);

// The client's ghost surface; an overlay only where one can be drawn.
GhostSurface chooseGhostSurface(ClientKind kind, bool overlayAvailable);

// GNOME Shell's GTK clients send with each change of their text the caret
// they had laid out before it (the new one goes with the next change). The
// caret now is that report moved by the width of what the change typed or
// erased just before it; nothing when the change is no such edit on the
// caret's line (a line break or tab, a selection, text replaced) or a width
// is not known. `advance` measures text in the field's font.
std::optional<double> caretShiftSinceReport(const FieldText& reported, const FieldText& now,
                                            const std::function<std::optional<double>(std::string_view)>& advance);

// Where an overlay window can go: anywhere (X11), or, from a Wayland session
// through Xwayland, only at the carets of clients whose report is in screen
// coordinates there.
enum class OverlayReach { x11, xwayland };
bool overlayServes(ClientKind kind, OverlayReach reach);

}  // namespace murvel::InputMethod

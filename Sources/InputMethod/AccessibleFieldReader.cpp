/*
 * Answers questions about the focused field by querying the accessibility tree afresh on every
 * call. Each method fetches the focused object itself and keeps nothing, so two answers can
 * describe different objects when the focus moves between the calls. The free functions translate
 * what the tree gives, such as role names, colours and text offsets, into the forms the capture
 * expects. Positions cross a unit boundary here: callers pass and receive UTF-16 units, while the
 * tree takes scalars, so each position is converted against the field's text.
 */
#include "InputMethod/AccessibleFieldReader.hpp"

#include "InputMethod/FieldRules.hpp"
#include "MurvelCore/FieldClassification.hpp"
#include "MurvelBase/Unicode.hpp"

#include <charconv>
#include <cmath>

namespace murvel::InputMethod {

namespace {

// Ancestor walks stop here; real widget trees are far shallower.
constexpr int maxDepth = 64;

// Blank text becomes nothing, so a caller trying several sources in turn moves on to the next one
// instead of stopping at a string of spaces.
std::optional<std::string> nonBlank(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view t = Unicode::trimmed(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

bool isSecureObject(Accessible& object) {
    auto role = object.roleName();
    return role && isSecureRoleName(*role);
}

// Scalar offset of a UTF-16 offset into `text` (clamped).
int scalarOffset(std::string_view text, std::int64_t units) {
    // A negative offset becomes 0 before the cast, which would otherwise turn it into a huge
    // unsigned number. For "a😀b" and 3 units the end is byte 5 (one byte for the letter, four for
    // the emoji), and the loop counts 2 scalars.
    std::size_t end =
        Unicode::byteOffsetForUTF16Offset(text, static_cast<std::size_t>(std::max<std::int64_t>(units, 0)));
    int scalars = 0;
    // The loop has no step of its own because decodeScalar moves i past the scalar it reads.
    for (std::size_t i = 0; i < end;) {
        Unicode::decodeScalar(text, i);
        ++scalars;
    }
    return scalars;
}

// Takes two requests, the count and then the text, so the field may change in between; offsets
// computed from the result hold for this copy of the text.
std::optional<std::string> wholeText(Accessible& object) {
    auto count = object.characterCount();
    if (!count) return std::nullopt;
    return object.text(0, *count);
}

// NaN compares false with everything, so a test like width <= 0 would let it through; this check
// has to stand beside such tests.
bool finite(const Rect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

}  // namespace

// The indices depend on the order of textEntryRoles: 0 for a single line, 1 for multi-line, 2 for
// a combo box. A password role takes index 0 even when the object says it is multi-line. A
// "heading" becomes a text area while editable and otherwise falls through to the last line, which
// keeps its name.
std::string captureRole(std::string_view role, bool multiLine, bool editable) {
    if (role == "text" || role == "password text" || role == "entry" || role == "spin button")
        return std::string(multiLine && role != "password text" ? FieldClassification::textEntryRoles[1]
                                                                : FieldClassification::textEntryRoles[0]);
    if (role == "paragraph" || role == "document text" || role == "terminal")
        return std::string(FieldClassification::textEntryRoles[1]);
    // A mail body (an HTML editor) and a page's contenteditable: text areas
    // while they can be edited, a page's own content otherwise.
    if (editable && (role == "document web" || role == "section" || role == "document frame" || role == "heading" ||
                     role == "block quote" || role == "list item"))
        return std::string(FieldClassification::textEntryRoles[1]);
    if (role == "combo box") return std::string(FieldClassification::textEntryRoles[2]);
    return std::string(role);
}

// Strict on purpose of shape: from_chars skips no spaces, so "1, 2, 3" gives nothing. "65535,0,0"
// with a maximum of 65535 gives red 1, green 0, blue 0 and alpha 1, while the same text with a
// maximum of 255 is refused.
std::optional<RGBAColor> parseAtspiColor(std::string_view text, int maximum) {
    double parts[3];
    std::size_t i = 0;
    for (int k = 0; k < 3; ++k) {
        int value = -1;
        auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
        if (ec != std::errc() || value < 0 || value > maximum) return std::nullopt;
        parts[k] = value / double(maximum);
        i = static_cast<std::size_t>(end - text.data());
        if (k < 2) {
            if (i >= text.size() || text[i] != ',') return std::nullopt;
            ++i;
        }
    }
    // Anything left after the third number, such as a fourth channel, makes the whole text
    // malformed.
    if (i != text.size()) return std::nullopt;
    return RGBAColor{parts[0], parts[1], parts[2], 1};
}

// Only the first two letters count, in either case, and an empty or unknown name gets the 16-bit
// maximum. The choice matters: a Qt white of 255 divided by 65535 would come out almost black.
int atspiColorMaximum(std::string_view toolkitName) {
    // Qt's bridge writes QColor's 8-bit channels; GTK 3 (through ATK) and GTK 4
    // write 16-bit ones, as the protocol's own documentation has it.
    const bool qt = toolkitName.size() >= 2 && (toolkitName[0] == 'Q' || toolkitName[0] == 'q') &&
                    (toolkitName[1] == 'T' || toolkitName[1] == 't');
    return qt ? 255 : 65535;
}

bool isToolkitPlaceholderName(std::string_view name) {
    // The length test comes first because name[3] is read right after it. "GtkEntry" passes, while
    // "Gtk" is too short and "Gtk demo" has a space where a capital must stand.
    if (name.size() < 4 || !name.starts_with("Gtk") || !(name[3] >= 'A' && name[3] <= 'Z')) return false;
    for (char c : name) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

std::optional<FrontmostApplication> AccessibleFieldReader::frontmostApplication() {
    auto object = focused();
    if (!object) return std::nullopt;
    auto name = nonBlank(object->applicationName());
    if (!name) return std::nullopt;
    // The tree offers a name but no separate id, so the name fills both places.
    return FrontmostApplication{name, name};
}

bool AccessibleFieldReader::hasFocusedElement() {
    // The last focus event may be older than a focus change in progress.
    auto object = focused();
    return object && object->hasState(AccessibleState::focused);
}

std::optional<std::string> AccessibleFieldReader::role() {
    auto object = focused();
    if (!object) return std::nullopt;
    auto r = object->roleName();
    if (!r) return std::nullopt;
    return captureRole(*r, object->hasState(AccessibleState::multiLine), object->hasState(AccessibleState::editable));
}

std::optional<std::string> AccessibleFieldReader::subrole() {
    auto object = focused();
    // Tests the raw role name, because captureRole turns a password role into the same text field
    // role as a plain entry.
    if (object && isSecureObject(*object)) return std::string(FieldClassification::secureSubrole);
    return std::nullopt;
}

// Sources are tried from the most specific to the field down to separate label objects, and the
// first one with visible text wins. An entry named "GtkEntry" with no placeholder or description
// thus gets its label's text, not its class name.
std::optional<std::string> AccessibleFieldReader::fieldLabel() {
    auto object = focused();
    if (!object) return std::nullopt;
    auto attributes = object->attributes();
    if (auto it = attributes.find("placeholder-text"); it != attributes.end()) {
        if (auto t = nonBlank(it->second)) return t;
    }
    if (auto t = nonBlank(object->description())) return t;
    if (auto t = nonBlank(object->name()); t && !isToolkitPlaceholderName(*t)) return t;
    for (const auto& label : object->labelledBy()) {
        if (auto t = nonBlank(label->name())) return t;
    }
    return std::nullopt;
}

std::optional<std::string> AccessibleFieldReader::windowTitle() {
    auto object = focused();
    // The window is the ancestor whose parent is the application (Qt's top
    // level is a "filler", GTK's a "frame").
    for (int depth = 0; object && depth < maxDepth; ++depth) {
        auto parent = object->parent();
        if (!parent) return std::nullopt;
        // The test looks one step ahead, so object is still the window when its parent turns out
        // to be the application. For entry, frame, application the frame's name is returned.
        if (parent->roleName() == "application") return nonBlank(object->name());
        object = parent;
    }
    return std::nullopt;
}

// The walk starts at the focused object itself and ends at the first address found, so the nearest
// document wins over one further out.
std::optional<std::string> AccessibleFieldReader::documentURL() {
    auto object = focused();
    for (int depth = 0; object && depth < maxDepth; ++depth) {
        // Gecko names the page's address "DocURL", Chromium "URI".
        for (std::string_view key : {"DocURL", "URI"}) {
            if (auto url = object->documentAttribute(key); url && !url->empty()) return url;
        }
        // Nothing above the application is asked, which saves requests to the desktop's own
        // objects.
        if (object->roleName() == "application") break;
        object = object->parent();
    }
    return std::nullopt;
}

std::optional<std::string> AccessibleFieldReader::value() {
    auto object = focused();
    // Some toolkits hand a hidden entry's text out in the clear.
    if (!object || isSecureObject(*object)) return std::nullopt;
    return wholeText(*object);
}

std::optional<std::int64_t> AccessibleFieldReader::caretIndex() {
    auto object = focused();
    if (!object || isSecureObject(*object)) return std::nullopt;
    auto caret = object->caretOffset();
    if (!caret) return std::nullopt;
    // The tree's caret counts scalars, so the text before it is fetched and measured again in
    // UTF-16 units. A caret of 2 in "a😀b" covers "a😀" and gives 3.
    auto before = object->text(0, *caret);
    if (!before) return std::nullopt;
    return static_cast<std::int64_t>(Unicode::utf16Length(*before));
}

std::optional<std::string> AccessibleFieldReader::selectedText() {
    auto object = focused();
    if (!object || isSecureObject(*object)) return std::nullopt;
    auto range = object->selection();
    // An empty string means a field without a selection, whereas nothing means the field is absent
    // or secret.
    if (!range) return std::string();
    // The two ends are put in order first, so a selection reported backwards still gives a valid
    // range.
    return object->text(std::min(range->first, range->second), std::max(range->first, range->second));
}

std::optional<CaretRect> AccessibleFieldReader::caretRect(std::int64_t caret) {
    auto object = focused();
    if (!object) return std::nullopt;
    const auto value = wholeText(*object);
    // The caret arrives in UTF-16 units and characterExtents wants scalars. For 3 units in "a😀b"
    // the offset is 2, so the glyph before is character 1, the emoji, and the glyph after is
    // character 2. At offset 0 there is no glyph before, and without a value the field's frame is
    // the one candidate left.
    const int offset = value ? scalarOffset(*value, caret) : 0;
    CaretCandidates candidates;
    if (value) {
        if (offset > 0) candidates.glyphBeforeExtents = object->characterExtents(offset - 1);
        candidates.glyphAfterExtents = object->characterExtents(offset);
    }
    candidates.fieldFrame = object->extents();
    // Screen bounds here only reject absurd values; the field reader of the
    // input method checks against the real screen.
    auto choice = chooseCaret(candidates, Rect{0, 0, 65536, 65536});
    if (!choice) return std::nullopt;
    return CaretRect{choice->rect, std::string(choice->source)};
}

std::optional<Rect> AccessibleFieldReader::frame() {
    auto object = focused();
    if (!object) return std::nullopt;
    auto r = object->extents();
    // The finite test goes first because the size tests alone would accept a NaN width or height.
    if (!r || !finite(*r) || r->width <= 0 || r->height <= 0) return std::nullopt;
    return r;
}

TextStyle AccessibleFieldReader::textStyle(std::int64_t caret) {
    TextStyle style;
    auto object = focused();
    if (!object || !object->hasText()) return style;
    const auto value = wholeText(*object);
    const int offset = value ? scalarOffset(*value, caret) : 0;
    // Reads the character before the caret; at offset 0 it falls back to character 0. Attributes
    // that are missing or unreadable leave the defaults of TextStyle in place.
    auto attributes = object->textAttributes(std::max(offset - 1, 0));
    if (auto it = attributes.find("family-name"); it != attributes.end() && !it->second.empty()) {
        // Qt quotes the family as CSS would ("\"Monospace\"").
        std::string_view family = it->second;
        // Strips one matching pair of quotes; a single quote character or an unmatched one stays
        // in the name.
        if (family.size() >= 2 && (family.front() == '"' || family.front() == '\'') && family.back() == family.front())
            family = family.substr(1, family.size() - 2);
        if (!family.empty()) style.fontName = std::string(family);
    }
    if (auto it = attributes.find("size"); it != attributes.end()) {
        double size = 0;
        auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), size);
        // Parsing stops at the first character that is no part of the number, so "12pt" reads as
        // 12. A GTK 4 size of 16 pixels becomes 12 points.
        if (ec == std::errc() && std::isfinite(size) && size > 0 && size < 1000) {
            // GTK 4 names the size of its fonts, which its style sheets set in
            // pixels, in pixels; GTK 3, Qt and the others in points.
            const bool gtk4 = object->toolkitName().value_or("") == "GTK" &&
                              object->toolkitVersion().value_or("").starts_with("4.");
            style.fontSize = gtk4 ? size * 0.75 : size;
        }
    }
    // ATK's names (GTK, LibreOffice) and Gecko's.
    for (const char* key : {"weight", "font-weight"}) {
        auto it = attributes.find(key);
        if (it == attributes.end()) continue;
        int weight = 0;
        auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), weight);
        // A word such as "bold" fails to parse and reaches the second branch; "normal" matches
        // neither and leaves the weight unset. The first key present settles the matter, even with
        // an unusable value.
        if (ec == std::errc() && weight >= 100 && weight <= 1000) style.fontWeight = weight;
        else if (it->second == "bold") style.fontWeight = 700;
        break;
    }
    for (const char* key : {"style", "font-style"}) {
        if (auto it = attributes.find(key); it != attributes.end()) {
            // The prefix with a space admits a slant with an angle, as in "oblique 14deg".
            style.italic = it->second == "italic" || it->second == "oblique" || it->second.starts_with("oblique ");
            break;
        }
    }
    if (auto it = attributes.find("fg-color"); it != attributes.end())
        style.color = parseAtspiColor(it->second, atspiColorMaximum(object->toolkitName().value_or("")));
    return style;
}

}  // namespace murvel::InputMethod

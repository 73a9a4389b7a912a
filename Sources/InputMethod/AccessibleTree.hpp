#pragma once

// The desktop's accessibility tree (AT-SPI) as a few plain calls, so that the
// field reader, the inserter, the tray's field diagnostics and test doubles
// share one small surface. No AT-SPI or GLib header leaks out of this file.
//
// Every call is a synchronous request to another application: it may take up
// to the bus time-out when that application is busy, and answers nothing (an
// empty optional, an empty list, false) on any failure. Never call into the
// tree while a client waits for the input method's answer to a key: the
// client cannot answer then, and the call only ends at the time-out.

#include "MurvelCore/Geometry.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel::InputMethod {

enum class AccessibleState { focused, editable, active, multiLine, singleLine, showing, focusable };

class Accessible {
public:
    virtual ~Accessible() = default;

    // The AT-SPI role name ("text", "password text", "frame", "application"…).
    virtual std::optional<std::string> roleName() = 0;
    // The role in the desktop's language ("text", "Texteingabe"…), for people.
    virtual std::optional<std::string> localizedRoleName() { return std::nullopt; }
    // The interfaces it implements ("Accessible", "Text", "EditableText"…).
    virtual std::optional<std::vector<std::string>> interfaces() { return std::nullopt; }
    virtual std::optional<std::string> name() = 0;
    virtual std::optional<std::string> description() = 0;
    virtual bool hasState(AccessibleState state) = 0;
    // Object attributes ("placeholder-text", "toolkit"…).
    virtual std::map<std::string, std::string> attributes() = 0;

    virtual std::shared_ptr<Accessible> parent() = 0;
    virtual int childCount() = 0;
    virtual std::shared_ptr<Accessible> child(int index) = 0;
    // Targets of the LABELLED_BY relation.
    virtual std::vector<std::shared_ptr<Accessible>> labelledBy() = 0;
    // The application's name and process id.
    virtual std::optional<std::string> applicationName() = 0;
    virtual std::optional<std::int64_t> processID() = 0;
    // The application's toolkit as it names itself ("GTK", "Qt"…).
    virtual std::optional<std::string> toolkitName() { return std::nullopt; }
    // Its version as it names it ("4.8.3").
    virtual std::optional<std::string> toolkitVersion() { return std::nullopt; }

    // Component extents in screen coordinates (GTK 4 on X11 reports them
    // relative to its window).
    virtual std::optional<Rect> extents() = 0;

    // The Text interface; offsets count Unicode scalars, as AT-SPI does.
    virtual bool hasText() = 0;
    virtual std::optional<int> characterCount() = 0;
    virtual std::optional<std::string> text(int start, int end) = 0;
    virtual std::optional<int> caretOffset() = 0;
    // The first selection, start and end; nothing when nothing is selected.
    virtual std::optional<std::pair<int, int>> selection() = 0;
    // Screen extents of one character.
    virtual std::optional<Rect> characterExtents(int offset) = 0;
    // Its extents relative to its window: all GTK 4 gives on X11.
    virtual std::optional<Rect> characterExtentsInWindow(int offset) { return characterExtents(offset); }
    // Text attributes at an offset, the defaults included ("family-name",
    // "size" in points, "fg-color" as "r,g,b": 0…65535 from GTK, 0…255 from Qt).
    virtual std::map<std::string, std::string> textAttributes(int offset) = 0;
    // The Document interface's attribute ("DocURL"), when the object has one.
    virtual std::optional<std::string> documentAttribute(std::string_view name) = 0;

    virtual bool setCaretOffset(int offset) = 0;

    // The EditableText interface: inserts at a scalar offset.
    virtual bool isEditableText() = 0;
    virtual bool insertText(int offset, std::string_view text) = 0;
};

class AccessibleDesktop {
public:
    virtual ~AccessibleDesktop() = default;
    // The object with the keyboard focus: the last one focus events named,
    // else found by a bounded search of the active windows; nothing when
    // there is none.
    virtual std::shared_ptr<Accessible> focused() = 0;
    // The desktop itself, the root of a full walk.
    virtual std::shared_ptr<Accessible> root() = 0;
};

// Depth first below `object` for the one with the keyboard focus. Each object
// visited costs one of `budget`, so a huge tree ends the search, not the caller.
inline std::shared_ptr<Accessible> searchFocused(const std::shared_ptr<Accessible>& object, int& budget) {
    if (--budget < 0) return nullptr;
    if (object->hasState(AccessibleState::focused)) return object;
    const int n = object->childCount();
    for (int i = 0; i < n && budget > 0; ++i) {
        auto child = object->child(i);
        if (!child) continue;
        if (auto found = searchFocused(child, budget)) return found;
    }
    return nullptr;
}

// The object holding the text of a focused one: itself when it has text;
// for a container named focused because the keyboard is with its focus proxy
// (Qt reports KTextEditor's view, a "filler", around its text area), the
// first focused descendant with text; else the object itself. Each object
// visited costs one of `budget`.
inline std::shared_ptr<Accessible> focusedTextWithin(const std::shared_ptr<Accessible>& object, int& budget) {
    if (object->hasText()) return object;
    std::vector<std::shared_ptr<Accessible>> queue{object};
    for (std::size_t next = 0; next < queue.size() && budget > 0; ++next) {
        const int n = queue[next]->childCount();
        for (int i = 0; i < n && budget-- > 0; ++i) {
            auto child = queue[next]->child(i);
            if (!child) continue;
            if (child->hasState(AccessibleState::focused) && child->hasText()) return child;
            queue.push_back(std::move(child));
        }
    }
    return object;
}

}  // namespace murvel::InputMethod

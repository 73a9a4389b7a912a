#pragma once

// A plain-text account of what the accessibility tree says about the focused
// field: its role, what it offers, the length of its value, the selection,
// the screen bounds around the caret and its first children. It tells why
// capture or ghost placement fails in a particular application.
//
// It makes many synchronous tree calls: run it as a job on the accessibility
// thread, never on the main thread and never while a key waits for its answer.
// No field text is in it, only lengths, and of a password field not even those.

#include "InputMethod/AccessibleTree.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace murvel::InputMethod::FieldDiagnostics {

// The whole report, lines ending in a line feed. `frontmost` names the
// focused window's application (its X11 class); without it the focused
// object's application name is used, else "?". Objects of `ownProcess` (the
// agent's own menu or windows) are never taken for the field.
std::string report(AccessibleDesktop& desktop, const std::optional<std::string>& frontmost, std::int64_t ownProcess);

// The focused object: the one focus events named when it still has the focus,
// else found by a walk of every other application's windows (active windows
// first), bounded to `budget` objects.
std::shared_ptr<Accessible> focusedObject(AccessibleDesktop& desktop, std::int64_t ownProcess, int budget = 5000);

// "(x,y w×h)", each figure cut to its whole part; "nil" for none. A figure
// that is not finite or does not fit 64 bits prints as "?".
std::string rectText(const std::optional<Rect>& rect);

}  // namespace murvel::InputMethod::FieldDiagnostics

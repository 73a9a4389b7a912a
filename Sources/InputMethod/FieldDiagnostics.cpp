/*
 * Builds a text report on the focused accessible object by querying the tree live, one call after
 * another. The report function locates the object through focusedObject, has describe write its
 * lines, then adds the roles of its first children. Answers that come back empty become
 * placeholders such as "?", "-" or "nil", or their line is left out, so one failed query does not
 * cost the rest of the report. The password check in describe stands before the helpers that read
 * value and selection, and must stay there.
 */
#include "InputMethod/FieldDiagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "MurvelBase/Unicode.hpp"

namespace murvel::InputMethod::FieldDiagnostics {

namespace {

constexpr int kChildrenListed = 10;
// A longer value is counted in scalars, as the tree gives it, rather than
// fetched whole to count its characters.
constexpr int kLongestValueFetched = 100'000;
constexpr const char* kPasswordRole = "password text";
// The bus spells interfaces in full; people know them by their last part.
constexpr std::string_view kInterfacePrefix = "org.a11y.atspi.";

std::string joinedSorted(std::vector<std::string> names) {
    // Sorted so that reports can be compared whatever order the tree gives the names in.
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

std::string figure(double value) {
    // Cuts toward zero: 12.9 gives "12" and -3.7 gives "-3".
    const double whole = std::trunc(value);
    // 2^63: the first double past the 64-bit range.
    if (!std::isfinite(whole) || whole >= 9223372036854775808.0 || whole < -9223372036854775808.0) return "?";
    // The range check must come first: casting a double that does not fit the integer type is
    // undefined behaviour.
    return std::to_string(static_cast<std::int64_t>(whole));
}

// The capture's subrole: AT-SPI has none of its own, the reader derives one.
std::string subrole(const std::optional<std::string>& role) {
    // A missing role compares unequal to the constant, so it yields "-".
    return role == kPasswordRole ? "AXSecureTextField" : "-";
}

// Returns an empty string when the count or the text cannot be had, and the caller then adds no
// line. A count of exactly 100,000 is still fetched; 100,001 is not.
std::string valueLengthLine(Accessible& element) {
    const auto scalars = element.characterCount();
    if (!scalars) return {};
    if (*scalars > kLongestValueFetched) return "  value.len: " + std::to_string(*scalars) + " (scalars)\n";
    const auto text = element.text(0, *scalars);
    if (!text) return {};
    return "  value.len: " + std::to_string(Unicode::characterCount(*text)) + "\n";
}

std::string selectionLines(Accessible& element) {
    std::optional<std::pair<int, int>> range;
    if (const auto selected = element.selection()) {
        // The pair may run backward: offsets 9 and 4 become location 4, length 5.
        range = {std::min(selected->first, selected->second), std::abs(selected->second - selected->first)};
    } else if (const auto caret = element.caretOffset()) {
        range = {*caret, 0};
    }
    if (!range) return "  selRange: nil\n";
    // The end of the range stands for the caret, whichever way the selection ran: location 4 and
    // length 5 give 9.
    const int caret = range->first + range->second;
    std::string out =
        "  selRange: loc=" + std::to_string(range->first) + " len=" + std::to_string(range->second) + "\n";
    // At offset 0 there is no character before, so both lines then ask about offset 0.
    out += "  boundsForRange(caret-1,1): " + rectText(element.characterExtents(std::max(caret - 1, 0))) + "\n";
    out += "  boundsForRange(caret,0):   " + rectText(element.characterExtents(caret)) + "\n";
    return out;
}

std::string describe(Accessible& element, const std::string& label) {
    const auto role = element.roleName();
    std::string out = "[" + label + "] role=" + role.value_or("?") + " subrole=" + subrole(role) +
                      " desc=" + element.localizedRoleName().value_or("-") + "\n";
    std::vector<std::string> names;
    // Only the names are kept; the values never enter the report.
    for (const auto& [name, value] : element.attributes()) names.push_back(name);
    if (!names.empty()) out += "  attrs: " + joinedSorted(std::move(names)) + "\n";
    if (auto interfaces = element.interfaces()) {
        for (std::string& name : *interfaces) {
            // "org.a11y.atspi.Text" becomes "Text"; a name without the prefix stays whole.
            if (name.starts_with(kInterfacePrefix)) name.erase(0, kInterfacePrefix.size());
        }
        out += "  param: " + joinedSorted(std::move(*interfaces)) + "\n";
    }
    // A password field's value and caret are never read, not even their lengths.
    const bool secret = role == kPasswordRole;
    if (!secret && element.hasText()) out += valueLengthLine(element);
    out += secret ? "  selRange: nil\n" : selectionLines(element);
    const auto frame = element.extents();
    out += std::string("  Component: ") + (frame ? "yes" : "no") + " \u2192 extents: " + rectText(frame) + "\n";
    return out;
}

bool isOwn(Accessible& object, std::int64_t ownProcess) {
    return object.processID() == ownProcess;
}

}  // namespace

std::string rectText(const std::optional<Rect>& rect) {
    if (!rect) return "nil";
    return "(" + figure(rect->x) + "," + figure(rect->y) + " " + figure(rect->width) + "\u00d7" + figure(rect->height) +
           ")";
}

std::shared_ptr<Accessible> focusedObject(AccessibleDesktop& desktop, std::int64_t ownProcess, int budget) {
    // The named object may be stale, so its focused state is asked again; if that fails, the walk
    // below decides.
    if (auto named = desktop.focused();
        named && named->hasState(AccessibleState::focused) && !isOwn(*named, ownProcess))
        return named;
    auto root = desktop.root();
    if (!root) return nullptr;
    std::vector<std::shared_ptr<Accessible>> active, others;
    const int apps = root->childCount();
    // Each application and window slot costs one, even an empty or skipped one. With a budget of 3
    // and one application of four windows, one window is listed and the budget is then 0.
    for (int a = 0; a < apps && --budget > 0; ++a) {
        auto app = root->child(a);
        if (!app || isOwn(*app, ownProcess)) continue;
        const int windows = app->childCount();
        for (int w = 0; w < windows && --budget > 0; ++w) {
            if (auto window = app->child(w)) {
                (window->hasState(AccessibleState::active) ? active : others).push_back(std::move(window));
            }
        }
    }
    // Searching waits until the windows are listed, so an active window of the last application
    // goes before an inactive one of the first.
    for (auto* list : {&active, &others}) {
        for (const auto& window : *list) {
            // Listing drew on the same budget; once it is spent, the listed windows go unsearched.
            if (budget <= 0) return nullptr;
            if (auto found = searchFocused(window, budget)) return found;
        }
    }
    return nullptr;
}

std::string report(AccessibleDesktop& desktop, const std::optional<std::string>& frontmost, std::int64_t ownProcess) {
    auto focused = focusedObject(desktop, ownProcess);
    std::optional<std::string> application = frontmost;
    // Asked only when no name was passed in; an empty one passed in prints "?" without this
    // fallback.
    if (!application && focused) application = focused->applicationName();
    std::string out = "Murvel AT-SPI field diagnostics\n";
    out += "frontmost: " + (application && !application->empty() ? *application : std::string("?")) + "\n";
    if (!focused) {
        out += "No focused UI element (Accessibility not granted, or the menu kept focus).\n";
        return out;
    }
    out += describe(*focused, "focused");
    const int n = focused->childCount();
    out += "children (" + std::to_string(n) + "):\n";
    // The heading gives the full count, the list stops early: 37 children print as 37, followed by
    // entries 0 to 9.
    for (int i = 0; i < std::min(n, kChildrenListed); ++i) {
        auto child = focused->child(i);
        // A child that cannot be fetched still gets its line, with role "?", so the indexes stay
        // those of the tree.
        const auto role = child ? child->roleName() : std::nullopt;
        out += "  [" + std::to_string(i) + "] role=" + role.value_or("?") + " subrole=" + subrole(role) + "\n";
    }
    return out;
}

}  // namespace murvel::InputMethod::FieldDiagnostics

#pragma once

// What the clipboard permission allows, and which clipboard contents may
// become prompt context.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel {

enum class ClipboardAccessState { unrestricted, notDetermined, ask, allowed, denied };

std::string_view rawValue(ClipboardAccessState state);  // the case name
std::optional<ClipboardAccessState> clipboardAccessStateFromRawValue(std::string_view raw);

namespace ClipboardAccess {

// Without the access property every read is allowed; an unknown value is
// treated as asking each time.
ClipboardAccessState fromAccessBehaviorRawValue(std::int64_t rawValue, bool apiAvailable);

// Only `ask` and `denied` forbid reading; an undetermined state lets the
// first read prompt the user.
bool allowsCaptureRead(ClipboardAccessState state);
bool showsSettingsWarning(ClipboardAccessState state);
// Printed after "accessBehavior=" in the permissions report.
std::string_view doctorToken(ClipboardAccessState state);
std::optional<std::string> settingsWarningTitle(ClipboardAccessState state);
std::optional<std::string> settingsWarningMessage(ClipboardAccessState state);

}  // namespace ClipboardAccess

namespace ClipboardPolicy {

inline constexpr std::size_t maxChars = 500;

// The markers by which password managers flag contents that must not be
// read: the nspasteboard.org concealed, transient and auto-generated types,
// and the desktop's own password-manager hint.
const std::array<std::string_view, 4>& sensitiveTypes();

// Exact, case-sensitive match against any offered type.
bool containsSensitiveType(const std::vector<std::string>& types);
// Trimmed, at most maxChars characters; nothing when empty.
std::optional<std::string> sanitized(const std::optional<std::string>& text);
std::optional<std::string> snippet(const std::vector<std::string>& types, const std::optional<std::string>& text);

}  // namespace ClipboardPolicy

}  // namespace murvel

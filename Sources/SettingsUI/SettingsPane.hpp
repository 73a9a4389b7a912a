#pragma once

// The eight panes of the settings window and one row of the per-application list.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace murvel {

enum class SettingsPane { setup, general, context, personalization, shortcuts, apps, statistics, about };

struct RGBColor {
    double red = 0, green = 0, blue = 0;  // sRGB fractions, opaque
    friend bool operator==(const RGBColor&, const RGBColor&) = default;
};

namespace SettingsPanes {

// Declaration order, which is also the sidebar's order.
inline constexpr std::array<SettingsPane, 8> all = {
    SettingsPane::setup,     SettingsPane::general, SettingsPane::context,    SettingsPane::personalization,
    SettingsPane::shortcuts, SettingsPane::apps,    SettingsPane::statistics, SettingsPane::about};

std::string_view id(SettingsPane pane);
std::string_view title(SettingsPane pane);
// The freedesktop icon-theme name of the pane's symbol; the window draws its
// own white glyph when the theme has none.
std::string_view themeIcon(SettingsPane pane);
RGBColor iconColor(SettingsPane pane);
// Exactly the eight ids; nothing for any other text.
std::optional<SettingsPane> fromID(std::string_view id);

}  // namespace SettingsPanes

struct SettingsAppRow {
    std::string id;  // the desktop-file id, without ".desktop"
    std::string name;
    bool enabled = true;
    std::string voice;     // normalised; empty when the application has none
    std::string iconName;  // icon-theme name or absolute path from the desktop entry; may be empty

    bool hasVoice() const { return !voice.empty(); }
    friend bool operator==(const SettingsAppRow&, const SettingsAppRow&) = default;
};

}  // namespace murvel

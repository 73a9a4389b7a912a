/*
 * Keeps the fixed facts about each settings pane in one table and answers lookups from it. The
 * enum value serves as the index, and fromID goes the other way by trying each pane's id.
 */
#include "SettingsUI/SettingsPane.hpp"

namespace murvel::SettingsPanes {

namespace {

struct PaneInfo {
    std::string_view id, title, themeIcon;
    RGBColor color;
};

// Rows must stand in the enum's order: personalization has the value 3 and reads the fourth row. A
// new pane needs its row at the matching place, and an entry in `all` for fromID to find it.
constexpr PaneInfo kPanes[] = {
    {"setup", "Setup", "security-high", {0.95, 0.55, 0.20}},
    {"general", "General", "preferences-system", {0.20, 0.48, 0.96}},
    {"context", "Context", "view-list-details", {0.20, 0.72, 0.84}},
    {"personalization", "Personalization", "tools-wizard", {0.62, 0.40, 0.92}},
    {"shortcuts", "Shortcuts", "preferences-desktop-keyboard-shortcuts", {0.90, 0.35, 0.62}},
    {"apps", "App Settings", "preferences-other", {0.90, 0.28, 0.28}},
    {"statistics", "Statistics", "office-chart-bar", {0.22, 0.70, 0.68}},
    {"about", "About", "help-about", {0.40, 0.68, 0.96}},
};

const PaneInfo& info(SettingsPane pane) {
    return kPanes[static_cast<int>(pane)];
}

}  // namespace

std::string_view id(SettingsPane pane) {
    return info(pane).id;
}
std::string_view title(SettingsPane pane) {
    return info(pane).title;
}
std::string_view themeIcon(SettingsPane pane) {
    return info(pane).themeIcon;
}
RGBColor iconColor(SettingsPane pane) {
    return info(pane).color;
}

std::optional<SettingsPane> fromID(std::string_view text) {
    // The match is exact, so "general" gives a pane while "General" or an empty text gives
    // nothing.
    for (SettingsPane pane : all) {
        if (id(pane) == text) return pane;
    }
    return std::nullopt;
}

}  // namespace murvel::SettingsPanes

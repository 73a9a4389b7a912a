#include "MurvelApp/Shell/ShellTexts.hpp"

#include <cstdio>

#include "MurvelBase/Unicode.hpp"

namespace murvel::ShellTexts {

namespace {

std::string orDash(const std::optional<std::string>& text) {
    return text ? *text : "\u2014";
}

std::string ms(double millis) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0fms", millis);
    return buffer;
}

// At most 40 user-perceived characters, then an ellipsis.
std::string quoted(const std::optional<std::string>& text) {
    if (!text || text->empty()) return "\u2014";
    if (Unicode::characterCount(*text) <= 40) return "\"" + *text + "\"";
    return "\"" + std::string(Unicode::prefix(*text, 40)) + "\u2026\"";
}

std::string rectString(const std::optional<Rect>& rect) {
    if (!rect) return "";
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "(%.0f,%.0f %.0f\u00d7%.0f)", rect->x, rect->y, rect->width, rect->height);
    return buffer;
}

std::string contextSourceName(const std::optional<ContextSource>& source) {
    if (!source) return "\u2014";
    return *source == ContextSource::accessibility ? "accessibility" : "keystrokeBuffer";
}

}  // namespace

std::string resourceReport(std::uint64_t physicalMemoryBytes, const std::string& modelLine,
                           const ResourceSample& sample, const std::optional<SessionStats>& stats) {
    std::string report = "Murvel resource report\n";
    report += "machine RAM: " + ResourceSample::formatBytes(physicalMemoryBytes) + "   " + modelLine + "\n";
    report += sample.report();
    if (stats) report += "\n\n" + stats->report();
    return report;
}

std::string debugPanelText(const std::optional<DebugInfo>& info, const std::optional<SessionStats>& stats,
                           const std::optional<ResourceSample>& resources) {
    std::string text;
    if (!info) {
        text = kDebugWaiting;
    } else {
        const DebugInfo& d = *info;
        std::string app;
        if (d.appName) {
            app = *d.appName + " (" + (d.bundleID ? *d.bundleID : "?") + ")";
        } else {
            app = orDash(d.bundleID);
        }
        const std::string suggestion = d.suggestionSource ? *d.suggestionSource : (d.shown ? "?" : "none");
        text = "Murvel debug\n";
        text += "app:      " + app + "\n";
        text += "field:    " + orDash(d.fieldLabel) + "   win: " + quoted(d.windowTitle) + "\n";
        text += "url:      " + orDash(d.documentURL) + "\n";
        text +=
            "ctx:      clip " + std::to_string(d.clipboardChars) + "   screen " + std::to_string(d.screenChars) + "\n";
        text += "source:   " + contextSourceName(d.contextSource) + "   prefix: \"" + d.prefix + "\"\n";
        text += "caret:    " + orDash(d.caretSource) + "   " + rectString(d.caretRect) + "\n";
        text += "suggest:  " + suggestion + "   shown: " + (d.shown ? "yes" : "no") + "\n";
        text += "capture:  " + ms(d.captureMillis) + "   predict: " + ms(d.predictMillis) + "\n";
        text += "end\u2192end:  " + ms(d.endToEndMillis) + " (incl. debounce)";
    }
    if (stats) text += "\n" + stats->hudLine();
    if (resources) text += "\n" + resources->hudLine();
    return text;
}

}  // namespace murvel::ShellTexts

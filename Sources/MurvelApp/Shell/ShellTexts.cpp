/*
 * Composes the shell's texts from plain records, without keeping state or writing output itself.
 * Small formatters supply the pieces of the debug panel and decide how a missing value looks,
 * while the model messages share one helper for the install folder, so that the terminal text and
 * the tooltip name the same place. withoutUserText returns a record of the same type, so its
 * result can go through debugPanelText like any other.
 */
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
    // Rounds to whole milliseconds: 12.4 becomes "12ms".
    std::snprintf(buffer, sizeof buffer, "%.0fms", millis);
    return buffer;
}

// At most 40 user-perceived characters, then an ellipsis.
std::string quoted(const std::optional<std::string>& text) {
    if (!text || text->empty()) return "\u2014";
    // Counting and cutting go by characters rather than bytes, so a multi-byte letter is not
    // split. A text of 41 characters shows its first 40 with the ellipsis inside the quotes; one
    // of exactly 40 is shown whole.
    if (Unicode::characterCount(*text) <= 40) return "\"" + *text + "\"";
    return "\"" + std::string(Unicode::prefix(*text, 40)) + "\u2026\"";
}

std::string rectString(const std::optional<Rect>& rect) {
    // A missing rectangle gives an empty string rather than a dash, because the caret line already
    // shows the source before it.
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

std::string sourceDisplayName(const std::string& source) {
    if (source == "mlx") return "model";
    // Cutting three characters keeps the dot, so "mlx.x" becomes "model.x"; a source such as
    // "mlxx" has no dot and is returned unchanged.
    if (source.starts_with("mlx.")) return "model" + source.substr(3);
    return source;
}

std::string resourceReport(std::uint64_t physicalMemoryBytes, const std::string& modelLine,
                           const ResourceSample& sample, const std::optional<SessionStats>& stats) {
    std::string report = "Murvel resource report\n";
    report += "machine RAM: " + ResourceSample::formatBytes(physicalMemoryBytes) + "   " + modelLine + "\n";
    report += sample.report();
    // The blank line belongs to the statistics, so a report without them ends right after the
    // sample.
    if (stats) report += "\n\n" + stats->report();
    return report;
}

std::optional<DebugInfo> withoutUserText(const std::optional<DebugInfo>& info) {
    if (!info) return info;
    // Works on a copy, so the caller's record keeps its text. A prefix of "hel" becomes "[3
    // characters]".
    DebugInfo d = *info;
    const auto length = [](const std::string& text) {
        return "[" + std::to_string(Unicode::characterCount(text)) + " characters]";
    };
    d.prefix = length(d.prefix);
    // An absent title or address stays absent, so the panel still tells "none" from "empty", which
    // reads "[0 characters]".
    if (d.windowTitle) d.windowTitle = length(*d.windowTitle);
    if (d.documentURL) d.documentURL = length(*d.documentURL);
    return d;
}

std::string debugPanelText(const std::optional<DebugInfo>& info, const std::optional<SessionStats>& stats,
                           const std::optional<ResourceSample>& resources) {
    std::string text;
    if (!info) {
        // Only the record's part is replaced while waiting; statistics and resources are still
        // appended below.
        text = kDebugWaiting;
    } else {
        const DebugInfo& d = *info;
        std::string app;
        if (d.appName) {
            // With a name but no bundle id the line reads "Name (?)"; without a name the id stands
            // alone, or a dash when both are missing.
            app = *d.appName + " (" + (d.bundleID ? *d.bundleID : "?") + ")";
        } else {
            app = orDash(d.bundleID);
        }
        // A recorded source is named even when nothing is shown. "?" marks a suggestion shown
        // without a source, and "none" means neither.
        const std::string suggestion =
            d.suggestionSource ? sourceDisplayName(*d.suggestionSource) : (d.shown ? "?" : "none");
        text = "Murvel debug\n";
        text += "app:      " + app + "\n";
        text += "field:    " + orDash(d.fieldLabel) + "   win: " + quoted(d.windowTitle) + "\n";
        text += "url:      " + orDash(d.documentURL) + "\n";
        // For the voice count a dash means no value was recorded, which differs from a recorded 0.
        text +=
            "ctx:      clip " + std::to_string(d.clipboardChars) + "   screen " + std::to_string(d.screenChars) +
            "   voice " + (d.appInstructionChars ? std::to_string(*d.appInstructionChars) : "\u2014") + "\n";
        text += "source:   " + contextSourceName(d.contextSource) + "   prefix: \"" + d.prefix + "\"\n";
        text += "caret:    " + orDash(d.caretSource) + "   " + rectString(d.caretRect) + "\n";
        text += "suggest:  " + suggestion + "   shown: " + (d.shown ? "yes" : "no") + "\n";
        text += "capture:  " + ms(d.captureMillis) + "   predict: " + ms(d.predictMillis) + "\n";
        text += "end\u2192end:  " + ms(d.endToEndMillis) + " (incl. debounce)";
    }
    // The text so far has no trailing newline, so each optional line brings its own leading one
    // and the panel never ends in an empty line.
    if (stats) text += "\n" + stats->hudLine();
    if (resources) text += "\n" + resources->hudLine();
    return text;
}

namespace {

std::filesystem::path handInstallFolder(const ModelChoice& choice, const std::filesystem::path& modelsDirectory) {
    // The id contains a slash, so "local/tiny-qwen2-4bit" becomes two folder levels below
    // "models".
    return modelsDirectory / "models" / choice.id;
}

}  // namespace

std::string modelUnreachableMessage(const ModelChoice& choice, const std::filesystem::path& modelsDirectory) {
    const std::string folder = handInstallFolder(choice, modelsDirectory).string();
    // The text ends in a newline because ModelController writes it to standard error as it stands,
    // adding nothing.
    return "murvel: the model " + choice.displayName + " (" + choice.id +
           ") cannot be downloaded: the model hub (huggingface.co) cannot be reached. Suggestions come from the "
           "built-in dictionary meanwhile.\n"
           "  To install it by hand, fetch https://huggingface.co/" +
           choice.id +
           " on a machine with network (git clone with git-lfs), copy its config.json, tokenizer files and "
           ".safetensors files into " +
           folder +
           "/ and start Murvel again.\n"
           "  To try the shipped test model instead: MURVEL_MODEL_ID=local/tiny-qwen2-4bit scripts/run\n";
}

std::string modelFailedMessage(const ModelChoice& choice, const std::string& reason) {
    // A choice whose display name is its id is named once, avoiding "a/b (a/b)".
    const std::string named = choice.displayName == choice.id ? choice.id : choice.displayName + " (" + choice.id + ")";
    return "murvel: the model " + named + " cannot be loaded: " + reason +
           "\n  Suggestions come from the built-in dictionary meanwhile.\n";
}

std::string modelUnreachableHelp(const ModelChoice& choice, const std::filesystem::path& modelsDirectory) {
    return "The model hub cannot be reached. Install the model by hand into " +
           handInstallFolder(choice, modelsDirectory).string() +
           ", or try the shipped test model: MURVEL_MODEL_ID=local/tiny-qwen2-4bit scripts/run";
}

std::string updatesMenuTitle(InstalledCopy::Kind copy) {
    // There is no default label, so a compiler can warn when a new kind lacks a text; the return
    // after the switch covers values outside the enumerators.
    switch (copy) {
        case InstalledCopy::Kind::sourceBuild:
            return "Updates unavailable (built from source: git pull, then scripts/run)";
        case InstalledCopy::Kind::installed:
            return "Updates unavailable (installed from source: build the new version, then cmake --install)";
        case InstalledCopy::Kind::packaged:
            return "Updates unavailable (Debian package: install the newer package)";
    }
    return {};
}

std::string updatesLogMessage(InstalledCopy::Kind copy) {
    // The same three kinds as in updatesMenuTitle, worded in full for the log; a new kind needs an
    // entry in both functions.
    switch (copy) {
        case InstalledCopy::Kind::sourceBuild:
            return "No software updater in source builds: automatic updates are disabled; git pull in the clone "
                   "and scripts/run update Murvel.";
        case InstalledCopy::Kind::installed:
            return "No software updater in an installed copy: automatic updates are disabled; build the new "
                   "version in its clone and install it again with cmake --install.";
        case InstalledCopy::Kind::packaged:
            return "No software updater in the Debian package: automatic updates are disabled; installing the "
                   "newer murvel package (apt-get install ./murvel_*.deb) updates Murvel.";
    }
    return {};
}

}  // namespace murvel::ShellTexts

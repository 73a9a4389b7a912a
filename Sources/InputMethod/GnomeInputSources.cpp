/*
 * Puts an engine first in GNOME's list of input sources and later takes it out again. adopt reads
 * the list, saves it to a record file and only then writes the new one; restore takes the engine
 * out of whatever the list holds by that time and deletes the record. A record on disk therefore
 * marks a change not yet undone, which leftByARunThatDidNotQuit and describe rely on. The
 * decisions sit in withMurvelFirst and withoutMurvel, which touch no settings and return nothing
 * when the list should stay as it is.
 */
#include "InputMethod/GnomeInputSources.hpp"

#include "MurvelBase/AtomicFile.hpp"
#include "MurvelBase/BaseDirectories.hpp"
#include "MurvelBase/FileRead.hpp"
#include "MurvelBase/MurvelLog.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string_view>

namespace murvel::InputMethod {

namespace {

constexpr const char* kSchema = "org.gnome.desktop.input-sources";
constexpr const char* kKey = "sources";
// What GNOME Shell types with when the list is empty.
const InputSource kShellDefault{"xkb", "us"};
// A record longer than this is no list the agent wrote.
constexpr std::size_t kRecordLimit = 64 * 1024;

bool isMurvel(const InputSource& source, const std::string& engine) {
    return source.type == "ibus" && source.id == engine;
}

bool holdsMurvel(const InputSources& sources, const std::string& engine) {
    return std::any_of(sources.begin(), sources.end(), [&](const InputSource& s) { return isMurvel(s, engine); });
}

// The result is a floating reference: g_settings_set_value takes it over, while a caller that
// keeps it, as printed does, must sink and release it.
GVariant* toVariant(const InputSources& sources) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ss)"));
    for (const InputSource& s : sources) g_variant_builder_add(&builder, "(ss)", s.type.c_str(), s.id.c_str());
    return g_variant_builder_end(&builder);
}

// As gsettings prints it, for a command the user can paste.
std::string printed(const InputSources& sources) {
    GVariant* value = g_variant_ref_sink(toVariant(sources));
    gchar* text = g_variant_print(value, FALSE);
    std::string out = text ? text : "[]";
    g_free(text);
    g_variant_unref(value);
    return out;
}

// Nothing means no readable record. An oversized one still counts as a record, but of an empty
// list, so restore can take the engine out and delete the file.
std::optional<InputSources> recorded() {
    std::error_code error;
    auto text = readWholeFile(inputSourceRecordPath(), error);
    if (!text) return std::nullopt;
    if (text->size() > kRecordLimit) return InputSources{};
    return parseSources(*text);
}

void forgetRecord() {
    std::error_code ignored;
    std::filesystem::remove(inputSourceRecordPath(), ignored);
}

// The variable is a colon-separated list compared entry by entry: "ubuntu:GNOME" matches on its
// second entry, while a longer name that merely starts with GNOME does not.
bool gnomeDesktop() {
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    if (!desktops) return false;
    std::string_view rest(desktops);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        if (rest.substr(0, colon) == "GNOME") return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace

// Only an empty list or a single xkb source is changed. With several sources, or the engine
// present already, the list is left to the user.
std::optional<InputSources> withMurvelFirst(const InputSources& current, const std::string& engine) {
    if (holdsMurvel(current, engine) || current.size() > 1) return std::nullopt;
    // Another input method is the user's own choice, and with no layout of
    // its own in the list the shell would hand no password field away.
    if (!current.empty() && current.front().type != "xkb") return std::nullopt;
    InputSources next{{"ibus", engine}};
    // {xkb, de} becomes the engine followed by de. An empty list gets the default layout written
    // out, because the shell implies it only while the list is empty.
    next.push_back(current.empty() ? kShellDefault : current.front());
    return next;
}

// Works on the current list rather than putting the original back, so later edits survive: an
// original of de and a current list of engine, de, fr give de, fr. An engine that was in the
// original is the user's own and stays.
std::optional<InputSources> withoutMurvel(const InputSources& current, const InputSources& original,
                                          const std::string& engine) {
    if (!holdsMurvel(current, engine) || holdsMurvel(original, engine)) return std::nullopt;
    InputSources rest;
    for (const InputSource& s : current)
        if (!isMurvel(s, engine)) rest.push_back(s);
    // The shell's default the agent wrote out goes back to being implied.
    if (original.empty() && rest == InputSources{kShellDefault}) rest.clear();
    return rest;
}

// One source a line, type and id parted by a space, as parseSources reads it back. Nothing is
// escaped.
std::string formatSources(const InputSources& sources) {
    std::string out;
    for (const InputSource& s : sources) out += s.type + " " + s.id + "\n";
    return out;
}

InputSources parseSources(const std::string& text) {
    InputSources sources;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        // Drops lines with no space, no type or no id, such as "xkb", " de" and "xkb ". The split
        // is at the first space, so a second one lands in the id and the line is dropped below.
        if (space == std::string::npos || space == 0 || space + 1 == line.size()) continue;
        InputSource s{line.substr(0, space), line.substr(space + 1)};
        if (s.type != "xkb" && s.type != "ibus") continue;
        if (s.id.find_first_of(" \t\r") != std::string::npos) continue;
        sources.push_back(std::move(s));
    }
    return sources;
}

std::filesystem::path inputSourceRecordPath() {
    return BaseDirectories::murvelConfig() / "gnome-input-sources";
}

// g_settings_new aborts the process when a schema is not installed, so read and write must pass
// this check before calling it.
bool GnomeInputSources::available() {
    if (!gnomeDesktop()) return false;
    // The default source is borrowed and not released here, unlike the schema looked up from it,
    // which is a reference of our own.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return false;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
    if (!schema) return false;
    const bool hasKey = g_settings_schema_has_key(schema, kKey);
    g_settings_schema_unref(schema);
    return hasKey;
}

// An empty result can mean an empty list, a value of another type or no GNOME setting at all;
// callers that must tell these apart ask available() first.
InputSources GnomeInputSources::read() {
    InputSources sources;
    if (!available()) return sources;
    GSettings* settings = g_settings_new(kSchema);
    GVariant* value = g_settings_get_value(settings, kKey);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("a(ss)"))) {
        GVariantIter it;
        const char* type = nullptr;
        const char* id = nullptr;
        g_variant_iter_init(&it, value);
        while (g_variant_iter_next(&it, "(&s&s)", &type, &id)) sources.push_back({type, id});
    }
    // The "&s" format lends pointers into value, so the strings had to be copied into the sources
    // before this release.
    g_variant_unref(value);
    g_object_unref(settings);
    return sources;
}

bool GnomeInputSources::write(const InputSources& sources) {
    if (!available()) return false;
    GSettings* settings = g_settings_new(kSchema);
    const bool ok = g_settings_set_value(settings, kKey, toVariant(sources));
    // Written before the agent exits, not when the backend gets round to it.
    g_settings_sync();
    g_object_unref(settings);
    return ok;
}

// Returns a line that says what happened, empty outside GNOME. `listed` tells whether the engine's
// component is installed; without it the list is not touched.
std::string GnomeInputSources::adopt(const std::string& engine, bool listed) {
    if (!available()) return {};
    const InputSources current = read();
    // Returning before the record is written keeps one from an earlier run intact, so the list
    // from before that run can still be put back.
    if (holdsMurvel(current, engine)) return "GNOME input sources: Murvel is one already";
    if (!listed)
        return "GNOME input sources: Murvel not added (its IBus component is not installed, so GNOME Shell would "
               "not take it)";
    auto next = withMurvelFirst(current, engine);
    if (!next) return "GNOME input sources: Murvel not added (several sources, or another input method; the user chooses)";
    // The record first: a list changed with no record of it could not be put back.
    try {
        std::filesystem::create_directories(inputSourceRecordPath().parent_path());
        writeFileAtomically(inputSourceRecordPath(), formatSources(current), 0600);
    } catch (const std::exception&) {
        return "GNOME input sources: Murvel not added (its record could not be written)";
    }
    if (!write(*next)) {
        // The list did not change, so a record left here would wrongly mark it as altered.
        forgetRecord();
        return "GNOME input sources: Murvel not added (the setting could not be written)";
    }
    return "GNOME input sources: Murvel added first, put back when the agent quits";
}

// The record alone is not enough: the user may have removed or moved the engine since, so it must
// also still stand first, where adopt puts it.
bool GnomeInputSources::leftByARunThatDidNotQuit(const std::string& engine) {
    if (!recorded() || !available()) return false;
    const InputSources current = read();
    return !current.empty() && isMurvel(current.front(), engine);
}

void GnomeInputSources::restore(const std::string& engine) {
    auto original = recorded();
    if (!original) return;
    // Leaves the record in place when the setting cannot be reached, so a later call can still
    // undo the change.
    if (!available()) return;
    if (auto next = withoutMurvel(read(), *original, engine)) {
        write(*next);
        MurvelLog::pipeline().notice("GNOME input sources: put back as they were");
    }
    // Also reached when withoutMurvel finds nothing to take out, as when the user has already
    // removed the engine; the record has then served its purpose.
    forgetRecord();
}

std::string describeSources(const InputSources& current, const std::optional<InputSources>& recorded,
                            const std::string& engine, bool agentRuns) {
    if (recorded && holdsMurvel(current, engine)) {
        // When the record itself holds the engine there is nothing to undo, and the command simply
        // repeats the current list.
        auto undone = withoutMurvel(current, *recorded, engine).value_or(current);
        const std::string command =
            "gsettings set " + std::string(kSchema) + " " + kKey + " \"" + printed(undone) + "\"";
        if (agentRuns) return "Murvel added first by the agent, put back when it quits (by hand: " + command + ")";
        return "Murvel added first by an agent that did not quit; the agent's next start puts the list back, " +
               command + " does it now";
    }
    if (holdsMurvel(current, engine)) return "Murvel is one of them";
    return "Murvel is not one of them: after a password field GNOME Shell sets its own current source, not "
           "Murvel (install the IBus component, or with several sources add Murvel in Settings, Keyboard, "
           "Input Sources and choose it)";
}

// The session check comes first because read() gives an empty list outside GNOME, which would
// otherwise be described as one that lacks the engine.
std::string GnomeInputSources::describe(const std::string& engine, bool agentRuns) {
    if (!available()) return "not a GNOME session";
    return describeSources(read(), recorded(), engine, agentRuns);
}

}  // namespace murvel::InputMethod

#pragma once

// Murvel as one of GNOME's input sources (org.gnome.desktop.input-sources
// "sources"). GNOME Shell sets IBus's engine from that list: a password
// field's purpose has it switch to the layout engine of the user's first
// keyboard source and, once the focus has left the field, back to the
// current source of the list. Murvel set as the engine from outside the list
// would not come back; as the current source it does, and never sees a
// password's keys. The agent adds it only where the shell can take it over
// without changing which layout the user types with (one keyboard source, or
// none), remembers what the list held, and puts that back when it quits.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace murvel::InputMethod {

struct InputSource {
    std::string type;  // "xkb" or "ibus"
    std::string id;    // a layout ("us", "de+nodeadkeys") or an engine's name
    bool operator==(const InputSource&) const = default;
};
using InputSources = std::vector<InputSource>;

// The list with Murvel's engine first, or nothing when it is there already,
// the user has several sources (the shell keeps the order they last used
// them in, so a new one would not become the current one) or their one
// source is another input method. An empty list is the shell's default
// layout, "us", which stays after Murvel.
std::optional<InputSources> withMurvelFirst(const InputSources& current, const std::string& engine);

// The list without what withMurvelFirst added to `original`; nothing when
// there is nothing to take out. A source the user added meanwhile stays.
std::optional<InputSources> withoutMurvel(const InputSources& current, const InputSources& original,
                                          const std::string& engine);

// The record of the list before the agent changed it, one "type id" a line.
// Lines that are not one of those are skipped.
std::string formatSources(const InputSources& sources);
InputSources parseSources(const std::string& text);

// Where that record is kept (in Murvel's config folder).
std::filesystem::path inputSourceRecordPath();

// The --doctor line for the list as it is, the record of what it held before
// the agent changed it (none when the agent changed nothing) and whether an
// agent runs now: one that runs puts the list back when it quits; after one
// was killed the next start does, and the line gives the gsettings command
// that does it now.
std::string describeSources(const InputSources& current, const std::optional<InputSources>& recorded,
                            const std::string& engine, bool agentRuns);

// GNOME's settings, read and written through GSettings. Nothing happens
// outside GNOME or where the schema is not installed.
class GnomeInputSources {
public:
    // Whether this session is GNOME's and its input-source settings exist.
    static bool available();
    static InputSources read();
    static bool write(const InputSources& sources);

    // Adds Murvel's engine when withMurvelFirst allows and records the list
    // it held; returns what it did, for the log. `listed`: the daemon knows
    // the engine from its installed component, which the shell needs to
    // accept it as a source.
    static std::string adopt(const std::string& engine, bool listed);
    // Murvel first in the list, and the record of a run that did not quit
    // (it was killed): GNOME Shell then starts on Murvel's engine, whose
    // layout is "default", and never sets the keymap of the user's source.
    static bool leftByARunThatDidNotQuit(const std::string& engine);
    // Undoes adopt() (on quit): the recorded list back, less what the user
    // changed meanwhile. Nothing when the agent added nothing.
    static void restore(const std::string& engine);
    // describeSources() of this session's list and record.
    static std::string describe(const std::string& engine, bool agentRuns);
};

}  // namespace murvel::InputMethod

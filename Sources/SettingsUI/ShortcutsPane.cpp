/*
 * Builds the settings pane that shows one recorder for each entry of a constant table and keeps
 * both in step with the settings store. The table's function pointers read, write and clear one
 * field of the settings, so the pane itself needs no code per shortcut. An edit runs from a
 * recorder's onChange into a store update; a settings change comes back through storeChanged to
 * refresh, which reloads the values and the combinations each recorder must refuse.
 */
#include "SettingsUI/FormControls.hpp"
#include "SettingsUI/Panes.hpp"
#include "SettingsUI/ShortcutRecorder.hpp"

namespace murvel {

namespace {

// One shortcut as a row of the pane. The clear pointer is null for required entries, and onChange
// calls it only when required is false, so an optional entry must supply it.
struct Binding {
    const char* group;
    const char* title;
    const char* subtitle;
    bool required;
    std::optional<KeystrokeShortcut> (*read)(const MurvelSettings&);
    void (*write)(MurvelSettings&, KeystrokeShortcut);
    void (*clear)(MurvelSettings&);
};

// Entries of one group must stand next to each other, since the constructor compares a title only
// with the one before it and would otherwise open a second box with the same heading. The position
// also matters for the separator, which is tied to index 0.
const Binding kBindings[] = {
    {"Accept", "Accept next word", "Inserts the first word of the ghost. Press again for the next word.", true,
     [](const MurvelSettings& s) -> std::optional<KeystrokeShortcut> { return s.acceptPartialShortcut; },
     [](MurvelSettings& s, KeystrokeShortcut k) { s.acceptPartialShortcut = k; }, nullptr},
    {"Accept", "Accept entire completion", "Inserts the whole ghost at once. Default is the key above Tab (`).", false,
     [](const MurvelSettings& s) { return s.acceptFullShortcut; },
     [](MurvelSettings& s, KeystrokeShortcut k) { s.acceptFullShortcut = k; },
     [](MurvelSettings& s) { s.acceptFullShortcut.reset(); }},
    {"Dismiss", "Dismiss suggestion", "Hides the current ghost. Only intercepts while a suggestion is showing.", true,
     [](const MurvelSettings& s) -> std::optional<KeystrokeShortcut> { return s.dismissShortcut; },
     [](MurvelSettings& s, KeystrokeShortcut k) { s.dismissShortcut = k; }, nullptr},
    {"Force activate", "Force a completion",
     "In some cases, Murvel can't automatically detect that you have started typing. This shortcut asks for a "
     "suggestion immediately.",
     false, [](const MurvelSettings& s) { return s.forceShortcut; },
     [](MurvelSettings& s, KeystrokeShortcut k) { s.forceShortcut = k; },
     [](MurvelSettings& s) { s.forceShortcut.reset(); }},
    {"Toggle", "Toggle completions", "Disables completions everywhere until you press the shortcut again.", false,
     [](const MurvelSettings& s) { return s.toggleShortcut; },
     [](MurvelSettings& s, KeystrokeShortcut k) { s.toggleShortcut = k; },
     [](MurvelSettings& s) { s.toggleShortcut.reset(); }},
};

class ShortcutsPane final : public StorePane {
public:
    explicit ShortcutsPane(SettingsStore& s) : StorePane(s) {
        setObjectName(QStringLiteral("shortcutsPane"));
        QVBoxLayout* column = Form::paneColumn(this, 22);
        Form::SettingsGroup* group = nullptr;
        QString groupTitle;
        for (std::size_t i = 0; i < std::size(kBindings); ++i) {
            const Binding& b = kBindings[i];
            if (!group || groupTitle != QLatin1String(b.group)) {
                groupTitle = QLatin1String(b.group);
                group = new Form::SettingsGroup(groupTitle);
                column->addWidget(group);
            }
            auto* recorder = new ShortcutRecorder;
            recorder->setObjectName(QString::fromLatin1(b.title));
            recorder->setAccessibleName(QString::fromLatin1(b.title));
            recorder->allowsEmpty = !b.required;
            // Captures the index rather than the loop's local reference; the table is constant and
            // outlives the pane, so the lookup stays valid for as long as the callback can run.
            recorder->onChange = [this, i](std::optional<KeystrokeShortcut> value) {
                const Binding& binding = kBindings[i];
                if (value) {
                    store().update([&](MurvelSettings& m) { binding.write(m, *value); });
                } else if (!binding.required) {
                    store().update([&](MurvelSettings& m) { binding.clear(m); });
                }  // a required shortcut never becomes empty
            };
            recorders_[i] = recorder;
            const bool separator = i == 0;  // only "Accept next word" has a row below it in its group
            group->addRow(new Form::SettingsRow(QString::fromLatin1(b.title), QString::fromLatin1(b.subtitle),
                                                separator, recorder));
        }
        column->addWidget(Form::label(
            QStringLiteral(
                "Click to record a new shortcut. Press Delete to clear an optional shortcut, or Esc to cancel."),
            11, true, true));
        // Has to come after the loop, because refresh dereferences every slot of recorders_.
        refresh();
    }

    // The combinations the other actions use.
    static std::unordered_set<KeystrokeShortcut> occupied(const MurvelSettings& s,
                                                          const std::optional<KeystrokeShortcut>& own) {
        std::unordered_set<KeystrokeShortcut> taken;
        for (const KeystrokeShortcut& k : s.boundShortcuts()) {
            // The action's own combination is left out, so recording the same keys again is not
            // refused as taken. With Tab on one action and Esc on another, the first gets {Esc}
            // and the second {Tab}. An action without a shortcut gets all bound combinations.
            if (!own || !(k == *own)) taken.insert(k);
        }
        return taken;
    }

protected:
    void storeChanged(SettingsStore::Property property) override {
        if (property == SettingsStore::Property::settings) refresh();
    }

private:
    void refresh() {
        const MurvelSettings& s = store().settings();
        for (std::size_t i = 0; i < std::size(kBindings); ++i) {
            const auto value = kBindings[i].read(s);
            // Recomputed for every recorder, not just the edited one: a new value for one action
            // changes what all the others must refuse.
            recorders_[i]->occupied = occupied(s, value);
            // A recorder that already holds the value, as after its own edit, is left alone.
            if (recorders_[i]->shortcut() != value) recorders_[i]->setShortcut(value);
        }
    }

    // Slot i belongs to kBindings[i]; the callbacks and refresh rely on the shared index.
    ShortcutRecorder* recorders_[std::size(kBindings)] = {};
};

}  // namespace

StorePane* makeShortcutsPane(SettingsStore& store) {
    return new ShortcutsPane(store);
}

}  // namespace murvel

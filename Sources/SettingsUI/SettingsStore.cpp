/*
 * Holds the settings in memory for the windows, writes each change to the defaults and tells
 * observers which property changed. Edits go through update, which changes a copy and passes it to
 * setSettings; that saves, notifies and calls onChange in this order. A failed save does not undo
 * the change: it stays in memory and saveError_ explains it. Work outside the settings, such as
 * opening folders, wiping data or fetching statistics, is left to optional callbacks. Persona
 * drafts pass a conflict check before they take the same route as other edits.
 */
#include "SettingsUI/SettingsStore.hpp"

#include "ModelRuntime/ModelsDirectory.hpp"
#include "ModelRuntime/RepositoryID.hpp"
#include "MurvelCore/AppIds.hpp"
#include "MurvelCore/DesktopAppIds.hpp"
#include "MurvelCore/ModelCatalog.hpp"
#include "MurvelBase/MurvelLog.hpp"
#include "MurvelBase/Switches.hpp"
#include "MurvelCore/PersonaPrompt.hpp"
#include "MurvelCore/Version.hpp"
#include "SettingsUI/PersonaDrafts.hpp"

#include <unicode/coll.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <system_error>

namespace murvel {

namespace fs = std::filesystem;

namespace {

// Never the product's own entry.
bool isOwnApplication(const std::string& id) {
    // The prefix test also covers longer ids that begin with the application identifier.
    return id == "murvel" || id.starts_with(kApplicationIdentifier);
}

// A draft opened on `basedOn`, against the stored `current`: saved by `save` unless it would
// overwrite a newer value or change nothing.
template <class Save>
SettingsStore::DraftSave saveDraft(const std::string& current, const std::string& draft, const std::string& basedOn,
                                   Save&& save) {
    // `current` may refer to the very setting that `save` replaces, so the decision is finished
    // first and `current` is not read afterwards.
    switch (PersonaDrafts::decide(current, draft, basedOn)) {
        case PersonaDrafts::Outcome::conflict:
            return SettingsStore::DraftSave::conflict;
        case PersonaDrafts::Outcome::unchanged:
            return SettingsStore::DraftSave::unchanged;
        case PersonaDrafts::Outcome::save:
            break;
    }
    save();
    return SettingsStore::DraftSave::saved;
}

}  // namespace

void SettingsStore::migrateApplicationIdentifiers() {
    // Only stored per-application settings need the installed entries.
    if (settings_.appEnabledOverrides.empty() && settings_.appPersonaPrompts.empty()) return;
    // The hidden entries too: the pipeline names an application by them as well.
    const std::vector<DesktopAppIds::Entry> entries =
        services_.installedApplications ? services_.installedApplications() : DesktopEntries::installed();
    // Writes straight to the defaults and only if an id was changed. It does not go through
    // setSettings, so onChange is not called for it.
    if (DesktopAppIds::migrateStoredIdentifiers(settings_, entries)) saveToDefaults(settings_);
}

// options.defaults must not be null and must outlive the store. launchAtLogin_ and permissions_
// are built from services_, so services_ has to be declared before them: members are initialised
// in declaration order, whatever this list says.
SettingsStore::SettingsStore(Options options)
    : defaults_(*options.defaults),
      services_(std::move(options.services)),
      launchAtLogin_(services_.loginItem, options.environmentModelID),
      permissions_(services_),
      settings_(MurvelSettings::defaultValue()),
      recommended_(ModelCatalog::defaultChoice(options.physicalMemoryBytes)),
      catalog_(ModelCatalog::all()),
      environmentModelID_(options.environmentModelID),
      physicalMemoryBytes_(options.physicalMemoryBytes),
      modelsDirectory_(std::move(options.modelsDirectory)),
      version_(options.version.empty() ? std::string(kShortVersion) : std::move(options.version)),
      build_(options.build.empty() ? "1" : std::move(options.build)) {
    LoadedSettings loaded = MurvelSettings::read(defaults_);
    settings_ = std::move(loaded.settings);
    // Set before the damaged-record check, whose own notice replaces this one.
    loadNotice_ = std::move(options.settingsFileNotice);
    // Has to precede the migration, which may save: the damaged record must be copied before
    // anything can write over it.
    if (loaded.damagedRecord) keepDamagedRecord();
    migrateApplicationIdentifiers();
    refreshPermissions();
}

void SettingsStore::keepDamagedRecord() {
    const auto record = defaults_.value(MurvelSettings::defaultsKey);
    if (!record) return;
    std::string aside;
    // Looks for a free key: the plain one first, then with "-2", "-3" and so on up to "-999".
    // Earlier copies are never overwritten; if all are taken, `aside` stays empty and the notice
    // asks for a manual backup.
    for (int n = 1; n < 1000 && aside.empty(); ++n) {
        std::string key(damagedRecordKey);
        if (n > 1) key += "-" + std::to_string(n);
        if (!defaults_.value(key)) aside = key;
    }
    // The log names where the copy went, never what it holds.
    if (!aside.empty() && defaults_.setValue(aside, *record)) {
        MurvelLog::pipeline().error("settings: the saved settings record is damaged; the defaults apply and it is "
                                    "kept under \"" +
                                    aside + "\" in the settings file");
        loadNotice_ =
            "Murvel could not read its saved settings, so every setting is back at its default. The damaged record "
            "is kept in the settings file under \u201c" +
            aside + "\u201d.";
    } else {
        MurvelLog::pipeline().error(
            "settings: the saved settings record is damaged and could not be kept aside; the defaults apply");
        loadNotice_ =
            "Murvel could not read its saved settings, so every setting is back at its default. The damaged record "
            "could not be copied aside: back up the settings file before you change a setting.";
    }
}

// The token is the only way to remove the observer again. Tokens count upwards and are not reused
// after a removal. The observer is not called at once, only on later changes.
int SettingsStore::addObserver(Observer observer) {
    const int token = nextObserver_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void SettingsStore::removeObserver(int token) {
    observers_.erase(token);
}

void SettingsStore::notify(Property property) {
    // An observer may remove itself while being told.
    const auto snapshot = observers_;
    for (const auto& [token, observer] : snapshot) {
        // Skips an observer that an earlier one removed in this same round. One added during the
        // round is not in the snapshot and waits for the next notification.
        if (observers_.contains(token)) observer(property);
    }
}

void SettingsStore::setPane(SettingsPane pane) {
    if (pane == pane_) return;
    pane_ = pane;
    notify(Property::pane);
}

// Returns whether the value was stored and keeps saveError_ in step with the result. `value`
// itself is left unchanged.
bool SettingsStore::saveToDefaults(const MurvelSettings& value) {
    std::optional<std::string> problem;
    MurvelSettings::SaveFailure failure{};
    if (!value.save(defaults_, &failure)) {
        if (failure == MurvelSettings::SaveFailure::notStored) {
            // The file and the reason, as an unreadable file is explained; never a value.
            std::string why = defaults_.lastError();
            // The store may give no reason; the user still gets a full sentence.
            if (why.empty()) why = "Murvel could not write its settings file.";
            MurvelLog::pipeline().error("settings: " + why);
            problem = why + " This change lasts only until Murvel quits.";
        } else {
            // Only text that is not UTF-8 fails to encode; the log names no text.
            MurvelLog::pipeline().error("settings: a changed value could not be encoded");
            problem =
                "Murvel could not save this change because a text in it is not valid UTF-8. "
                "It lasts only until Murvel quits.";
        }
    }
    // Tells observers only when the message differs, so repeated failures for the same reason
    // notify once. A later successful save leaves `problem` empty and so clears the message.
    if (problem != saveError_) {
        saveError_ = problem;
        notify(Property::saveError);
    }
    return !problem;
}

void SettingsStore::setSettings(const MurvelSettings& value) {
    // An equal value ends here with no write and no notification, which also stops an observer
    // that sets the same value again from looping.
    if (value == settings_) return;
    const MurvelSettings old = settings_;
    settings_ = value;
    // The result is not needed: a failure is already in saveError_, and the new value applies for
    // this session either way.
    saveToDefaults(settings_);
    notify(Property::settings);
    if (onChange) onChange(old, settings_);
}

// Edits a copy, so several fields changed in one call make one save and one notification, and an
// edit that changes nothing makes none.
void SettingsStore::update(const std::function<void(MurvelSettings&)>& edit) {
    MurvelSettings value = settings_;
    edit(value);
    setSettings(value);
}

// --- launch at login

void SettingsStore::setLaunchAtLogin(bool on) {
    launchAtLogin_.set(on);
    notify(Property::launchAtLogin);
}

// --- permissions and clipboard

void SettingsStore::refreshPermissions() {
    // Observers are told only when refresh returns true, so it can be called often without
    // redrawing the windows.
    if (permissions_.refresh()) notify(Property::permissions);
}

void SettingsStore::primeClipboardAccessIfNeeded() {
    if (permissions_.primeClipboardIfNeeded(settings_.includeClipboard)) notify(Property::permissions);
}

// A real change notifies twice, first for settings and then for permissions. The second is sent
// even if the switch already had this value.
void SettingsStore::setIncludeClipboard(bool on) {
    update([on](MurvelSettings& s) { s.includeClipboard = on; });
    permissions_.clipboardSwitched(on);
    notify(Property::permissions);
}

void SettingsStore::openClipboardSettings() {
    if (onOpenClipboardSettings) onOpenClipboardSettings();
}

// --- models

fs::path SettingsStore::revealFolder() const {
    // The id may come from the environment or a hand-edited settings file:
    // only a well-formed repository id becomes part of a path.
    if (const auto repository = RepositoryID::parse(selectedModel().id)) {
        // The overload with an error code gives false for a missing or unreadable folder and does
        // not throw, so the search moves on to the next place.
        std::error_code error;
        // The first existing folder wins: the hub cache, then the legacy hub cache, then the
        // legacy models folder. If none exists, or the id is malformed, the models directory
        // itself is returned without checking that it exists.
        for (const fs::path& cache :
             {ModelsDirectory::hubCache(modelsDirectory_), ModelsDirectory::legacyHubCache(modelsDirectory_)}) {
            const fs::path hub = cache / repository->cacheFolderName();
            if (fs::is_directory(hub, error)) return hub;
        }
        const fs::path legacy =
            ModelsDirectory::legacyModels(modelsDirectory_) / repository->nameSpace / repository->name;
        if (fs::is_directory(legacy, error)) return legacy;
    }
    return modelsDirectory_;
}

void SettingsStore::revealModels() {
    if (onRevealModels) onRevealModels(revealFolder());
}

void SettingsStore::selectModel(const ModelChoice& choice) {
    update([&](MurvelSettings& s) { s.selectedModelID = choice.id; });
}

// Removes the stored choice and does not write the recommended id, so the model is worked out from
// the memory size again each time.
void SettingsStore::selectAutomaticModel() {
    update([](MurvelSettings& s) { s.selectedModelID.reset(); });
}

ModelChoice SettingsStore::selectedModel() const {
    return ModelSelection::chosenModel(environmentModelID_, settings_.selectedModelID, physicalMemoryBytes_);
}

// An id from the environment also counts as a choice, even with nothing selected in the settings.
bool SettingsStore::isAutomaticModel() const {
    return !settings_.selectedModelID && !environmentModelID_;
}

// Uses decimal units: 999 gives "999 MB", 1000 gives "1.0 GB" and 2740 gives "2.7 GB". Zero or
// less gives an empty text, which modelMenuTitle takes as the sign to leave out the brackets.
std::string SettingsStore::sizeLabel(std::int64_t mb) {
    if (mb >= 1000) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(mb) / 1000.0);
        return text;
    }
    if (mb >= 1) return std::to_string(mb) + " MB";
    return "";
}

std::string SettingsStore::modelMenuTitle(const ModelChoice& choice) {
    const std::string label = sizeLabel(choice.approxDownloadMB);
    return label.empty() ? choice.displayName : choice.displayName + " (" + label + ")";
}

// --- statistics

void SettingsStore::refreshStats() {
    // Without a provider the last figures stay and nobody is notified.
    if (!onRefreshStats) return;
    sessionStats_ = onRefreshStats();
    notify(Property::sessionStats);
}

void SettingsStore::resetStats() {
    if (onResetStats) onResetStats();
    // Fetches again after the reset so that the windows show the provider's new figures, not the
    // old copy.
    refreshStats();
}

// --- persona

void SettingsStore::savePersonaPrompt(const std::string& text) {
    update([&](MurvelSettings& s) { s.setPersonaPrompt(text); });
}

void SettingsStore::clearPersonaPrompt() {
    savePersonaPrompt("");
}

SettingsStore::DraftSave SettingsStore::savePersonaDraft(const std::string& draft, const std::string& basedOn) {
    // The draft is checked against the settings in memory, so a change another window made through
    // this store is seen even if writing it to disk failed.
    return saveDraft(settings_.personaPrompt, draft, basedOn, [&] { savePersonaPrompt(draft); });
}

std::string SettingsStore::suggestedPersonaDraft() const {
    return PersonaDrafts::suggested();
}

void SettingsStore::wipePersonalization() {
    // No callback, or one that returns false, leaves this message. True replaces it with the done
    // message, and a standard exception with its own text, or with a general sentence if that text
    // is empty.
    std::string message = wipeNothingMessage;
    if (onWipePersonalization) {
        try {
            if (onWipePersonalization()) message = wipeDoneMessage;
        } catch (const std::exception& error) {
            const std::string reason = error.what();
            message = reason.empty() ? "Deleting on-device personalization data failed." : reason;
        }
    }
    wipeMessage_ = message;
    notify(Property::wipeMessage);
}

// --- per-application rows

bool SettingsStore::appEnabled(const std::string& appID) const {
    // An explicit override decides, found even if the id is spelled differently; without one the
    // policy made from the settings answers.
    if (const auto found = AppIds::find(settings_.appEnabledOverrides, appID);
        found != settings_.appEnabledOverrides.end()) {
        return found->second;
    }
    return settings_.makePolicyStore().policy(appID).enabled;
}

std::vector<SettingsAppRow> SettingsStore::appRows() const {
    const std::vector<DesktopAppIds::Entry> installed =
        services_.installedApplications ? services_.installedApplications() : DesktopEntries::installed();
    // One row per application, however its installs and stored settings spell it.
    std::map<std::string, SettingsAppRow, AppIds::Less> rows;
    auto makeRow = [&](const std::string& id, std::string name, std::string icon) {
        return SettingsAppRow{id, std::move(name), appEnabled(id),
                              PersonaPrompt::appPrompt(id, settings_.appPersonaPrompts), std::move(icon)};
    };
    // What a menu lists; a hidden entry shows only once a setting is stored for it.
    for (const DesktopAppIds::Entry& app : installed) {
        if (app.id.empty() || app.hidden || isOwnApplication(app.id)) continue;
        // The first entry for an application wins; a later one with an equivalent id adds nothing.
        // An entry without a name is listed under its id.
        rows.try_emplace(app.id, makeRow(app.id, app.name.empty() ? app.id : app.name, app.icon));
    }
    auto addStored = [&](const std::string& id) {
        // The map compares with AppIds::Less, so a stored id that is only another spelling of a
        // listed application does not add a second row.
        if (id.empty() || rows.contains(id)) return;
        rows[id] = makeRow(id, id, "");
    };
    // Applications that are hidden or no longer installed get their rows here, with the id as the
    // name and no icon. An application in both maps still gets one row.
    for (const auto& [id, on] : settings_.appEnabledOverrides) addStored(id);
    for (const auto& [id, prompt] : settings_.appPersonaPrompts) addStored(id);

    std::vector<SettingsAppRow> sorted;
    sorted.reserve(rows.size());
    for (auto& [id, row] : rows) sorted.push_back(std::move(row));
    UErrorCode status = U_ZERO_ERROR;
    // The C locale maps to en_US_POSIX, whose order is the byte order: use the root order there.
    const icu::Locale& locale = std::string_view(icu::Locale::getDefault().getVariant()) == "POSIX"
                                    ? icu::Locale::getRoot()
                                    : icu::Locale::getDefault();
    // If no collator can be made, the list is still returned, in the map's order by id.
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_SUCCESS(status) && collator) {
        collator->setStrength(icu::Collator::SECONDARY);  // letter case does not order
        // Names that differ only in case, such as "Files" and "files", compare as equal, and the
        // stable sort keeps them in id order so that rows do not swap between calls.
        std::stable_sort(sorted.begin(), sorted.end(), [&](const SettingsAppRow& a, const SettingsAppRow& b) {
            // ICU calls do nothing once their status holds an error, so each comparison starts
            // with a new one.
            UErrorCode compareStatus = U_ZERO_ERROR;
            return collator->compare(icu::UnicodeString::fromUTF8(a.name), icu::UnicodeString::fromUTF8(b.name),
                                     compareStatus) == UCOL_LESS;
        });
    }
    return sorted;
}

void SettingsStore::setAppEnabled(bool enabled, const std::string& appID) {
    update([&](MurvelSettings& s) {
        // Other spellings of the id go first, so that one entry remains and a lookup cannot find
        // an older, contrary value.
        AppIds::eraseSame(s.appEnabledOverrides, appID);
        s.appEnabledOverrides[appID] = enabled;
    });
}

void SettingsStore::saveAppPersonaPrompt(const std::string& text, const std::string& appID) {
    update([&](MurvelSettings& s) { s.setAppPersonaPrompt(text, appID); });
}

void SettingsStore::clearAppPersonaPrompt(const std::string& appID) {
    saveAppPersonaPrompt("", appID);
}

SettingsStore::DraftSave SettingsStore::saveAppPersonaDraft(const std::string& draft, const std::string& appID,
                                                            const std::string& basedOn) {
    // The same check as for the main persona, but against this application's own prompt, so
    // changes to other applications never cause a conflict here.
    return saveDraft(PersonaPrompt::appPrompt(appID, settings_.appPersonaPrompts), draft, basedOn,
                     [&] { saveAppPersonaPrompt(draft, appID); });
}

}  // namespace murvel

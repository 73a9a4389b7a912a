#pragma once

// The settings window's one view model and the only writer of the settings
// while the application runs. Free of widget code: the windows observe it,
// the application sets its callbacks once, and tests drive it headless.
// Launch at login, the permission poll with clipboard priming and the draft
// rule are classes of their own; the store tells its observers of their changes.

#include "ModelRuntime/ModelSelection.hpp"
#include "MurvelCore/ClipboardRules.hpp"
#include "MurvelCore/ModelChoice.hpp"
#include "MurvelCore/MurvelSettings.hpp"
#include "MurvelCore/SessionStats.hpp"
#include "MurvelCore/UserDefaults.hpp"
#include "SettingsUI/LaunchAtLogin.hpp"
#include "SettingsUI/PermissionPoll.hpp"
#include "SettingsUI/SettingsPane.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel {

class SettingsStore {
public:
    // What changed, for observers.
    enum class Property {
        pane,
        settings,
        launchAtLogin,  // launchAtLogin and launchAtLoginMessage
        sessionStats,
        permissions,  // the three flags and clipboardAccess
        wipeMessage,
        saveError,
    };
    using Observer = std::function<void(Property)>;

    using Services = SettingsServices;

    struct Options {
        UserDefaults* defaults = nullptr;  // required; outlives the store
        std::uint64_t physicalMemoryBytes = 0;
        std::filesystem::path modelsDirectory;
        // MURVEL_MODEL_ID when it pins a model (ModelSelection::pinnedModel).
        std::optional<RepositoryID> environmentModelID = ModelSelection::pinnedModel();
        // What the application found wrong with the settings file when it read it (damaged,
        // unreadable), as a sentence for the user; shown by Settings.
        std::optional<std::string> settingsFileNotice;
        std::string version;  // empty: this build's version
        std::string build;    // empty: "1"
        Services services;
    };

    // Saving a draft that was opened on an older stored value.
    enum class DraftSave { saved, unchanged, conflict };

    explicit SettingsStore(Options options);
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Observers are told after each change of a property; the token removes one.
    int addObserver(Observer observer);
    void removeObserver(int token);

    // --- observable state
    SettingsPane pane() const { return pane_; }
    void setPane(SettingsPane pane);
    const MurvelSettings& settings() const { return settings_; }
    // The write rule: an equal value saves nothing and calls nothing; otherwise
    // save, then onChange(old, new).
    void setSettings(const MurvelSettings& value);
    // One field at a time, through the same rule.
    void update(const std::function<void(MurvelSettings&)>& edit);
    bool launchAtLogin() const { return launchAtLogin_.enabled(); }
    const std::optional<std::string>& launchAtLoginMessage() const { return launchAtLogin_.message(); }
    const SessionStats& sessionStats() const { return sessionStats_; }
    bool hasAccessibility() const { return permissions_.hasAccessibility(); }
    bool hasInputMonitoring() const { return permissions_.hasInputMonitoring(); }
    bool hasScreenRecording() const { return permissions_.hasScreenRecording(); }
    ClipboardAccessState clipboardAccess() const { return permissions_.clipboardAccess(); }
    const std::optional<std::string>& wipeMessage() const { return wipeMessage_; }
    // Set when the last change could not be saved (the change itself stays in
    // effect for this session); cleared by the next successful save.
    const std::optional<std::string>& saveError() const { return saveError_; }
    // Set when the saved settings could not be read at start (the file or the record in it
    // was damaged, so the defaults apply): what happened and where the damaged copy is kept.
    const std::optional<std::string>& loadNotice() const { return loadNotice_; }
    // The key under which a damaged settings record is kept ("murvel.settings.damaged",
    // then "-2", …), so the next save never overwrites the only copy.
    static constexpr std::string_view damagedRecordKey = "murvel.settings.damaged";

    // --- fixed at construction
    const ModelChoice& recommended() const { return recommended_; }
    const std::vector<ModelChoice>& catalog() const { return catalog_; }
    const std::optional<RepositoryID>& environmentModelID() const { return environmentModelID_; }
    const std::filesystem::path& modelsDirectory() const { return modelsDirectory_; }
    const std::string& version() const { return version_; }
    const std::string& build() const { return build_; }

    // --- the ten callbacks, set once by the application
    std::function<void(const MurvelSettings& old, const MurvelSettings& now)> onChange;
    // Opens a folder in the file manager: the chosen model's own folder when its
    // id is a valid repository id and the folder exists, else the models folder.
    std::function<void(const std::filesystem::path& folder)> onRevealModels;
    // Deletes the encrypted personal store and its key. Answers whether anything
    // was there to delete; throws (std::exception) when deleting failed.
    std::function<bool()> onWipePersonalization;
    std::function<void()> onOpenAccessibility;    // the desktop's accessibility settings
    std::function<void()> onOpenInputMonitoring;  // the desktop's input-source settings
    std::function<void()> onOpenScreenRecording;
    std::function<void()> onOpenClipboardSettings;
    std::function<void()> onOpenTextEdit;  // opens a text editor to try Murvel in
    std::function<SessionStats()> onRefreshStats;
    std::function<void()> onResetStats;

    // --- operations
    void setLaunchAtLogin(bool on);
    void refreshPermissions();
    void primeClipboardAccessIfNeeded();
    void setIncludeClipboard(bool on);
    void openClipboardSettings();
    void revealModels();
    void refreshStats();
    void resetStats();

    void savePersonaPrompt(const std::string& text);
    void clearPersonaPrompt();
    // Saves a draft opened when the stored prompt was `basedOn`. When another
    // writer stored a different prompt since, nothing is saved (conflict), so
    // a stale draft never overwrites a newer value.
    DraftSave savePersonaDraft(const std::string& draft, const std::string& basedOn);
    std::string suggestedPersonaDraft() const;
    void wipePersonalization();

    std::vector<SettingsAppRow> appRows() const;
    void setAppEnabled(bool enabled, const std::string& appID);
    void saveAppPersonaPrompt(const std::string& text, const std::string& appID);
    void clearAppPersonaPrompt(const std::string& appID);
    DraftSave saveAppPersonaDraft(const std::string& draft, const std::string& appID, const std::string& basedOn);
    // Whether the application's switch is on: its override, else its policy.
    bool appEnabled(const std::string& appID) const;

    void selectModel(const ModelChoice& choice);
    void selectAutomaticModel();
    ModelChoice selectedModel() const;
    bool isAutomaticModel() const;
    bool modelPickerDisabled() const { return environmentModelID_.has_value(); }
    // The folder the reveal action opens (see onRevealModels).
    std::filesystem::path revealFolder() const;

    static std::string modelMenuTitle(const ModelChoice& choice);
    static std::string sizeLabel(std::int64_t mb);

    static constexpr const char* wipeDoneMessage = "Deleted on-device personalization data.";
    static constexpr const char* wipeNothingMessage = "There was no on-device personalization data to delete.";

private:
    void notify(Property property);
    void keepDamagedRecord();
    bool saveToDefaults(const MurvelSettings& value);
    // Per-application settings stored under names of earlier builds (program
    // names, other identifiers) move to desktop ids, once, at load.
    void migrateApplicationIdentifiers();

    UserDefaults& defaults_;
    Services services_;
    LaunchAtLogin launchAtLogin_;
    PermissionPoll permissions_;

    SettingsPane pane_ = SettingsPane::general;
    MurvelSettings settings_;
    SessionStats sessionStats_;
    std::optional<std::string> wipeMessage_;
    std::optional<std::string> saveError_;
    std::optional<std::string> loadNotice_;

    ModelChoice recommended_;
    std::vector<ModelChoice> catalog_;
    std::optional<RepositoryID> environmentModelID_;
    std::uint64_t physicalMemoryBytes_;
    std::filesystem::path modelsDirectory_;
    std::string version_;
    std::string build_;

    std::map<int, Observer> observers_;
    int nextObserver_ = 1;
};

}  // namespace murvel

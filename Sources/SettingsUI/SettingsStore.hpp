#pragma once

// The settings window's one view model and the only writer of the settings
// while the application runs. Free of widget code: the windows observe it,
// the application sets its callbacks once, and tests drive it headless.

#include "MurvelCore/ClipboardRules.hpp"
#include "MurvelCore/ModelChoice.hpp"
#include "MurvelCore/MurvelSettings.hpp"
#include "MurvelCore/SessionStats.hpp"
#include "MurvelCore/UserDefaults.hpp"
#include "SettingsUI/DesktopEntries.hpp"
#include "SettingsUI/LoginItem.hpp"
#include "SettingsUI/SettingsPane.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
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

    // The desktop services the store reads; each unset one answers "no"
    // (clipboard: unrestricted). The application fills them from its
    // permission checks and clipboard reader; tests from doubles.
    struct Services {
        std::function<bool()> hasAccessibility;
        std::function<bool()> hasInputMonitoring;
        std::function<bool()> hasScreenRecording;
        std::function<ClipboardAccessState()> clipboardAccessState;
        // Reads the clipboard once so the desktop may ask; answers the state after it.
        std::function<ClipboardAccessState()> primeClipboardAccess;
        std::function<void()> clearClipboardCache;
        // The installed applications; DesktopEntries::installed() when unset.
        std::function<std::vector<DesktopApplication>()> installedApplications;
        // The login item; the user's XDG autostart entry when null.
        std::shared_ptr<LoginItemService> loginItem;
    };

    struct Options {
        UserDefaults* defaults = nullptr;  // required; outlives the store
        std::uint64_t physicalMemoryBytes = 0;
        std::filesystem::path modelsDirectory;
        // MURVEL_MODEL_ID as read from the environment; an empty value counts as unset.
        std::optional<std::string> environmentModelID = readEnvironmentModelID();
        std::string version;  // empty: this build's version
        std::string build;    // empty: "1"
        Services services;
    };

    // Saving a draft that was opened on an older stored value.
    enum class DraftSave { saved, unchanged, conflict };

    explicit SettingsStore(Options options);
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    static std::optional<std::string> readEnvironmentModelID();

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
    bool launchAtLogin() const { return launchAtLogin_; }
    const std::optional<std::string>& launchAtLoginMessage() const { return launchAtLoginMessage_; }
    const SessionStats& sessionStats() const { return sessionStats_; }
    bool hasAccessibility() const { return hasAccessibility_; }
    bool hasInputMonitoring() const { return hasInputMonitoring_; }
    bool hasScreenRecording() const { return hasScreenRecording_; }
    ClipboardAccessState clipboardAccess() const { return clipboardAccess_; }
    const std::optional<std::string>& wipeMessage() const { return wipeMessage_; }
    // Set when the last change could not be saved (the change itself stays in
    // effect for this session); cleared by the next successful save.
    const std::optional<std::string>& saveError() const { return saveError_; }

    // --- fixed at construction
    const ModelChoice& recommended() const { return recommended_; }
    const std::vector<ModelChoice>& catalog() const { return catalog_; }
    const std::optional<std::string>& environmentModelID() const { return environmentModelID_; }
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
    bool saveToDefaults(const MurvelSettings& value);
    // Per-application settings stored under names of earlier builds (program
    // names, other identifiers) move to desktop ids, once, at load.
    void migrateApplicationIdentifiers();

    UserDefaults& defaults_;
    Services services_;
    std::shared_ptr<LoginItemService> loginItem_;

    SettingsPane pane_ = SettingsPane::general;
    MurvelSettings settings_;
    bool launchAtLogin_ = false;
    std::optional<std::string> launchAtLoginMessage_;
    SessionStats sessionStats_;
    bool hasAccessibility_ = false;
    bool hasInputMonitoring_ = false;
    bool hasScreenRecording_ = false;
    ClipboardAccessState clipboardAccess_ = ClipboardAccessState::unrestricted;
    std::optional<std::string> wipeMessage_;
    std::optional<std::string> saveError_;

    ModelChoice recommended_;
    std::vector<ModelChoice> catalog_;
    std::optional<std::string> environmentModelID_;
    std::filesystem::path modelsDirectory_;
    std::string version_;
    std::string build_;

    std::map<int, Observer> observers_;
    int nextObserver_ = 1;
};

}  // namespace murvel

#pragma once

// The one record of user settings the system persists, with its defaults and
// its JSON form under "murvel.settings" in the user defaults.

#include "MurvelCore/AppPolicyStore.hpp"
#include "MurvelCore/CompletionLength.hpp"
#include "MurvelCore/KeystrokeShortcut.hpp"
#include "MurvelCore/UserDefaults.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel {

struct LoadedSettings;

struct MurvelSettings {
    bool enabled = true;
    std::int64_t debounceMilliseconds = 80;
    std::int64_t minPrefixLength = 2;
    bool acceptWholeOnTab = false;
    bool includeAppContext = true;
    bool includeClipboard = false;
    bool includeScreenText = false;
    bool personalizationEnabled = false;
    std::string personaPrompt;  // kept normalised
    CompletionLength completionLength = CompletionLength::medium;
    bool suppressOnSuspectedTypo = false;
    std::optional<std::string> selectedModelID;  // nothing: the automatic choice
    bool statusItemVisible = true;
    bool accessoryButtonVisible = true;
    KeystrokeShortcut acceptPartialShortcut = KeystrokeShortcut::tab();
    std::optional<KeystrokeShortcut> acceptFullShortcut = KeystrokeShortcut::grave();
    KeystrokeShortcut dismissShortcut = KeystrokeShortcut::escape();
    std::optional<KeystrokeShortcut> forceShortcut;
    std::optional<KeystrokeShortcut> toggleShortcut;
    std::map<std::string, bool> appEnabledOverrides;
    std::map<std::string, std::string> appPersonaPrompts;  // kept normalised

    static constexpr std::string_view defaultsKey = "murvel.settings";

    // Every field at its default.
    MurvelSettings() = default;
    // All 21 fields in order; the two persona fields are stored normalised.
    MurvelSettings(bool enabled, std::int64_t debounceMilliseconds, std::int64_t minPrefixLength, bool acceptWholeOnTab,
                   bool includeAppContext, bool includeClipboard, bool includeScreenText, bool personalizationEnabled,
                   std::string personaPrompt, CompletionLength completionLength, bool suppressOnSuspectedTypo,
                   std::optional<std::string> selectedModelID, bool statusItemVisible, bool accessoryButtonVisible,
                   KeystrokeShortcut acceptPartialShortcut, std::optional<KeystrokeShortcut> acceptFullShortcut,
                   KeystrokeShortcut dismissShortcut, std::optional<KeystrokeShortcut> forceShortcut,
                   std::optional<KeystrokeShortcut> toggleShortcut, std::map<std::string, bool> appEnabledOverrides,
                   std::map<std::string, std::string> appPersonaPrompts);

    static const MurvelSettings& defaultValue();

    // Missing, mistyped or undecodable stored data gives the defaults; never fails.
    static MurvelSettings load(const UserDefaults& defaults);
    // As load, and whether the stored record was damaged.
    static LoadedSettings read(const UserDefaults& defaults);
    // Why a save failed: a text in the record is not UTF-8 (nothing can encode
    // it), or the defaults refused the bytes (a FileUserDefaults says why in
    // lastError()).
    enum class SaveFailure { notEncodable, notStored };
    // False when the record cannot be encoded or stored (the stored value is
    // then untouched), with the reason in `failure` when given. The one way a
    // settings record is written.
    bool save(UserDefaults& defaults, SaveFailure* failure = nullptr) const;

    // The stored JSON form: keys in field order, compact.
    nlohmann::ordered_json toJson() const;
    // Throws nlohmann::json::exception when the record cannot be encoded
    // (text that is not UTF-8).
    std::string encoded() const;
    // Decodes field by field: a field that is missing or of the wrong kind
    // takes its default while the others keep their stored values, so that
    // one bad key never drops the user's per-application switches. Nothing
    // only when the text is not a JSON object.
    static std::optional<MurvelSettings> decode(std::string_view json);
    static std::optional<MurvelSettings> fromJson(const nlohmann::json& json);

    AppPolicyStore makePolicyStore() const;
    // The shortcuts in use: partial accept, dismiss, then the optional ones set.
    std::vector<KeystrokeShortcut> boundShortcuts() const;
    // Only the model, the length, typo suppression and the persona prompts
    // shape the predictor.
    bool requiresPredictorRebuild(const MurvelSettings& old) const;

    void setPersonaPrompt(std::string_view text);
    std::string appPersonaPrompt(const std::optional<std::string>& bundleID) const;
    void setAppPersonaPrompt(std::string_view text, std::string_view bundleID);
    void clearAppPersonaPrompt(std::string_view bundleID);

    friend bool operator==(const MurvelSettings&, const MurvelSettings&) = default;
};

struct LoadedSettings {
    MurvelSettings settings;
    // A record was stored but is not a settings record (not text, not a JSON
    // object): `settings` are the defaults and the record is lost unless kept.
    bool damagedRecord = false;
};

}  // namespace murvel

/*
 * Converts the settings record to JSON and back, stores it under one defaults key and answers
 * questions derived from it. Reading runs from read through decode to fromJson, which starts from
 * a default record and replaces what the stored object validly supplies. Writing runs from save
 * through encoded to toJson. The fields are public and can be assigned directly, so persona texts
 * are normalised again wherever they are written out or compared. A new field has to be added to
 * both toJson and fromJson, or it is lost between one run and the next.
 */
#include "MurvelCore/MurvelSettings.hpp"

#include "MurvelCore/AppIds.hpp"
#include "MurvelCore/PersonaPrompt.hpp"
#include "MurvelBase/Unicode.hpp"

namespace murvel {

namespace {

// Gives the value under `key`, or nothing when it is missing or of the wrong kind, and leaves the
// choice of a default to the caller. The general template has no body, so a type without a
// specialisation below cannot be built.
template <class T>
std::optional<T> field(const nlohmann::json& json, const char* key);

template <>
std::optional<bool> field(const nlohmann::json& json, const char* key) {
    const auto found = json.find(key);
    // Only true and false count. A stored 1 or "true" is treated like a missing key.
    if (found == json.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

template <>
std::optional<std::int64_t> field(const nlohmann::json& json, const char* key) {
    const auto found = json.find(key);
    if (found == json.end()) return std::nullopt;
    // The parser keeps non-negative integers as unsigned, so this is the usual path for a value
    // such as 80. Anything above the signed range, such as 9223372036854775808, is treated as
    // absent instead of turning negative in the cast.
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    // Negative integers arrive here. A number written with a fraction, such as 80.0, is a
    // floating-point value and is refused.
    if (!found->is_number_integer()) return std::nullopt;
    return found->get<std::int64_t>();
}

template <>
std::optional<std::string> field(const nlohmann::json& json, const char* key) {
    const auto found = json.find(key);
    if (found == json.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

template <>
std::optional<CompletionLength> field(const nlohmann::json& json, const char* key) {
    const auto found = json.find(key);
    if (found == json.end() || !found->is_string()) return std::nullopt;
    return completionLengthFromRawValue(found->get<std::string>());
}

// The conversion throws when the value does not have the shape of a shortcut. Catching it here
// limits the damage to this one field; otherwise the exception would end the decoding of the whole
// record.
std::optional<KeystrokeShortcut> shortcut(const nlohmann::json& value) {
    try {
        return value.get<KeystrokeShortcut>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Present with a usable shortcut: that shortcut. Otherwise nothing.
std::optional<KeystrokeShortcut> shortcutField(const nlohmann::json& json, const char* key) {
    const auto found = json.find(key);
    // Null and a missing key come out the same. A field for which the two differ, such as
    // acceptFullShortcut, cannot be read through this function.
    if (found == json.end() || found->is_null()) return std::nullopt;
    return shortcut(*found);
}

// Entries of the wrong kind are skipped one by one; the rest stay.
template <class Value>
std::map<std::string, Value> mapField(const nlohmann::json& json, const char* key) {
    std::map<std::string, Value> out;
    const auto found = json.find(key);
    if (found == json.end() || !found->is_object()) return out;
    for (const auto& [name, value] : found->items()) {
        // Every type other than bool takes the string branch, so bool and std::string are the
        // kinds this template serves. For bool, {"a": true, "b": 1} keeps only "a".
        if constexpr (std::is_same_v<Value, bool>) {
            if (value.is_boolean()) out[name] = value.template get<bool>();
        } else {
            if (value.is_string()) out[name] = value.template get<std::string>();
        }
    }
    return out;
}

nlohmann::ordered_json shortcutJson(const std::optional<KeystrokeShortcut>& shortcut) {
    // An unset shortcut is written as an explicit null, not left out. fromJson relies on that to
    // tell a removed acceptFullShortcut from one that was never stored.
    if (!shortcut) return nullptr;
    return nlohmann::ordered_json{{"keyCode", shortcut->keyCode}, {"modifierFlags", shortcut->modifierFlags}};
}

}  // namespace

// Besides storing its arguments, this normalises the two persona fields, so a record built here
// already meets the rule the header states for them. The initialisers follow the order in which
// the fields are declared, which is the order they run in.
MurvelSettings::MurvelSettings(bool enabled_, std::int64_t debounceMilliseconds_, std::int64_t minPrefixLength_,
                               bool acceptWholeOnTab_, bool includeAppContext_, bool includeClipboard_,
                               bool includeScreenText_, bool personalizationEnabled_, std::string personaPrompt_,
                               CompletionLength completionLength_, bool suppressOnSuspectedTypo_,
                               std::optional<std::string> selectedModelID_, bool statusItemVisible_,
                               bool accessoryButtonVisible_, KeystrokeShortcut acceptPartialShortcut_,
                               std::optional<KeystrokeShortcut> acceptFullShortcut_, KeystrokeShortcut dismissShortcut_,
                               std::optional<KeystrokeShortcut> forceShortcut_,
                               std::optional<KeystrokeShortcut> toggleShortcut_,
                               std::map<std::string, bool> appEnabledOverrides_,
                               std::map<std::string, std::string> appPersonaPrompts_)
    : enabled(enabled_),
      debounceMilliseconds(debounceMilliseconds_),
      minPrefixLength(minPrefixLength_),
      acceptWholeOnTab(acceptWholeOnTab_),
      includeAppContext(includeAppContext_),
      includeClipboard(includeClipboard_),
      includeScreenText(includeScreenText_),
      personalizationEnabled(personalizationEnabled_),
      personaPrompt(PersonaPrompt::normalized(personaPrompt_)),
      completionLength(completionLength_),
      suppressOnSuspectedTypo(suppressOnSuspectedTypo_),
      selectedModelID(std::move(selectedModelID_)),
      statusItemVisible(statusItemVisible_),
      accessoryButtonVisible(accessoryButtonVisible_),
      acceptPartialShortcut(acceptPartialShortcut_),
      acceptFullShortcut(acceptFullShortcut_),
      dismissShortcut(dismissShortcut_),
      forceShortcut(forceShortcut_),
      toggleShortcut(toggleShortcut_),
      appEnabledOverrides(std::move(appEnabledOverrides_)),
      appPersonaPrompts(PersonaPrompt::normalizedAppPrompts(appPersonaPrompts_)) {}

const MurvelSettings& MurvelSettings::defaultValue() {
    // Built on first use and kept until the program ends, so the returned reference stays valid.
    // The language makes this first construction safe across threads.
    static const MurvelSettings settings;
    return settings;
}

// Keys appear in the order they are first assigned, because ordered_json keeps insertion order.
// Moving a line here changes the stored text.
nlohmann::ordered_json MurvelSettings::toJson() const {
    nlohmann::ordered_json json;
    json["enabled"] = enabled;
    json["debounceMilliseconds"] = debounceMilliseconds;
    json["minPrefixLength"] = minPrefixLength;
    json["acceptWholeOnTab"] = acceptWholeOnTab;
    json["includeAppContext"] = includeAppContext;
    json["includeClipboard"] = includeClipboard;
    json["includeScreenText"] = includeScreenText;
    json["personalizationEnabled"] = personalizationEnabled;
    // Normalised once more, since code may have assigned the public field directly.
    json["personaPrompt"] = PersonaPrompt::normalized(personaPrompt);
    json["completionLength"] = std::string(rawValue(completionLength));
    json["suppressOnSuspectedTypo"] = suppressOnSuspectedTypo;
    // The automatic choice is stored by leaving the key out. fromJson reads a missing key as
    // nothing, so the choice survives a round trip.
    if (selectedModelID) json["selectedModelID"] = *selectedModelID;
    json["statusItemVisible"] = statusItemVisible;
    json["accessoryButtonVisible"] = accessoryButtonVisible;
    json["acceptPartialShortcut"] = shortcutJson(acceptPartialShortcut);
    json["acceptFullShortcut"] = shortcutJson(acceptFullShortcut);
    json["dismissShortcut"] = shortcutJson(dismissShortcut);
    json["forceShortcut"] = shortcutJson(forceShortcut);
    json["toggleShortcut"] = shortcutJson(toggleShortcut);
    // The empty object is assigned first so that a map without entries is stored as {} and the key
    // is still present.
    json["appEnabledOverrides"] = nlohmann::ordered_json::object();
    for (const auto& [id, on] : appEnabledOverrides) json["appEnabledOverrides"][id] = on;
    json["appPersonaPrompts"] = nlohmann::ordered_json::object();
    for (const auto& [id, text] : PersonaPrompt::normalizedAppPrompts(appPersonaPrompts)) {
        json["appPersonaPrompts"][id] = text;
    }
    return json;
}

std::string MurvelSettings::encoded() const {
    return toJson().dump();
}

std::optional<MurvelSettings> MurvelSettings::fromJson(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    // Begins with every default in place. Each value_or below falls back on the value the field
    // already has, so the defaults are written down only in the header.
    MurvelSettings s;
    s.enabled = field<bool>(json, "enabled").value_or(s.enabled);
    s.debounceMilliseconds = field<std::int64_t>(json, "debounceMilliseconds").value_or(s.debounceMilliseconds);
    s.minPrefixLength = field<std::int64_t>(json, "minPrefixLength").value_or(s.minPrefixLength);
    s.acceptWholeOnTab = field<bool>(json, "acceptWholeOnTab").value_or(s.acceptWholeOnTab);
    s.includeAppContext = field<bool>(json, "includeAppContext").value_or(s.includeAppContext);
    s.includeClipboard = field<bool>(json, "includeClipboard").value_or(s.includeClipboard);
    s.includeScreenText = field<bool>(json, "includeScreenText").value_or(s.includeScreenText);
    s.personalizationEnabled = field<bool>(json, "personalizationEnabled").value_or(s.personalizationEnabled);
    s.personaPrompt = PersonaPrompt::normalized(field<std::string>(json, "personaPrompt").value_or(""));
    s.completionLength = field<CompletionLength>(json, "completionLength").value_or(s.completionLength);
    s.suppressOnSuspectedTypo = field<bool>(json, "suppressOnSuspectedTypo").value_or(s.suppressOnSuspectedTypo);
    // Needs no fallback: a missing or mistyped model ID is nothing, which is also the default.
    s.selectedModelID = field<std::string>(json, "selectedModelID");
    s.statusItemVisible = field<bool>(json, "statusItemVisible").value_or(s.statusItemVisible);
    s.accessoryButtonVisible = field<bool>(json, "accessoryButtonVisible").value_or(s.accessoryButtonVisible);
    s.acceptPartialShortcut = shortcutField(json, "acceptPartialShortcut").value_or(s.acceptPartialShortcut);
    // A missing key means the default key; an explicit null means the user
    // removed the shortcut.
    if (const auto found = json.find("acceptFullShortcut"); found != json.end()) {
        // There are three outcomes: null clears the shortcut, a usable value replaces it, and
        // anything else leaves the default in place.
        if (found->is_null()) {
            s.acceptFullShortcut = std::nullopt;
        } else if (const auto full = shortcut(*found)) {
            s.acceptFullShortcut = full;
        }
    }
    s.dismissShortcut = shortcutField(json, "dismissShortcut").value_or(s.dismissShortcut);
    // This one and the toggle shortcut are unset by default, so missing, null and unusable values
    // can all become nothing.
    s.forceShortcut = shortcutField(json, "forceShortcut");
    s.toggleShortcut = shortcutField(json, "toggleShortcut");
    s.appEnabledOverrides = mapField<bool>(json, "appEnabledOverrides");
    // Entries that are not strings are dropped first, then the remaining identifiers and texts are
    // normalised. An entry that ends up blank disappears.
    s.appPersonaPrompts = PersonaPrompt::normalizedAppPrompts(mapField<std::string>(json, "appPersonaPrompts"));
    return s;
}

std::optional<MurvelSettings> MurvelSettings::decode(std::string_view text) {
    try {
        // Syntax errors show up as a discarded value here. The catch below covers JSON exceptions
        // raised while the fields are being read.
        const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
        if (json.is_discarded()) return std::nullopt;
        return fromJson(json);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // whatever the reader refuses is no settings record
    }
}

MurvelSettings MurvelSettings::load(const UserDefaults& defaults) {
    return read(defaults).settings;
}

LoadedSettings MurvelSettings::read(const UserDefaults& defaults) {
    // Asking for any value first separates a fresh start from a damaged record. Nothing stored
    // gives the defaults with the flag false, while a stored value that yields no data or does not
    // decode gives the defaults with the flag true.
    if (!defaults.value(defaultsKey)) return {defaultValue(), false};
    const auto data = defaults.data(defaultsKey);
    if (!data) return {defaultValue(), true};
    if (auto decoded = decode(*data)) return {std::move(*decoded), false};
    return {defaultValue(), true};
}

// Encoding is finished before the defaults are touched, so text that cannot be encoded leaves the
// stored record as it was. `failure` is not written on success, so its content means something
// only after a false result.
bool MurvelSettings::save(UserDefaults& defaults, SaveFailure* failure) const {
    std::string bytes;
    try {
        bytes = encoded();
    } catch (const nlohmann::json::exception&) {
        if (failure) *failure = SaveFailure::notEncodable;
        return false;
    }
    if (defaults.setData(defaultsKey, bytes)) return true;
    if (failure) *failure = SaveFailure::notStored;
    return false;
}

AppPolicyStore MurvelSettings::makePolicyStore() const {
    AppPolicyStore store({}, enabled);
    for (const auto& [id, on] : appEnabledOverrides) {
        // Starts from the policy the store already gives for this application and changes the
        // switch alone, so the other parts of the policy stay as the store has them.
        AppPolicy policy = store.policy(id);
        policy.enabled = on;
        store.setOverride(id, policy);
    }
    return store;
}

std::vector<KeystrokeShortcut> MurvelSettings::boundShortcuts() const {
    std::vector<KeystrokeShortcut> shortcuts{acceptPartialShortcut, dismissShortcut};
    // Unset shortcuts are skipped, but equal ones are not merged: a key bound to two actions
    // appears twice in the list.
    for (const auto& optional : {acceptFullShortcut, forceShortcut, toggleShortcut}) {
        if (optional) shortcuts.push_back(*optional);
    }
    return shortcuts;
}

bool MurvelSettings::requiresPredictorRebuild(const MurvelSettings& old) const {
    if (selectedModelID != old.selectedModelID) return true;
    if (completionLength != old.completionLength) return true;
    if (suppressOnSuspectedTypo != old.suppressOnSuspectedTypo) return true;
    // Normalised forms are compared, so a change that normalisation removes does not cause a
    // rebuild. "a\r\nb" and "a\nb" count as the same prompt.
    if (PersonaPrompt::normalized(personaPrompt) != PersonaPrompt::normalized(old.personaPrompt)) return true;
    return PersonaPrompt::normalizedAppPrompts(appPersonaPrompts) !=
           PersonaPrompt::normalizedAppPrompts(old.appPersonaPrompts);
}

void MurvelSettings::setPersonaPrompt(std::string_view text) {
    personaPrompt = PersonaPrompt::normalized(text);
}

// Gives an empty string when there is no identifier or no prompt is stored for it.
std::string MurvelSettings::appPersonaPrompt(const std::optional<std::string>& bundleID) const {
    return PersonaPrompt::appPrompt(bundleID, appPersonaPrompts);
}

// Replaces the prompt of one application, and removes it when the text is blank after
// normalisation. A blank identifier changes nothing.
void MurvelSettings::setAppPersonaPrompt(std::string_view text, std::string_view bundleID) {
    const std::string id(Unicode::trimmed(bundleID));
    if (id.empty()) return;
    // The identifier and the text are both copied before the erase, so the arguments may be views
    // into the very map entry that is about to go.
    std::string normalized = PersonaPrompt::normalized(text);
    // Removes each entry that AppIds counts as the same application, not just the exact key.
    // Otherwise a differently spelled key could remain beside the new one.
    AppIds::eraseSame(appPersonaPrompts, id);
    if (!normalized.empty()) appPersonaPrompts[id] = std::move(normalized);
}

void MurvelSettings::clearAppPersonaPrompt(std::string_view bundleID) {
    // An empty text makes the setter stop after its erase step.
    setAppPersonaPrompt("", bundleID);
}

}  // namespace murvel

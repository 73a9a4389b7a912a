/*
 * Exercises the settings store without a desktop session, over in-memory defaults, a counting
 * login item and callbacks that read plain fields. A test sets up the system by assigning fields,
 * builds the store with make(), acts on it, and then looks at the store, at the saved record or at
 * a counter. What the store reads at construction, such as the saved record and the installed
 * applications, has to be in place before make(). The fixture must also outlive the store, because
 * the callbacks capture its address.
 */
#include "SettingsUI/SettingsStore.hpp"

#include "ModelRuntime/ModelSelection.hpp"
#include "MurvelCore/ModelCatalog.hpp"
#include "MurvelCore/UserDefaults.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace murvel {
namespace {

namespace fs = std::filesystem;

// A login item driven by fields: the test picks the status a registration leads to and whether a
// call fails. A failed call leaves `current` alone, so a store that reads status() back shows what
// is true and not what was asked for.
class FakeLoginItem final : public LoginItemService {
public:
    LoginItemStatus current = LoginItemStatus::notRegistered;
    // Set to requiresApproval or notFound for a registration that succeeds as a call but does not
    // leave the item enabled.
    LoginItemStatus afterRegister = LoginItemStatus::enabled;
    // Empty means success. While set, both calls return it and change nothing but their counters;
    // it stays until the test resets it.
    std::optional<std::string> failure;
    int registers = 0, unregisters = 0;
    LoginItemStatus status() const override { return current; }
    std::optional<std::string> registerItem() override {
        // Counted before the outcome is looked at, so failed attempts are included.
        ++registers;
        if (!failure) current = afterRegister;
        return failure;
    }
    std::optional<std::string> unregisterItem() override {
        ++unregisters;
        if (!failure) current = LoginItemStatus::notRegistered;
        return failure;
    }
};

// Defaults whose writes can be made to fail.
class FlakyDefaults final : public UserDefaults {
public:
    // Affects setValue() only; reads and removals still go through to `inner`.
    bool failWrites = false;
    InMemoryUserDefaults inner;
    std::optional<nlohmann::json> value(std::string_view key) const override { return inner.value(key); }
    bool setValue(std::string_view key, nlohmann::json value) override {
        // The short circuit keeps a failed write away from `inner`, so the record saved last stays
        // readable.
        return !failWrites && inner.setValue(key, std::move(value));
    }
    bool removeValue(std::string_view key) override { return inner.removeValue(key); }
};

// The world a store is built in. The services read these fields at call time, so a value changed
// after make() is seen at the store's next query. Declared before the store in a test, the fixture
// is destroyed after it, which the captured pointers need.
struct Fixture {
    FlakyDefaults defaults;
    // Null selects `defaults`. stored() does not follow this pointer: it reads `defaults` either
    // way.
    UserDefaults* otherDefaults = nullptr;  // in place of `defaults`
    std::shared_ptr<FakeLoginItem> login = std::make_shared<FakeLoginItem>();
    std::vector<DesktopAppIds::Entry> installed;
    bool accessibility = false, input = false, screen = false;
    ClipboardAccessState clipboard = ClipboardAccessState::unrestricted;
    // The state that priming leaves in `clipboard`.
    ClipboardAccessState afterPrime = ClipboardAccessState::allowed;
    int primes = 0, clears = 0;
    // One pair of old and new settings for each onChange call, in call order.
    std::vector<std::pair<MurvelSettings, MurvelSettings>> changes;

    // Builds a store over this fixture. `env` plays the environment variable: nullopt is unset,
    // and pinnedModel() decides whether a text pins a model. The default memory is 8 GiB, the
    // figure that the expected recommendation is worked out from.
    std::unique_ptr<SettingsStore> make(std::optional<std::string> env = std::nullopt,
                                        std::uint64_t memory = 8ull << 30, fs::path models = "/nonexistent/models") {
        SettingsStore::Options options;
        // Only an address is passed, so whichever defaults are chosen must outlive the store.
        options.defaults = otherDefaults ? otherDefaults : &defaults;
        options.physicalMemoryBytes = memory;
        options.modelsDirectory = models;
        // Assigned even when `env` is nullopt. Options fills this field from MURVEL_MODEL_ID by
        // itself, and a value set on the machine running the tests would otherwise pin a model
        // here.
        options.environmentModelID = ModelSelection::pinnedModel(env);
        options.services.hasAccessibility = [this] { return accessibility; };
        options.services.hasInputMonitoring = [this] { return input; };
        options.services.hasScreenRecording = [this] { return screen; };
        options.services.clipboardAccessState = [this] { return clipboard; };
        // The new state is both kept and returned, so a store that uses the result and one that
        // asks again agree.
        options.services.primeClipboardAccess = [this] {
            ++primes;
            clipboard = afterPrime;
            return clipboard;
        };
        options.services.clearClipboardCache = [this] { ++clears; };
        options.services.installedApplications = [this] { return installed; };
        // Shared with the test, which goes on changing and counting through `login` while the
        // store holds it.
        options.services.loginItem = login;
        auto store = std::make_unique<SettingsStore>(std::move(options));
        // Attached after construction, so a change made by the constructor itself is not recorded.
        store->onChange = [this](const MurvelSettings& old, const MurvelSettings& now) {
            changes.emplace_back(old, now);
        };
        return store;
    }
    // Decodes the record afresh, so comparing it with store->settings() checks what reached the
    // defaults and not what the store holds in memory.
    MurvelSettings stored() const { return MurvelSettings::load(defaults); }
};

TEST(SettingsPanes, TableAndIds) {
    // Stops the test on a mismatch, because the loop below indexes the table and `titles` up to 7.
    ASSERT_EQ(SettingsPanes::all.size(), 8u);
    const char* titles[] = {"Setup",     "General",      "Context",    "Personalization",
                            "Shortcuts", "App Settings", "Statistics", "About"};
    for (std::size_t i = 0; i < 8; ++i) {
        const SettingsPane pane = SettingsPanes::all[i];
        EXPECT_EQ(SettingsPanes::title(pane), titles[i]);
        // The round trip also rules out two panes with one id: the id would lead back to only one
        // of them.
        EXPECT_EQ(SettingsPanes::fromID(SettingsPanes::id(pane)), pane);
    }
    EXPECT_EQ(SettingsPanes::id(SettingsPane::apps), "apps");
    EXPECT_EQ(SettingsPanes::iconColor(SettingsPane::setup), (RGBColor{0.95, 0.55, 0.20}));
    // A title is not an id. Unknown and empty texts give nothing rather than a fallback pane.
    EXPECT_EQ(SettingsPanes::fromID("Setup"), std::nullopt);
    EXPECT_EQ(SettingsPanes::fromID(""), std::nullopt);
}

// All state is set before make(), so the getters show what the constructor read, with no refresh
// in between.
TEST(SettingsStore, ConstructionState) {
    Fixture f;
    f.accessibility = true;
    f.clipboard = ClipboardAccessState::ask;
    f.login->current = LoginItemStatus::enabled;
    MurvelSettings saved;
    // Not the default length, so the check below cannot pass on a store that ignored the record.
    saved.completionLength = CompletionLength::veryLong;
    saved.save(f.defaults);
    auto store = f.make(std::string(""));
    EXPECT_EQ(store->pane(), SettingsPane::general);
    EXPECT_EQ(store->settings().completionLength, CompletionLength::veryLong);
    EXPECT_TRUE(store->launchAtLogin());
    EXPECT_FALSE(store->launchAtLoginMessage());
    EXPECT_TRUE(store->hasAccessibility());
    EXPECT_FALSE(store->hasInputMonitoring());
    EXPECT_EQ(store->clipboardAccess(), ClipboardAccessState::ask);
    EXPECT_FALSE(store->wipeMessage());
    EXPECT_FALSE(store->environmentModelID());  // empty counts as unset
    EXPECT_FALSE(store->modelPickerDisabled());
    EXPECT_EQ(store->catalog(), ModelCatalog::all());
    // Computed for the same 8 GiB that make() passes by default.
    EXPECT_EQ(store->recommended(), ModelCatalog::defaultChoice(8ull << 30));
    EXPECT_EQ(store->build(), "1");
    EXPECT_FALSE(store->version().empty());
    EXPECT_TRUE(f.changes.empty());
}

// The settings show as pinned only what the agent runs: an id that is not a
// repository id pins nothing there either.
TEST(SettingsStore, TheEnvironmentPinsOnlyARepositoryId) {
    const char* before = std::getenv("MURVEL_MODEL_ID");
    // Copied at once, because setenv() may invalidate the pointer that getenv() returned.
    const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("MURVEL_MODEL_ID", "../../etc", 1);
    // A default-constructed Options reads the variable at that moment, so each case sets it first
    // and then constructs.
    EXPECT_FALSE(SettingsStore::Options{}.environmentModelID);
    ::setenv("MURVEL_MODEL_ID", "someone/some-model", 1);
    const auto pinned = SettingsStore::Options{}.environmentModelID;
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->text(), "someone/some-model");
    // Puts the variable back as it was, unset if it was unset, for tests that run later in the
    // same process.
    if (kept)
        ::setenv("MURVEL_MODEL_ID", kept->c_str(), 1);
    else
        ::unsetenv("MURVEL_MODEL_ID");
}

// A write counts as a change when the settings compare unequal afterwards. Only then is there a
// save, an onChange call and a notice to observers; the first half checks that none of the three
// happens.
TEST(SettingsStore, WriteRuleSavesOnlyRealChangesAndReportsOldAndNew) {
    Fixture f;
    auto store = f.make();
    int settingsNotices = 0;
    // The comparison adds 1 for a settings notice and 0 for a notice about another property.
    store->addObserver([&](SettingsStore::Property p) { settingsNotices += p == SettingsStore::Property::settings; });

    store->setSettings(store->settings());  // equal: nothing
    store->selectAutomaticModel();          // already automatic: nothing
    // Assigns the value `enabled` already has, so running an edit is not by itself a change.
    store->update([](MurvelSettings& s) { s.enabled = true; });
    EXPECT_TRUE(f.changes.empty());
    // No record at all: a write without effect must not store the default values either.
    EXPECT_FALSE(f.defaults.value(MurvelSettings::defaultsKey));
    EXPECT_EQ(settingsNotices, 0);

    store->update([](MurvelSettings& s) { s.statusItemVisible = false; });
    // Guards the indexing below, and shows that one update gives one report.
    ASSERT_EQ(f.changes.size(), 1u);
    EXPECT_TRUE(f.changes[0].first.statusItemVisible);
    EXPECT_FALSE(f.changes[0].second.statusItemVisible);
    EXPECT_EQ(f.stored(), store->settings());
    EXPECT_EQ(settingsNotices, 1);

    // The callback sees the value already saved.
    store->onChange = [&](const MurvelSettings&, const MurvelSettings& now) { EXPECT_EQ(f.stored(), now); };
    // onChange was replaced above, so this change is checked inside the callback and no longer
    // reaches `changes`.
    store->selectModel(ModelCatalog::all().back());
    EXPECT_EQ(f.stored().selectedModelID, ModelCatalog::all().back().id);
}

// The settings are saved as one record. That is why the last save here, made for the persona
// prompt, also carries the enabled = false whose own save had failed.
TEST(SettingsStore, SaveFailuresAreReportedNotLost) {
    Fixture f;
    auto store = f.make();
    f.defaults.failWrites = true;
    store->update([](MurvelSettings& s) { s.enabled = false; });
    ASSERT_TRUE(store->saveError());
    EXPECT_NE(store->saveError()->find("settings file"), std::string::npos);
    EXPECT_FALSE(store->settings().enabled);  // in effect for this session
    // A failed save still calls onChange, so the rest of the program follows the value in effect.
    EXPECT_EQ(f.changes.size(), 1u);

    f.defaults.failWrites = false;
    // The space after \xff is needed: a hex escape takes in all hex digits that follow, and the b
    // of "byte" is one.
    store->savePersonaPrompt("bad \xff byte");  // not UTF-8: cannot be encoded
    ASSERT_TRUE(store->saveError());
    EXPECT_NE(store->saveError()->find("UTF-8"), std::string::npos);
    // Neither failed save left a record, so this is the default, true, and not the false held in
    // memory.
    EXPECT_TRUE(f.stored().enabled);  // nothing half-written

    store->savePersonaPrompt("fine");
    // A save that succeeds clears the earlier error.
    EXPECT_FALSE(store->saveError());
    EXPECT_EQ(f.stored().personaPrompt, "fine");
    EXPECT_FALSE(f.stored().enabled);
}

// A settings file that cannot be written is explained as one that cannot be read: the
// file and the reason, in the window's banner (and the log).
TEST(SettingsStore, ASettingsFileThatCannotBeWrittenIsNamedWithItsReason) {
    testing::TemporaryFolder temp{"settings-unwritable"};
    const fs::path file = temp / "Murvel" / "defaults.json";
    FileUserDefaults defaults(file);
    // Made unwritable after it was read (and for root too): a file where its folder belongs.
    std::ofstream(temp / "Murvel") << "not a folder";
    Fixture f;
    // Has to come before make(), which picks the pointer once. f.stored() would still read the
    // fixture's own defaults, so this test looks at the store alone.
    f.otherDefaults = &defaults;
    auto store = f.make();
    store->update([](MurvelSettings& s) { s.enabled = false; });
    ASSERT_TRUE(store->saveError());
    const std::string& error = *store->saveError();
    const std::string opening = "The settings could not be saved to " + file.string() + ": ";
    const std::string closing = ". This change lasts only until Murvel quits.";
    // A search from the back that starts at position 0 can match only there, so 0 means that the
    // message begins with `opening`.
    EXPECT_EQ(error.rfind(opening, 0), 0u) << error;
    EXPECT_TRUE(error.ends_with(closing)) << error;
    // Both ends would match with nothing between them; a length above their sum proves at least
    // one more character.
    EXPECT_GT(error.size(), opening.size() + closing.size()) << "the reason is named: " << error;
    EXPECT_FALSE(store->settings().enabled);  // in effect for this session
}

// A record that is not a settings record resets every setting: the record is kept aside
// before anything can overwrite it, the user is told, and the log names no content.
TEST(SettingsStore, ADamagedRecordIsKeptAsideAndSaid) {
    // The first two are strings whose content fails to parse or parses to an array; the third is
    // an object stored directly instead of as text. Each carries the same phrase, so the notice
    // can be searched for it.
    const nlohmann::json damaged[] = {nlohmann::json("{\"personaPrompt\": \"my secret persona"),  // cut short
                                      nlohmann::json("[\"my secret persona\"]"),                // not an object
                                      nlohmann::json::object({{"personaPrompt", "my secret persona"}})};  // not text
    for (const nlohmann::json& record : damaged) {
        Fixture f;
        f.defaults.setValue(MurvelSettings::defaultsKey, record);
        // Takes the first name for a kept copy, so the store has to move on to the one ending in
        // -2 and leave the older copy as it is.
        f.defaults.setValue(SettingsStore::damagedRecordKey, "an older damaged copy");
        auto store = f.make();
        EXPECT_EQ(store->settings(), MurvelSettings::defaultValue()) << record;
        const std::string aside = std::string(SettingsStore::damagedRecordKey) + "-2";
        EXPECT_EQ(f.defaults.value(aside), record);
        EXPECT_EQ(f.defaults.value(SettingsStore::damagedRecordKey), nlohmann::json("an older damaged copy"));
        ASSERT_TRUE(store->loadNotice()) << record;
        EXPECT_NE(store->loadNotice()->find(aside), std::string::npos) << *store->loadNotice();
        // The word stands in all three records, so finding it would mean that the notice quotes
        // the user's text.
        EXPECT_EQ(store->loadNotice()->find("secret"), std::string::npos);
        // The next save replaces the record, never the copy.
        store->savePersonaPrompt("new");
        EXPECT_EQ(f.defaults.value(aside), record);
    }
    // A good record, or none, is no notice; a damaged settings file's notice is passed on.
    Fixture good;
    // A record that holds nothing but default values is still a good record.
    MurvelSettings{}.save(good.defaults);
    EXPECT_FALSE(good.make()->loadNotice());
    Fixture none;
    // Built by hand, because make() has no parameter for the settings file's notice.
    SettingsStore::Options options;
    options.defaults = &none.defaults;
    options.services.loginItem = none.login;
    options.settingsFileNotice = "the file was damaged";
    EXPECT_EQ(SettingsStore(std::move(options)).loadNotice(), "the file was damaged");
}

// The same four calls are made twice, first with no callback set and then with one for each.
TEST(SettingsStore, TheTenCallbacks) {
    Fixture f;
    auto store = f.make();
    // Unset callbacks do nothing.
    store->revealModels();
    store->openClipboardSettings();
    store->refreshStats();
    store->resetStats();
    EXPECT_EQ(store->sessionStats().requests, 0);

    int opened = 0;
    std::optional<fs::path> revealed;
    SessionStats live;
    // Two requests, to tell a refreshed figure from the initial 0.
    live.noteRequest();
    live.noteRequest();
    store->onRevealModels = [&](const fs::path& folder) { revealed = folder; };
    store->onOpenClipboardSettings = [&] { ++opened; };
    // Returns a copy, so the store's figures stand still until it refreshes or resets.
    store->onRefreshStats = [&] { return live; };
    store->onResetStats = [&] { live = SessionStats(); };
    store->revealModels();
    store->openClipboardSettings();
    store->refreshStats();
    EXPECT_EQ(revealed, fs::path("/nonexistent/models"));
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(store->sessionStats().requests, 2);
    store->resetStats();
    // The figure shown drops to 0 without another refresh by the caller.
    EXPECT_EQ(store->sessionStats().requests, 0);
}

// A wipe ends in one of four ways: no callback, true, false or an exception, whose what() text
// becomes the message. Each wipe replaces the message of the one before. The persona prompt is a
// setting and not collected input, so it outlasts them all.
TEST(SettingsStore, WipeSaysWhatHappened) {
    Fixture f;
    auto store = f.make();
    store->savePersonaPrompt("keep me");
    store->wipePersonalization();  // no callback: nothing was deleted
    EXPECT_EQ(store->wipeMessage(), SettingsStore::wipeNothingMessage);
    store->onWipePersonalization = [] { return true; };
    store->wipePersonalization();
    EXPECT_EQ(store->wipeMessage(), SettingsStore::wipeDoneMessage);
    store->onWipePersonalization = [] { return false; };
    store->wipePersonalization();
    EXPECT_EQ(store->wipeMessage(), SettingsStore::wipeNothingMessage);
    // The return type is spelled out because a lambda that only throws would be deduced as void,
    // which cannot stand in for a callback returning bool.
    store->onWipePersonalization = []() -> bool { throw std::runtime_error("The keyring is locked."); };
    store->wipePersonalization();
    EXPECT_EQ(store->wipeMessage(), "The keyring is locked.");
    EXPECT_EQ(store->settings().personaPrompt, "keep me");
}

// The steps build on each other: each starts from the status that the one before it left. The
// switch shows the status read back from the login item, and the message explains why it differs
// from the request.
TEST(SettingsStore, LaunchAtLogin) {
    Fixture f;
    auto store = f.make();
    store->setLaunchAtLogin(false);  // not registered: no unregister, no message
    EXPECT_EQ(f.login->unregisters, 0);
    EXPECT_FALSE(store->launchAtLoginMessage());

    // The call succeeds but the item is not enabled yet, so the switch stays off and the message
    // tells the user what is left to do.
    f.login->afterRegister = LoginItemStatus::requiresApproval;
    store->setLaunchAtLogin(true);
    EXPECT_FALSE(store->launchAtLogin());
    EXPECT_NE(store->launchAtLoginMessage()->find("Allow Murvel"), std::string::npos);

    // Still not enabled, so the store registers again; only registerItem() can bring `current` to
    // notFound, which has a message of its own.
    f.login->afterRegister = LoginItemStatus::notFound;
    store->setLaunchAtLogin(true);
    EXPECT_EQ(store->launchAtLoginMessage()->rfind("Launch at login needs", 0), 0u);

    f.login->afterRegister = LoginItemStatus::enabled;
    store->setLaunchAtLogin(true);
    EXPECT_TRUE(store->launchAtLogin());
    // Reaching the requested state clears the message left by the attempt before.
    EXPECT_FALSE(store->launchAtLoginMessage());

    f.login->failure = "disk full";
    store->setLaunchAtLogin(false);
    EXPECT_TRUE(store->launchAtLogin());  // the actual status
    EXPECT_EQ(store->launchAtLoginMessage(), "disk full");
    f.login->failure.reset();
    store->setLaunchAtLogin(false);
    EXPECT_FALSE(store->launchAtLogin());
    EXPECT_FALSE(store->launchAtLoginMessage());
    // One failed and one successful attempt. The first call of the test found nothing registered
    // and added none.
    EXPECT_EQ(f.login->unregisters, 2);
}

// Priming needs the option on and the state still undetermined. The two direct calls each miss one
// of these conditions.
TEST(SettingsStore, Clipboard) {
    Fixture f;
    f.clipboard = ClipboardAccessState::notDetermined;
    auto store = f.make();
    store->primeClipboardAccessIfNeeded();  // option off: nothing
    EXPECT_EQ(f.primes, 0);
    store->setIncludeClipboard(true);
    EXPECT_TRUE(f.stored().includeClipboard);
    EXPECT_EQ(f.primes, 1);
    // The store takes over the state that priming led to, with no separate refresh.
    EXPECT_EQ(store->clipboardAccess(), ClipboardAccessState::allowed);
    store->primeClipboardAccessIfNeeded();  // no longer undetermined
    EXPECT_EQ(f.primes, 1);
    store->setIncludeClipboard(false);
    store->setIncludeClipboard(false);  // clears the cache even when already off
    EXPECT_EQ(f.clears, 2);
    // Switched on, then off. The second off clears the cache but is no change, so it is not
    // reported.
    EXPECT_EQ(f.changes.size(), 2u);
}

// The selected model comes from the environment pin, from a stored id that the catalog knows, or
// from the recommendation.
TEST(SettingsStore, ModelChoice) {
    const auto& catalog = ModelCatalog::all();
    {
        Fixture f;
        auto store = f.make();
        EXPECT_TRUE(store->isAutomaticModel());
        EXPECT_EQ(store->selectedModel(), store->recommended());
        store->selectModel(catalog.front());
        EXPECT_FALSE(store->isAutomaticModel());
        EXPECT_EQ(store->selectedModel(), catalog.front());
        // An id missing from the catalog falls back to the recommended model but still counts as a
        // choice: automatic means that no id is stored, not that the default is in use.
        store->update([](MurvelSettings& s) { s.selectedModelID = "gone/model"; });
        EXPECT_EQ(store->selectedModel(), store->recommended());
        EXPECT_FALSE(store->isAutomaticModel());
    }
    {
        Fixture f;
        // A pin need not be in the catalog. Its id then serves as the menu title too, and the
        // picker is disabled while it holds.
        auto store = f.make(std::string("someone/unknown-model"));
        EXPECT_TRUE(store->modelPickerDisabled());
        EXPECT_FALSE(store->isAutomaticModel());
        EXPECT_EQ(store->selectedModel().id, "someone/unknown-model");
        EXPECT_EQ(SettingsStore::modelMenuTitle(store->selectedModel()), "someone/unknown-model");
        EXPECT_FALSE(store->settings().selectedModelID);  // the pin changes nothing stored
    }
    // Zero and negative sizes give no label. The step to GB comes at 1000 and not at 1024: 999
    // stays in MB, 1000 reads 1.0 GB.
    struct Case {
        std::int64_t mb;
        const char* label;
    } cases[] = {{0, ""}, {-5, ""}, {1, "1 MB"}, {999, "999 MB"}, {1000, "1.0 GB"}, {1536, "1.5 GB"}};
    for (const Case& c : cases) EXPECT_EQ(SettingsStore::sizeLabel(c.mb), c.label) << c.mb;
}

// The pinned id org/good leads to hub/models--org--good, the slash written as two dashes. If that
// folder is missing or the text is no repository id, the models folder itself is revealed.
TEST(SettingsStore, RevealFolderTakesOnlyValidRepositoryIds) {
    const testing::TemporaryFolder folder("murvel-reveal");
    const fs::path& base = folder.path();
    fs::create_directories(base / "hub" / "models--org--good");
    // A real folder, so that joining "../secret" to hub as a path would find it; the expected
    // answer is still the base folder.
    fs::create_directories(base / "secret");
    struct Case {
        const char* env;
        fs::path expected;
    } cases[] = {
        {"org/good", base / "hub" / "models--org--good"},
        {"org/missing", base},
        {"../secret", base},
        {"org/../../secret", base},
        {"/etc/passwd", base},
        {"org/good/extra", base},
    };
    // A new store for each case, because the pin is handed over when the store is made.
    for (const Case& c : cases) {
        Fixture f;
        auto store = f.make(std::string(c.env), 8ull << 30, base);
        EXPECT_EQ(store->revealFolder(), c.expected) << c.env;
    }
}

// A draft comes with the text its editor was opened on and is saved only while the store still
// holds that text. Otherwise the result is a conflict and the stored value stays.
TEST(SettingsStore, StaleDraftsNeverOverwriteNewerValues) {
    Fixture f;
    auto store = f.make();
    store->savePersonaPrompt("first");
    // A copy, which keeps "first" after the next save has replaced the value.
    const std::string openedOn = store->settings().personaPrompt;
    store->savePersonaPrompt("written elsewhere");  // e.g. the first-run window
    EXPECT_EQ(store->savePersonaDraft("my edit", openedOn), SettingsStore::DraftSave::conflict);
    EXPECT_EQ(store->settings().personaPrompt, "written elsewhere");
    EXPECT_EQ(store->savePersonaDraft("my edit", "written elsewhere"), SettingsStore::DraftSave::saved);
    EXPECT_EQ(store->settings().personaPrompt, "my edit");
    // Drafts are normalised before they are compared. The trailing line breaks drop off, "my edit"
    // is left, and that is already stored.
    EXPECT_EQ(store->savePersonaDraft("my edit\r\n\r\n", "my edit"), SettingsStore::DraftSave::unchanged);

    store->saveAppPersonaPrompt("terse", "org.gnome.Fractal");
    // An empty base claims that the application had no prompt, but "terse" is stored, so this
    // draft is stale.
    EXPECT_EQ(store->saveAppPersonaDraft("chatty", "org.gnome.Fractal", ""), SettingsStore::DraftSave::conflict);
    EXPECT_EQ(store->saveAppPersonaDraft("chatty", "org.gnome.Fractal", "terse"), SettingsStore::DraftSave::saved);
    EXPECT_EQ(store->settings().appPersonaPrompts.at("org.gnome.Fractal"), "chatty");
    // Whitespace alone normalises to nothing, and saving nothing removes the application's entry
    // instead of keeping an empty one.
    EXPECT_EQ(store->saveAppPersonaDraft("  \n", "org.gnome.Fractal", "chatty"), SettingsStore::DraftSave::saved);
    EXPECT_FALSE(store->settings().appPersonaPrompts.contains("org.gnome.Fractal"));
}

// Rows come from the installed applications and from ids that the settings mention without an
// installed entry. Here two of the six installed entries are left out, Murvel itself and the
// hidden one, and two stored ids come in, which gives six rows again.
TEST(SettingsStore, AppRows) {
    Fixture f;
    f.installed = {
        {.id = "org.gnome.TextEditor", .name = "Text Editor", .icon = "org.gnome.TextEditor"},
        {.id = "org.keepassxc.KeePassXC", .name = "KeePassXC", .icon = "keepassxc"},
        {.id = "murvel", .name = "Murvel", .icon = "murvel"},
        {.id = "alpha", .name = "alpha"},
        {.id = "Zeta", .name = "Zeta"},
        {.id = "org.gnome.Handler", .name = "A handler", .hidden = true},  // no menu lists it
    };
    auto store = f.make();
    store->setAppEnabled(false, "org.gnome.TextEditor");
    store->saveAppPersonaPrompt("Short and warm.\r\n", "com.example.Gone");
    // Nothing is installed under this id; the stored switch alone gives it a row.
    store->setAppEnabled(true, "org.example.Removed");

    const auto rows = store->appRows();
    std::vector<std::string> names;
    for (const auto& row : rows) names.push_back(row.name);
    // Sorted without regard to case: KeePassXC stands between two lower-case names. A row with no
    // installed entry is named by its id.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "com.example.Gone", "KeePassXC", "org.example.Removed",
                                               "Text Editor", "Zeta"}));
    // The id must be among `rows`, since the iterator is dereferenced directly.
    auto row = [&](const std::string& id) {
        return *std::find_if(rows.begin(), rows.end(), [&](const SettingsAppRow& r) { return r.id == id; });
    };
    EXPECT_FALSE(row("org.gnome.TextEditor").enabled);
    EXPECT_EQ(row("org.gnome.TextEditor").iconName, "org.gnome.TextEditor");
    EXPECT_FALSE(row("org.keepassxc.KeePassXC").enabled);  // a password manager, off by default
    EXPECT_TRUE(row("alpha").enabled);
    EXPECT_EQ(row("com.example.Gone").voice, "Short and warm.");
    EXPECT_TRUE(row("com.example.Gone").hasVoice());

    store->setAppEnabled(true, "org.keepassxc.KeePassXC");
    EXPECT_TRUE(store->appEnabled("org.keepassxc.KeePassXC"));
    // The global switch reaches only applications without a switch of their own: alpha turns off,
    // while KeePassXC keeps the override set just above.
    store->update([](MurvelSettings& s) { s.enabled = false; });
    EXPECT_FALSE(store->appEnabled("alpha"));  // follows the global switch
    EXPECT_TRUE(store->appEnabled("org.keepassxc.KeePassXC"));
}

// A password manager installed under another spelling than a stored switch: one row, off by
// default, and the switch the user flips replaces the stored one rather than adding a second.
TEST(SettingsStore, OneRowAndOneSwitchPerApplicationWhateverTheSpelling) {
    Fixture f;
    f.installed = {{.id = "LastPass", .name = "LastPass"}};
    auto store = f.make();
    ASSERT_EQ(store->appRows().size(), 1u);
    EXPECT_FALSE(store->appRows()[0].enabled);
    // Differs from the installed id in case only. It must be matched to the existing row and must
    // not add a second.
    store->update([](MurvelSettings& s) { s.appEnabledOverrides = {{"lastpass", true}}; });
    ASSERT_EQ(store->appRows().size(), 1u);
    EXPECT_TRUE(store->appRows()[0].enabled);
    EXPECT_TRUE(store->appEnabled("LastPass"));
    store->setAppEnabled(false, "LastPass");
    // The map compares keys exactly, so without the replacement both spellings could stand side by
    // side with opposite values.
    EXPECT_EQ(store->settings().appEnabledOverrides, (std::map<std::string, bool>{{"LastPass", false}}));
    EXPECT_FALSE(store->appEnabled("lastpass"));
}

// The observer removes itself from inside its own call, so the store has to allow removal while it
// is notifying.
TEST(SettingsStore, ObserversCanLeave) {
    Fixture f;
    auto store = f.make();
    int calls = 0;
    // Declared ahead and captured by reference, because addObserver() returns the token only after
    // the lambda has been created.
    int token = 0;
    token = store->addObserver([&](SettingsStore::Property) {
        ++calls;
        store->removeObserver(token);
    });
    store->setPane(SettingsPane::apps);
    store->setPane(SettingsPane::about);
    store->setPane(SettingsPane::about);
    // Only the change to the apps pane was delivered; the observer had left before the later
    // calls.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(store->pane(), SettingsPane::about);
}

}  // namespace
}  // namespace murvel

namespace murvel {
namespace {

TEST(SettingsStore, StoredProgramNamesBecomeDesktopIdsAtLoad) {
    Fixture f;
    MurvelSettings old;
    // One key is a program name that matches the Exec line of an installed entry; the other
    // matches nothing installed.
    old.appEnabledOverrides = {{"gedit", false}, {"org.example.Gone", true}};
    old.appPersonaPrompts = {{"org.keepassxc.keepassxc", "terse"}};
    ASSERT_TRUE(old.save(f.defaults));
    // Has to be in place before make(), because the stored keys are translated during
    // construction.
    f.installed = {{.id = "org.gnome.gedit", .name = "Text Editor", .exec = "gedit %U"},
                   {.id = "org.keepassxc.KeePassXC", .name = "KeePassXC", .startupWMClass = "keepassxc", .exec = "keepassxc %f"}};
    auto store = f.make();
    // The switch moved to the desktop id with its value, false. The id without an installed match
    // is kept and not dropped.
    EXPECT_EQ(store->settings().appEnabledOverrides,
              (std::map<std::string, bool>{{"org.example.Gone", true}, {"org.gnome.gedit", false}}));
    EXPECT_EQ(store->settings().appPersonaPrompts.at("org.keepassxc.KeePassXC"), "terse");
    EXPECT_FALSE(store->appEnabled("org.gnome.gedit"));
    // Saved at once, so the pipeline started from the stored value agrees.
    EXPECT_EQ(MurvelSettings::load(f.defaults), store->settings());
    // The translation happens before onChange is attached, so it is not reported as a change by
    // the user.
    EXPECT_TRUE(f.changes.empty());
}

// An application whose only entry no menu lists is named by that entry's id,
// and its stored switch stays under that id at the next start.
TEST(SettingsStore, AStoredIdOfAHiddenEntryStaysWhereThePipelineLooks) {
    Fixture f;
    MurvelSettings old;
    old.appEnabledOverrides = {{"org.example.Tool", false}};
    ASSERT_TRUE(old.save(f.defaults));
    // Suite names org.example.Tool as its window class, so matching by class would move the switch
    // to org.example.Suite. The entry whose id matches exactly has to win, even though it is
    // hidden.
    f.installed = {{.id = "org.example.Suite", .name = "Suite", .startupWMClass = "org.example.Tool"},
                   {.id = "org.example.Tool", .name = "Tool", .hidden = true}};
    auto store = f.make();
    EXPECT_EQ(store->settings().appEnabledOverrides, (std::map<std::string, bool>{{"org.example.Tool", false}}));
}

}  // namespace
}  // namespace murvel

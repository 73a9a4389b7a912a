/*
 * Pins the user settings record and the file store beneath it. The settings are kept as one JSON
 * text under a single key, and decoding replaces a bad field by its default without losing the
 * others. Persona texts are normalised alike by the setter, the constructor and the decoder. The
 * file store sets damaged files aside, leaves unreadable ones alone and reports both through flags
 * and messages. In the file tests the file must be in its intended state before a FileUserDefaults
 * is built on it.
 */
#include "MurvelCore/MurvelSettings.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace murvel {
namespace {

// Records a failure when the text cannot be decoded at all, then returns the default record, so
// the caller's further checks can run without touching an empty optional.
MurvelSettings decoded(std::string_view json) {
    const auto settings = MurvelSettings::decode(json);
    EXPECT_TRUE(settings.has_value()) << json;
    return settings.value_or(MurvelSettings{});
}

TEST(MurvelSettings, DefaultRecordAndItsJson) {
    EXPECT_EQ(decoded("{}"), MurvelSettings::defaultValue());
    const auto json = MurvelSettings::defaultValue().toJson();
    // An unset model id is left out, which makes 20 keys, while unset shortcuts are still written
    // as null.
    EXPECT_EQ(json.size(), 20u);
    EXPECT_FALSE(json.contains("selectedModelID"));
    EXPECT_TRUE(json.at("forceShortcut").is_null());
    EXPECT_TRUE(json.at("toggleShortcut").is_null());
    // The whole text is compared, so a changed default, a renamed key or a new key order all show
    // up here.
    EXPECT_EQ(MurvelSettings::defaultValue().encoded(),
              R"({"enabled":true,"debounceMilliseconds":80,"minPrefixLength":2,"acceptWholeOnTab":false,)"
              R"("includeAppContext":true,"includeClipboard":false,"includeScreenText":false,)"
              R"("personalizationEnabled":false,"personaPrompt":"","completionLength":"medium",)"
              R"("suppressOnSuspectedTypo":false,"statusItemVisible":true,"accessoryButtonVisible":true,)"
              R"("acceptPartialShortcut":{"keyCode":48,"modifierFlags":0},)"
              R"("acceptFullShortcut":{"keyCode":50,"modifierFlags":0},)"
              R"("dismissShortcut":{"keyCode":53,"modifierFlags":0},"forceShortcut":null,"toggleShortcut":null,)"
              R"("appEnabledOverrides":{},"appPersonaPrompts":{}})");
}

TEST(MurvelSettings, RoundTripsEveryField) {
    // Each argument differs from its default. A field forgotten in encoding or decoding would come
    // back as the default and fail the comparison.
    MurvelSettings settings(false, 120, 3, true, false, true, true, true, "Hi.", CompletionLength::veryLong, true,
                            "mlx-community/Qwen2.5-3B-4bit", false, false, KeystrokeShortcut(36, EventFlags::shift),
                            std::nullopt, KeystrokeShortcut(53, EventFlags::option),
                            KeystrokeShortcut(49, EventFlags::control), KeystrokeShortcut(35, EventFlags::command),
                            {{"com.example.mail", false}, {"com.bitwarden.desktop", true}},
                            {{"com.example.mail", "Be formal."}});
    InMemoryUserDefaults defaults;
    settings.save(defaults);
    EXPECT_EQ(MurvelSettings::load(defaults), settings);
    EXPECT_FALSE(MurvelSettings::load(defaults).acceptFullShortcut.has_value());  // a removed shortcut stays removed
}

TEST(MurvelSettings, NullAndMissingKeys) {
    // For a field that cannot be empty, null counts the same as a missing key.
    EXPECT_TRUE(decoded(R"({"enabled":null})").enabled);
    EXPECT_EQ(decoded(R"({"completionLength":null})").completionLength, CompletionLength::medium);
    // A missing key and null differ here: missing gives the default shortcut, null means that the
    // user removed it. That is why an unset shortcut has to be written as null and not left out.
    EXPECT_EQ(decoded("{}").acceptFullShortcut, KeystrokeShortcut::grave());
    EXPECT_FALSE(decoded(R"({"acceptFullShortcut":null})").acceptFullShortcut.has_value());
    EXPECT_FALSE(decoded(R"({"selectedModelID":null})").selectedModelID.has_value());
    // Unknown keys are ignored, so a record with settings this program does not know still loads.
    EXPECT_EQ(decoded(R"({"unknownKey":[1,2],"minPrefixLength":4})").minPrefixLength, 4);
}

// One bad key used to drop the whole stored record, and the next save then
// erased the user's per-application switches.
TEST(MurvelSettings, BadFieldTakesItsDefaultAndKeepsTheOthers) {
    // These keys follow the bad one in the text and hold values unlike the defaults, so they prove
    // that decoding went on after the bad field.
    const std::string good = R"("enabled":false,"appEnabledOverrides":{"com.bitwarden.desktop":true,"x.y":false})";
    struct Case {
        const char* bad;
    } cases[] = {
        {R"("completionLength":"huge")"},
        {R"("debounceMilliseconds":"80")"},
        {R"("debounceMilliseconds":80.5)"},
        {R"("dismissShortcut":{"keyCode":53})"},
        {R"("acceptPartialShortcut":{"keyCode":70000,"modifierFlags":0})"},
        {R"("personaPrompt":42)"},
        {R"("statusItemVisible":"yes")"},
        {R"("appPersonaPrompts":[])"},
    };
    // The same checks fit each row: the bad field must fall back to its default, and the fields
    // that were not given have their defaults anyway.
    for (const Case& c : cases) {
        const MurvelSettings settings = decoded("{" + std::string(c.bad) + "," + good + "}");
        EXPECT_FALSE(settings.enabled) << c.bad;
        EXPECT_EQ(settings.appEnabledOverrides.size(), 2u) << c.bad;
        EXPECT_EQ(settings.completionLength, CompletionLength::medium) << c.bad;
        EXPECT_EQ(settings.debounceMilliseconds, 80) << c.bad;
        EXPECT_EQ(settings.dismissShortcut, KeystrokeShortcut::escape()) << c.bad;
        EXPECT_EQ(settings.acceptPartialShortcut, KeystrokeShortcut::tab()) << c.bad;
        EXPECT_TRUE(settings.statusItemVisible) << c.bad;
    }
    // Within a map only the bad entry is dropped, so "a.b" stays. A shortcut of the wrong type
    // gives the default, not the removed state that null would mean.
    const MurvelSettings mixed = decoded(R"({"appEnabledOverrides":{"a.b":true,"c.d":"off"},"acceptFullShortcut":7})");
    EXPECT_EQ(mixed.appEnabledOverrides, (std::map<std::string, bool>{{"a.b", true}}));
    EXPECT_EQ(mixed.acceptFullShortcut, KeystrokeShortcut::grave());
}

TEST(MurvelSettings, LoadFallsBackToDefaults) {
    InMemoryUserDefaults defaults;
    EXPECT_EQ(MurvelSettings::load(defaults), MurvelSettings::defaultValue());
    // Three kinds of failure follow: a stored value of the wrong type, text that is not JSON, and
    // JSON that is not an object.
    defaults.setValue(MurvelSettings::defaultsKey, 42);
    EXPECT_EQ(MurvelSettings::load(defaults), MurvelSettings::defaultValue());
    defaults.setData(MurvelSettings::defaultsKey, "not json");
    EXPECT_EQ(MurvelSettings::load(defaults), MurvelSettings::defaultValue());
    defaults.setData(MurvelSettings::defaultsKey, "[1]");
    EXPECT_EQ(MurvelSettings::load(defaults), MurvelSettings::defaultValue());
}

TEST(MurvelSettings, EncodingFailureKeepsStoredValue) {
    InMemoryUserDefaults defaults;
    MurvelSettings first;
    first.enabled = false;
    first.save(defaults);
    MurvelSettings broken;
    // These bytes are not valid UTF-8, and nlohmann's dump throws on such strings by default. The
    // save must then leave the earlier record in place.
    broken.selectedModelID = std::string("\xFF\xFE");
    broken.save(defaults);
    EXPECT_EQ(MurvelSettings::load(defaults), first);
}

TEST(MurvelSettings, PersonaPromptsStayNormalised) {
    // Blanks at the ends go, each kind of line break becomes "\n", and a longer run shrinks to
    // two: four "\r\n" turn into "\n\n".
    const std::string raw = "  a\r\n\r\n\r\n\r\nb  ";
    MurvelSettings viaSetter;
    viaSetter.setPersonaPrompt(raw);
    EXPECT_EQ(viaSetter.personaPrompt, "a\n\nb");
    // The constructor also cleans the map keys: "  app.id " loses its blanks and the blank key is
    // dropped with its prompt. In the prompt each single "\r" counts as a break.
    MurvelSettings viaInit(true, 80, 2, false, true, false, false, false, raw, CompletionLength::medium, false,
                           std::nullopt, true, true, KeystrokeShortcut::tab(), KeystrokeShortcut::grave(),
                           KeystrokeShortcut::escape(), std::nullopt, std::nullopt, {},
                           {{"  app.id ", "x\r\r\r\ry"}, {" ", "z"}});
    EXPECT_EQ(viaInit.personaPrompt, "a\n\nb");
    EXPECT_EQ(viaInit.appPersonaPrompts, (std::map<std::string, std::string>{{"app.id", "x\n\ny"}}));
    EXPECT_EQ(decoded(R"({"personaPrompt":"  a\r\n\r\n\r\n\r\nb  "})").personaPrompt, "a\n\nb");

    MurvelSettings s;
    // The prompt comes first and the application id second; both are strings, so swapped arguments
    // would still compile.
    s.setAppPersonaPrompt("Be brief.", " mail.app ");
    EXPECT_EQ(s.appPersonaPrompt(std::string("mail.app")), "Be brief.");
    EXPECT_EQ(s.appPersonaPrompt(std::string("  mail.app\n")), "Be brief.");
    EXPECT_EQ(s.appPersonaPrompt(std::string("Mail.app")), "Be brief.");  // ids compare letter case aside
    EXPECT_EQ(s.appPersonaPrompt(std::string("mail.apps")), "");
    EXPECT_EQ(s.appPersonaPrompt(std::nullopt), "");
    // A blank id names no application, so the call changes nothing and the one entry stays.
    s.setAppPersonaPrompt("ignored", "   ");
    EXPECT_EQ(s.appPersonaPrompts.size(), 1u);
    // A prompt that is blank after trimming removes the entry, so no empty texts are stored.
    s.setAppPersonaPrompt(" \n ", "mail.app");
    EXPECT_TRUE(s.appPersonaPrompts.empty());
    s.setAppPersonaPrompt("x", "mail.app");
    s.clearAppPersonaPrompt(" mail.app");
    EXPECT_TRUE(s.appPersonaPrompts.empty());
}

TEST(MurvelSettings, PredictorRebuild) {
    const MurvelSettings base;
    // Applies one edit to a copy of the default record and compares that copy with the original,
    // so each line below tests a single field.
    const auto changed = [&](auto&& edit) {
        MurvelSettings next = base;
        edit(next);
        return next.requiresPredictorRebuild(base);
    };
    // Timing, switches and shortcuts do not go into a prediction, so changing them must not cost a
    // rebuild.
    EXPECT_FALSE(changed([](MurvelSettings& s) { s.debounceMilliseconds = 10; }));
    EXPECT_FALSE(changed([](MurvelSettings& s) { s.enabled = false; }));
    EXPECT_FALSE(changed([](MurvelSettings& s) { s.dismissShortcut = KeystrokeShortcut::tab(); }));
    EXPECT_FALSE(changed([](MurvelSettings& s) { s.appEnabledOverrides["a"] = false; }));
    // The field is written directly, past the setter that would clean it. A lone line break
    // normalises to the empty default, so nothing has changed for the predictor.
    EXPECT_FALSE(changed([](MurvelSettings& s) { s.personaPrompt = "\n"; }));
    EXPECT_TRUE(changed([](MurvelSettings& s) { s.selectedModelID = "m"; }));
    EXPECT_TRUE(changed([](MurvelSettings& s) { s.completionLength = CompletionLength::short_; }));
    EXPECT_TRUE(changed([](MurvelSettings& s) { s.suppressOnSuspectedTypo = true; }));
    EXPECT_TRUE(changed([](MurvelSettings& s) { s.personaPrompt = "me"; }));
    EXPECT_TRUE(changed([](MurvelSettings& s) { s.appPersonaPrompts["a"] = "b"; }));

    // Both sides are compared in normalised form, so "me\n" and "me" count as the same persona.
    MurvelSettings withNewline = base;
    withNewline.personaPrompt = "me\n";
    MurvelSettings plain = base;
    plain.personaPrompt = "me";
    EXPECT_FALSE(withNewline.requiresPredictorRebuild(plain));
}

TEST(MurvelSettings, BoundShortcutsAndPolicyStore) {
    MurvelSettings s;
    // The order is accept partial, dismiss, accept full. Unset shortcuts are skipped, which is why
    // the count runs from 2 to 5 below.
    EXPECT_EQ(s.boundShortcuts(),
              (std::vector{KeystrokeShortcut::tab(), KeystrokeShortcut::escape(), KeystrokeShortcut::grave()}));
    s.acceptFullShortcut.reset();
    EXPECT_EQ(s.boundShortcuts().size(), 2u);
    s.acceptFullShortcut = KeystrokeShortcut::grave();
    s.forceShortcut = KeystrokeShortcut(1, std::uint64_t{0});
    s.toggleShortcut = KeystrokeShortcut(2, std::uint64_t{0});
    EXPECT_EQ(s.boundShortcuts().size(), 5u);

    // The global switch decides for an application without an entry of its own; an override set to
    // true wins over it.
    MurvelSettings off;
    off.enabled = false;
    EXPECT_FALSE(off.makePolicyStore().policy(std::string("org.example.x")).enabled);
    off.appEnabledOverrides["org.example.x"] = true;
    off.appEnabledOverrides[BundleIdentifiers::slack] = true;
    const AppPolicyStore store = off.makePolicyStore();
    EXPECT_EQ(store.policy(std::string("org.example.x")),
              (AppPolicy{true, AppPolicy::CaptureStrategy::auto_, AppPolicy::InsertionStrategy::auto_}));
    // The override only switches the application on. Its own capture strategy must survive, or
    // Slack would fall back to the automatic one.
    EXPECT_EQ(store.policy(std::string(BundleIdentifiers::slack)).capture, AppPolicy::CaptureStrategy::keystrokeBuffer);
}

class FileUserDefaultsTest : public ::testing::Test {
protected:
    // The fixture does not create the "Murvel" folder: tests that plant a file make it themselves,
    // and otherwise save has to.
    std::filesystem::path file() const { return directory_ / "Murvel" / "defaults.json"; }
    testing::TemporaryFolder folder_{"murvel-defaults"};
    std::filesystem::path directory_ = folder_.path();
};

TEST_F(FileUserDefaultsTest, PersistsAcrossInstances) {
    MurvelSettings settings;
    settings.appEnabledOverrides["com.example.mail"] = false;
    {
        // The inner block ends this instance before the next one is built, so the value read later
        // can only come from the file.
        FileUserDefaults defaults(file());
        EXPECT_TRUE(settings.save(defaults));
    }
    FileUserDefaults reopened(file());
    EXPECT_EQ(MurvelSettings::load(reopened), settings);
    // The mode must be exactly 0600, as the record holds personal texts and the names of
    // applications in use.
    EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Removal has to reach the file too: the check below reads it through a fresh instance.
    reopened.removeValue(MurvelSettings::defaultsKey);
    EXPECT_EQ(MurvelSettings::load(FileUserDefaults(file())), MurvelSettings::defaultValue());
}

TEST_F(FileUserDefaultsTest, DamagedFileIsMovedAsideNotOverwritten) {
    std::filesystem::create_directories(file().parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the store reads it.
    std::ofstream(file()) << "{\"murvel.settings\": trunc";
    FileUserDefaults defaults(file());
    EXPECT_TRUE(defaults.foundDamagedFile());
    ASSERT_TRUE(defaults.readNotice());
    EXPECT_NE(defaults.readNotice()->find("defaults.json.damaged"), std::string::npos) << *defaults.readNotice();
    EXPECT_EQ(MurvelSettings::load(defaults), MurvelSettings::defaultValue());
    // This save writes a new file at the old path; by then the damaged text must already sit under
    // the other name.
    MurvelSettings{}.save(defaults);
    std::filesystem::path aside = file();
    aside += ".damaged";
    std::ifstream kept(aside);
    std::string content((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "{\"murvel.settings\": trunc");
    EXPECT_EQ(MurvelSettings::load(FileUserDefaults(file())), MurvelSettings::defaultValue());
}

TEST_F(FileUserDefaultsTest, ADamagedFileIsNamedWithItsPlaceNeverItsText) {
    std::filesystem::create_directories(file().parent_path());
    struct Case {
        const char* text;
        const char* place;
    };
    const Case cases[] = {{"{\"murvel.settings\": private words", "line 1, column 21 (byte 20)"},
                          {"{\n  \"a\": 1,\n  \"b\": secret\n}", "line 3, column 8 (byte 19)"},
                          {"[\"a private list\"]", "does not hold a JSON object"},
                          // Beyond a double's range: the reader throws out_of_range, not parse_error.
                          {"{\"a\": \"private\", \"b\": 1e999}", "cannot be read"},
                          {"{\"murvel.settings\": -1e400}", "cannot be read"}};
    for (const Case& c : cases) {
        std::ofstream(file()) << c.text;
        FileUserDefaults defaults(file());
        ASSERT_TRUE(defaults.foundDamagedFile()) << c.text;
        const std::string& message = defaults.lastError();
        EXPECT_NE(message.find(file().string()), std::string::npos) << message;
        EXPECT_NE(message.find(c.place), std::string::npos) << message;
        // nlohmann's own parse errors quote the text last read, so passing them on unchanged would
        // put the user's words into the message.
        for (const char* word : {"private", "secret", "murvel.settings"}) {
            EXPECT_EQ(message.find(word), std::string::npos) << message;
        }
        std::filesystem::remove(file());
    }
}

TEST_F(FileUserDefaultsTest, NestingTooDeepToCopyIsADamagedFileNotACrash) {
    std::filesystem::create_directories(file().parent_path());
    // Copying a nlohmann value recurses once for each level, so 100000 levels could exhaust the
    // stack. The depth has to be checked before anything is copied.
    const std::string deep = "{\"other\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    std::ofstream(file()) << deep;
    FileUserDefaults defaults(file());
    EXPECT_TRUE(defaults.foundDamagedFile());
    EXPECT_NE(defaults.lastError().find("nested too deeply"), std::string::npos) << defaults.lastError();
    EXPECT_TRUE(MurvelSettings{}.save(defaults));
    std::ifstream kept(file().string() + ".damaged");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), deep);
    // The outermost object and the arrays inside it: at the limit the file is read as it stands.
    const auto nested = [](int levels) {
        // The object is the first level, so only levels - 1 arrays follow: nested(3) gives an
        // object around [[]].
        return "{\"other\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    std::ofstream(file()) << nested(FileUserDefaults::maxNesting);
    EXPECT_FALSE(FileUserDefaults(file()).foundDamagedFile());
    // One level above the limit is already treated as damage.
    std::ofstream(file()) << nested(FileUserDefaults::maxNesting + 1);
    EXPECT_TRUE(FileUserDefaults(file()).foundDamagedFile());
}

TEST_F(FileUserDefaultsTest, EveryDamagedCopyIsKept) {
    std::filesystem::create_directories(file().parent_path());
    // Each round damages the file, loads it and saves over it. The copies must take new names, as
    // a fixed name would leave only the last of the three.
    for (const char* damaged : {"first damage", "second damage", "third damage"}) {
        std::ofstream(file()) << damaged;
        FileUserDefaults defaults(file());
        ASSERT_TRUE(defaults.foundDamagedFile());
        EXPECT_TRUE(MurvelSettings{}.save(defaults));
    }
    const auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    std::filesystem::path base = file();
    EXPECT_EQ(read(base.string() + ".damaged"), "first damage");
    EXPECT_EQ(read(base.string() + ".damaged-2"), "second damage");
    EXPECT_EQ(read(base.string() + ".damaged-3"), "third damage");
}

TEST_F(FileUserDefaultsTest, AFileThatCannotBeReadIsNeverReplaced) {
    std::filesystem::create_directories(file().parent_path());
    // A link to itself cannot be opened even by root; a mode-000 file covers the ordinary user.
    std::filesystem::create_symlink(file().filename(), file());
    {
        // Opening fails before any content is seen, so nothing is known to be damaged. Saving must
        // be refused, because it could replace settings that are still good.
        FileUserDefaults defaults(file());
        EXPECT_TRUE(defaults.foundUnreadableFile());
        EXPECT_FALSE(MurvelSettings{}.save(defaults));
        EXPECT_NE(defaults.lastError().find("could not be read"), std::string::npos);
        // The link must still be there: a save that wrote a new file and renamed it over this path
        // would have replaced it.
        EXPECT_TRUE(std::filesystem::is_symlink(file()));
    }
    if (::geteuid() != 0) {
        std::filesystem::remove(file());
        std::ofstream(file()) << "{\"kept\": true}";
        std::filesystem::permissions(file(), std::filesystem::perms::none);
        FileUserDefaults defaults(file());
        EXPECT_TRUE(defaults.foundUnreadableFile());
        EXPECT_FALSE(MurvelSettings{}.save(defaults));
        // The test needs the read permission back before it can compare the content itself.
        std::filesystem::permissions(file(), std::filesystem::perms::owner_read);
        std::ifstream in(file());
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                  "{\"kept\": true}");
    }
}

TEST_F(FileUserDefaultsTest, AFailedSaveIsReported) {
    // The folder cannot be made: a file stands where it should be.
    std::filesystem::create_directories(directory_);
    std::ofstream(directory_ / "Murvel") << "not a folder";
    FileUserDefaults defaults(file());
    // The result and lastError work together: save returns false, and the text names the reason.
    EXPECT_FALSE(MurvelSettings{}.save(defaults));
    EXPECT_NE(defaults.lastError().find("could not be saved"), std::string::npos);
    EXPECT_EQ(defaults.value(MurvelSettings::defaultsKey), std::nullopt);  // nothing claimed as stored
}

TEST(FileUserDefaults, StandardLocationFollowsXdg) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copies the text at once, because a later setenv may invalidate the pointer from getenv. From
    // here on, saved is only tested for null.
    const std::string previous = saved ? saved : "";
    ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-murvel", 1);
    EXPECT_EQ(FileUserDefaults::standardLocation(), "/tmp/xdg-murvel/Murvel/defaults.json");
    ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // not absolute: ignored as XDG says
    EXPECT_NE(FileUserDefaults::standardLocation().string().find("/.config/Murvel/defaults.json"), std::string::npos);
    // The environment is shared by the whole process, so later tests would see the change. A
    // variable that was unset is removed again, not left as an empty string.
    if (saved) {
        ::setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace
}  // namespace murvel

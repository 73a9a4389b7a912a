#include "InputMethod/GnomeInputSources.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace murvel::InputMethod;

namespace {

const InputSource murvel{"ibus", "murvel"};
const InputSource us{"xkb", "us"};
const InputSource de{"xkb", "de+nodeadkeys"};
const InputSource anthy{"ibus", "anthy"};

struct AdoptCase {
    const char* name;
    InputSources current;
    std::optional<InputSources> added;
};

TEST(GnomeInputSourcesTests, MurvelGoesFirstOnlyWhereTheUsersLayoutStays) {
    const AdoptCase cases[] = {
        // The shell types "us" with an empty list: written out, it stays the layout.
        {"empty list", {}, InputSources{murvel, us}},
        {"one layout", {de}, InputSources{murvel, de}},
        // The user's own input method, and no layout the shell could hand a password field.
        {"one other engine", {anthy}, std::nullopt},
        {"already there", {us, murvel}, std::nullopt},
        // The shell keeps the order last used: Murvel would not become current.
        {"several sources", {de, us}, std::nullopt},
    };
    for (const AdoptCase& c : cases) EXPECT_EQ(withMurvelFirst(c.current, "murvel"), c.added) << c.name;
}

struct RestoreCase {
    const char* name;
    InputSources current;
    InputSources original;
    std::optional<InputSources> restored;
};

TEST(GnomeInputSourcesTests, QuittingPutsBackTheListLessWhatTheUserChanged) {
    const RestoreCase cases[] = {
        {"as added to an empty list", {murvel, us}, {}, InputSources{}},
        {"as added to one layout", {murvel, de}, {de}, InputSources{de}},
        // The user added a layout meanwhile: it stays, only Murvel goes.
        {"a layout added since", {murvel, us, de}, {}, InputSources{us, de}},
        {"moved by the user", {de, murvel}, {de}, InputSources{de}},
        {"removed by the user", {de}, {de}, std::nullopt},
        // Murvel was the user's own source before the agent: never taken out.
        {"the user's own", {murvel, us}, {murvel, us}, std::nullopt},
    };
    for (const RestoreCase& c : cases)
        EXPECT_EQ(withoutMurvel(c.current, c.original, "murvel"), c.restored) << c.name;
}

// --doctor says what puts the list back: the running agent when it quits, else (it was killed)
// the next start, and the command that does it now.
TEST(GnomeInputSourcesTests, TheDoctorSaysWhatPutsTheListBack) {
    const InputSources left{murvel, de};
    const std::string command = "gsettings set org.gnome.desktop.input-sources sources \"[('xkb', 'de+nodeadkeys')]\"";
    EXPECT_EQ(describeSources(left, InputSources{de}, "murvel", true),
              "Murvel added first by the agent, put back when it quits (by hand: " + command + ")");
    const std::string killed = describeSources(left, InputSources{de}, "murvel", false);
    EXPECT_EQ(killed, "Murvel added first by an agent that did not quit; the agent's next start puts the list back, " +
                          command + " does it now");
    EXPECT_EQ(killed.find("when it quits"), std::string::npos);
    // Without a record the agent changed nothing, whether one runs or not.
    for (bool runs : {true, false}) EXPECT_EQ(describeSources(left, std::nullopt, "murvel", runs), "Murvel is one of them");
}

TEST(GnomeInputSourcesTests, TheRecordReadsBackAndSkipsWhatIsNoSource) {
    const InputSources list{us, de, anthy};
    EXPECT_EQ(parseSources(formatSources(list)), list);
    EXPECT_EQ(parseSources(formatSources({})), InputSources{});
    EXPECT_EQ(parseSources("xkb us\n\nnonsense\n ibus x\nxkb \nfoo bar\nxkb a b\r\nibus anthy"),
              (InputSources{us, anthy}));
}

}  // namespace

// The competitive corpus: per-scenario checks with their exact messages, the
// coverage rules, the identity over the file and its screenshots, safe
// screenshot paths (links included) and the materialised cases.

#include "EvalKitTests/Competitive/CompetitiveFixture.hpp"
#include "EvalKit/EvalError.hpp"
#include "MurvelBase/Sha256.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace murvel {
namespace {

using namespace competitivefixture;

// GoogleTest builds a new fixture for each test, so every test gets its own Benchmark and files
// left by one cannot reach another.
struct CompetitiveCorpusTest : ::testing::Test {
    Benchmark bench;

    // Returns a reference into the given corpus, so assigning through it edits that corpus in
    // place. An unknown id throws, which makes a mistyped id fail the test instead of leaving the
    // corpus unchanged.
    Json& find(Json& corpus, const std::string& id) {
        for (auto& s : corpus["scenarios"]) {
            if (s["id"] == id) return s;
        }
        throw std::runtime_error("no scenario " + id);
    }

    // The message of the load's failure, or "" when it loads.
    std::string loadMessage(const Json& corpus, bool coverage = true) {
        // Writes the corpus to disk first, so each check goes through the real file load.
        // Generated screenshots already on disk are kept, which lets a test replace one and call
        // this again.
        bench.writeCorpus(corpus);
        try {
            CompetitiveCorpus::load(bench.corpusPath.string(), coverage);
            return "";
        } catch (const CompetitiveCorpus::Error& error) {
            return error.what();
        } catch (const EvalFileError& error) {
            // The prefix keeps decoding failures apart from scenario and coverage refusals, whose
            // messages are returned bare.
            return std::string("file error: ") + error.what();
        }
    }
};

TEST_F(CompetitiveCorpusTest, TheGeneratedCorpusLoadsWithFullCoverageAndAnIdentityOverItsScreenshots) {
    const Json json = corpus();
    bench.writeCorpus(json);
    const CompetitiveCorpus loaded = CompetitiveCorpus::load(bench.corpusPath.string(), true);
    EXPECT_EQ(loaded.scenarios.size(), 72u);
    EXPECT_EQ(loaded.version, 3);
    EXPECT_EQ(loaded.rootDirectory, bench.folder);
    EXPECT_EQ(loaded.path, bench.corpusPath.string());

    // The identity is the file followed by every named screenshot in file order.
    std::string input = json.dump(2);
    // An ablation that keeps OCR names its primary's image, so shots/p02.png enters the hash
    // twice, once for p02 and once for a02. Scenarios with no asset add nothing.
    for (const auto& s : json["scenarios"]) {
        if (!s.contains("screenshot_asset")) continue;
        const std::string asset = s["screenshot_asset"];
        // Binary mode matters here: newline translation would alter the PNG bytes on some
        // platforms and so the hash.
        std::ifstream in(bench.folder / asset, std::ios::binary);
        input += "\nasset:" + asset + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(loaded.sha256, sha256Hex(input));

    // Changing one screenshot's bytes changes the identity.
    writeFile(bench.folder / "shots/p01.png", png(999));
    EXPECT_NE(CompetitiveCorpus::load(bench.corpusPath.string(), true).sha256, loaded.sha256);

    // Keys inside field_properties are data and keep their spelling.
    ASSERT_TRUE(loaded.scenarios[5].fieldProperties);
    // Index 5 is p06, the first scenario to get field_properties, as the fixture adds them when i
    // % 6 is 0.
    EXPECT_EQ(loaded.scenarios[5].fieldProperties->count("max_length"), 1u);
    EXPECT_EQ(loaded.scenarios[5].fieldProperties->count("AXRole"), 1u);
}

// Each row damages a new corpus in one way and gives the exact message expected. The text "file
// error" is a marker for a decoding failure, of which only the start is compared.
TEST_F(CompetitiveCorpusTest, ScenarioRefusalsCarryTheirExactMessages) {
    struct Row {
        const char* name;
        std::function<void(Json&)> damage;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"schema 2, even with no scenarios",
         [](Json& c) {
             // The schema is reported ahead of the empty list, which has a message of its own in
             // the next row.
             c["schema_version"] = 2;
             c["scenarios"] = Json::array();
         },
         "Unsupported competitive corpus schema 2."},
        {"no scenarios", [](Json& c) { c["scenarios"] = Json::array(); }, "The competitive corpus has no scenarios."},
        {"second id repeats", [&](Json& c) { find(c, "p02")["id"] = "p01"; },
         "Duplicate competitive scenario id \u201cp01\u201d."},
        {"gold of one blank when silence is expected",
         [&](Json& c) {
             // A lone blank still counts as a supplied gold, so the check must not trim before
             // testing for emptiness.
             find(c, "p03")["expect_none"] = true;
             find(c, "p03")["gold"] = " ";
         },
         "Scenario p03 expects silence but also supplies a gold continuation."},
        {"empty gold", [&](Json& c) { find(c, "p04")["gold"] = ""; }, "Scenario p04 has no gold continuation."},
        {"selection without selected text",
         [&](Json& c) {
             // The generated context holds no selected text, so a length of 3 has nothing to
             // match. A zero length is valid, as p02 and p07 show in the undamaged corpus.
             find(c, "p05")["selected_range"] = Json{{"location", 0}, {"length", 3}};
         },
         "Scenario p05 has an invalid selected range."},
        {"negative location",
         [&](Json& c) {
             find(c, "p05")["selected_range"] = Json{{"location", -1}, {"length", 0}};
         },
         "Scenario p05 has an invalid selected range."},
        {"empty sources need a screenshot",
         [&](Json& c) {
             // An empty sources object leaves OCR switched on, so the scenario still needs its
             // screenshot and is refused without one.
             find(c, "p06")["sources"] = Json::object();
             find(c, "p06").erase("screenshot_asset");
         },
         "Scenario p06 enables screenshot OCR but has no saved screenshot."},
        {"useful clipboard of blanks",
         [&](Json& c) {
             // Whitespace alone counts as no clipboard, which contradicts the label "useful".
             find(c, "p07")["clipboard_relevance"] = "useful";
             find(c, "p07")["context"]["clipboard"] = " \n\t ";
         },
         "Scenario p07 has clipboard data inconsistent with its relevance label."},
        {"irrelevant without clipboard",
         [&](Json& c) {
             // p08 starts out useful with a clipboard, as 8 % 7 is 1, so both the label and the
             // data have to change.
             find(c, "p08")["clipboard_relevance"] = "irrelevant";
             find(c, "p08")["context"].erase("clipboard");
         },
         "Scenario p08 has clipboard data inconsistent with its relevance label."},
        {"absolute screenshot path", [&](Json& c) { find(c, "p09")["screenshot_asset"] = "/etc/passwd"; },
         "Scenario p09 has an unsafe screenshot path: /etc/passwd."},
        {"empty screenshot path", [&](Json& c) { find(c, "p09")["screenshot_asset"] = ""; },
         "Scenario p09 has an unsafe screenshot path: ."},
        {"dot-dot component", [&](Json& c) { find(c, "p09")["screenshot_asset"] = "shots/../../x.png"; },
         "Scenario p09 has an unsafe screenshot path: shots/../../x.png."},
        {"missing screenshot", [&](Json& c) { find(c, "p10")["screenshot_asset"] = "shots/none.png"; },
         "Scenario p10 is missing screenshot asset shots/none.png."},
        {"an earlier fault comes first",
         [&](Json& c) {
             // Checks run scenario by scenario: p11's empty gold is reported before the loader
             // reaches the duplicate id one place later.
             find(c, "p11")["gold"] = "";
             find(c, "p12")["id"] = "p11";
         },
         "Scenario p11 has no gold continuation."},
        {"not an object", [](Json& c) { c = Json::array(); }, "file error"},
        {"unknown kind", [&](Json& c) { find(c, "p01")["kind"] = "PrimaryQuality"; }, "file error"},
        {"schema 2 whose scenarios do not decode",
         [](Json& c) {
             // Here decoding fails before the schema number is judged, unlike the first row, where
             // an empty array still decodes.
             c["schema_version"] = 2;
             c.erase("scenarios");
         },
         "file error"},
        {"range without length",
         [&](Json& c) {
             // A missing length is a decoding failure, not the "invalid selected range" refusal
             // that a complete but wrong range gets.
             find(c, "p05")["selected_range"] = Json{{"location", 0}};
         },
         "file error"},
    };
    for (const Row& row : rows) {
        // A new corpus for each row keeps the damage from adding up.
        Json c = corpus();
        row.damage(c);
        // Coverage is switched off so that the rows exercise decoding and the scenario checks
        // alone.
        const std::string message = loadMessage(c, false);
        if (row.message == "file error") {
            EXPECT_TRUE(message.starts_with("file error: Competitive corpus ")) << row.name << ": " << message;
        } else {
            EXPECT_EQ(message, row.message) << row.name;
        }
    }
}

TEST_F(CompetitiveCorpusTest, PathsThatStayInsideTheFolderPass) {
    Json c = corpus();
    find(c, "p01")["screenshot_asset"] = "./shots/p01.png";
    // Three dots form an ordinary folder name, so a check that looks for ".." as a substring would
    // wrongly refuse this path. Its ablation a02 still names shots/p02.png, so the two may differ
    // in screenshot.
    find(c, "p02")["screenshot_asset"] = ".../p02.png";
    writeFile(bench.folder / ".../p02.png", png(2));
    // An OCR-off scenario's screenshot is still checked and hashed.
    find(c, "a01")["screenshot_asset"] = "shots/missing.png";
    EXPECT_EQ(loadMessage(c), "Scenario a01 is missing screenshot asset shots/missing.png.");
    find(c, "a01").erase("screenshot_asset");
    EXPECT_EQ(loadMessage(c), "");
}

TEST_F(CompetitiveCorpusTest, ALinkThatLeadsOutOfTheFolderIsUnsafe) {
    Json c = corpus();
    // Writing the corpus first creates the shots folder, which must exist before a link can be
    // placed in it.
    bench.writeCorpus(c);
    // The file lies above the benchmark folder and really exists, so the refusals below are for
    // where the path leads and not for a missing image.
    const fs::path outside = bench.temp.path() / "outside.png";
    writeFile(outside, png(5));
    fs::create_symlink(outside, bench.folder / "shots" / "link.png");
    // The link points at the temporary root, so up/outside.png has no ".." component and its last
    // part is a plain file. Only resolving the folders on the way shows that it leaves.
    fs::create_directory_symlink(bench.temp.path(), bench.folder / "up");
    find(c, "p03")["screenshot_asset"] = "shots/link.png";
    EXPECT_EQ(loadMessage(c), "Scenario p03 has an unsafe screenshot path: shots/link.png.");
    find(c, "p03")["screenshot_asset"] = "up/outside.png";
    EXPECT_EQ(loadMessage(c), "Scenario p03 has an unsafe screenshot path: up/outside.png.");
    // A link that stays inside is followed.
    fs::create_symlink(bench.folder / "shots" / "p04.png", bench.folder / "inside.png");
    find(c, "p03")["screenshot_asset"] = "inside.png";
    EXPECT_EQ(loadMessage(c), "");
}

TEST_F(CompetitiveCorpusTest, CoverageRulesInOrder) {
    struct Row {
        const char* name;
        std::function<void(Json&)> change;
        std::string reason;
    };
    // Removes every scenario of the given kind. It collects the others in a new array, because
    // erasing from the list while looping over it would invalidate the loop.
    const auto kindOf = [](Json& c, const std::string& kind) {
        Json kept = Json::array();
        for (auto& s : c["scenarios"]) {
            if (s["kind"] != kind) kept.push_back(s);
        }
        c["scenarios"] = kept;
    };
    const std::vector<Row> rows = {
        {"47 primaries", [&](Json& c) { find(c, "p48")["kind"] = "interaction"; },
         "need 48 primaryQuality cases; found 47"},
        {"no interaction scenarios", [&](Json& c) { kindOf(c, "interaction"); }, "need 12 interaction cases; found 0"},
        {"families missing, in list order",
         [&](Json& c) {
             // No scenario spells the family "textedit" after this, yet only notes and claude are
             // reported missing, in list order. The second test does not touch the values the
             // first has just set, as "text-edit" is not "textedit".
             for (auto& s : c["scenarios"]) {
                 if (s["app_family"] == "notes" || s["app_family"] == "claude") s["app_family"] = "text-edit";
                 if (s["app_family"] == "textedit") s["app_family"] = "TextEdit";
             }
         },
         "missing app families: notes, claude"},
        {"no browser",
         [&](Json& c) {
             // Chrome and Safari are the fixture's only browser families, so both must go;
             // "firefox" without a site suffix does not count.
             for (auto& s : c["scenarios"]) {
                 if (s["app_family"] == "chrome-reddit" || s["app_family"] == "safari-mail")
                     s["app_family"] = "firefox";
             }
         },
         "no browser scenario; expected an app family such as chrome-reddit"},
        {"one French scenario", [&](Json& c) { find(c, "i03")["language"] = "fr"; },
         "v1 must contain English scenarios only"},
        {"a behaviour only a primary has",
         [&](Json& c) {
             // i08 is the one interaction scenario with midline. Giving that behaviour to the
             // primary p01 does not make up for its loss, because only interaction scenarios count
             // here.
             find(c, "i08")["interaction"] = "continuedTyping";
             find(c, "p01")["interaction"] = "midline";
         },
         "missing interaction behaviors: midline"},
        {"a primary without after-cursor text", [&](Json& c) { find(c, "p20")["sources"]["after_cursor"] = false; },
         "a primary case may not withhold app metadata, clipboard or after-cursor text, and must save the screen it "
         "read"},
        {"two primaries in one cluster", [&](Json& c) { find(c, "p40")["cluster_id"] = "c41"; },
         "a matched cluster may contain only one primary case"},
        {"an ablation that adds a source", [&](Json& c) { find(c, "a01")["sources"]["writing_history"] = true; },
         "every ablation must remove a source its primary case had, add none, and match a primary cluster"},
        {"an ablation that changes nothing", [&](Json& c) { find(c, "a02")["sources"] = find(c, "p02")["sources"]; },
         "every ablation must remove a source its primary case had, add none, and match a primary cluster"},
        {"an ablation without a primary", [&](Json& c) { find(c, "a02")["cluster_id"] = "nowhere"; },
         "every ablation must remove a source its primary case had, add none, and match a primary cluster"},
        {"an ablation one character off",
         [&](Json& c) { find(c, "a05")["prefix"] = find(c, "a05")["prefix"].get<std::string>() + "x"; },
         "ablation a05 is not a matched copy of its primary case"},
        {"no useful clipboard",
         [&](Json& c) {
             // A useful clipboard that the scenario may not read does not count towards coverage.
             // This pass switches the source off on primaries as well, which would break the rule
             // for primaries if left so.
             for (auto& s : c["scenarios"]) {
                 if (s["clipboard_relevance"] == "useful") s["sources"]["clipboard"] = false;
             }
             for (auto& s : c["scenarios"]) {
                 if (s["kind"] == "primaryQuality" && s["clipboard_relevance"] == "useful") {
                     // Primaries must keep their clipboard source, so they get it back under the
                     // other label. The clipboard text stays in place, which keeps "irrelevant"
                     // consistent with the data.
                     s["clipboard_relevance"] = "irrelevant";
                     s["sources"]["clipboard"] = true;
                 }
             }
         },
         "no useful clipboard scenario"},
        {"no irrelevant clipboard",
         [&](Json& c) {
             // The text stays and only the label changes, so the per-scenario clipboard check
             // still passes and the coverage rule is reached.
             for (auto& s : c["scenarios"]) {
                 if (s["clipboard_relevance"] == "irrelevant") s["clipboard_relevance"] = "useful";
             }
         },
         "no irrelevant clipboard scenario"},
    };
    for (const Row& row : rows) {
        Json c = corpus();
        row.change(c);
        // Coverage is on by default here, and the fixed text around each reason is part of the
        // exact match.
        EXPECT_EQ(loadMessage(c), "Incomplete competitive coverage: " + row.reason + ".") << row.name;
    }
    // Context and language may differ in an ablation; an upper-case region passes.
    Json c = corpus();
    find(c, "a03")["context"]["window_title"] = "Other";
    find(c, "a03")["language"] = "en-GB";
    find(c, "p30")["language"] = "EN-us";
    EXPECT_EQ(loadMessage(c), "");
}

TEST_F(CompetitiveCorpusTest, SourceDifferencesAreSortedNames) {
    CompetitiveScenario primary;
    CompetitiveScenario ablation = primary;
    EXPECT_TRUE(ablation.removedSources(primary).empty());
    // Both switches start on in a default scenario, so turning them off is what the primary "had"
    // and the ablation lost.
    ablation.sources.clipboard = false;
    ablation.sources.screenshotOcr = false;
    EXPECT_EQ(ablation.removedSources(primary), (std::vector<std::string>{"clipboard", "ocr"}));
    EXPECT_TRUE(ablation.addedSources(primary).empty());
    // Swapping the two scenarios turns removals into additions with the same names, which pins the
    // direction of both methods.
    EXPECT_EQ(primary.addedSources(ablation), (std::vector<std::string>{"clipboard", "ocr"}));
}

TEST_F(CompetitiveCorpusTest, MaterialisedCasesKeepOnlyWhatTheirSourcesAllow) {
    bench.writeCorpus(corpus());
    const CompetitiveCorpus loaded = CompetitiveCorpus::load(bench.corpusPath.string(), true);
    std::vector<fs::path> seen;
    // The recogniser notes each image path it is given, so the order and location of the calls can
    // be checked afterwards.
    const std::vector<EvalCase> cases = loaded.materializeCases(scriptedRecognizer(&seen));
    ASSERT_EQ(cases.size(), loaded.scenarios.size());
    // One recognition per OCR scenario, in corpus order, inside the folder.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), bench.folder / "shots/p01.png");

    const EvalCase& primary = cases[0];
    EXPECT_EQ(primary.id, "p01");
    // The document id comes from the cluster, so p01 and its ablation a01 below share c01.
    EXPECT_EQ(primary.documentID, "c01");
    EXPECT_EQ(primary.split, Split::test);
    EXPECT_EQ(primary.context.screenText, "\n  text of p01.png  \n");  // untrimmed
    // p01 is built with i = 1, and families[1] is "notes".
    EXPECT_EQ(primary.context.appName, "notes");

    const EvalCase& noScreen = cases[48];  // a01: OCR off
    EXPECT_EQ(noScreen.documentID, "c01");
    // The stored context does hold screen text for a01, so its absence shows that the source
    // switch removed it.
    EXPECT_FALSE(noScreen.context.screenText);

    // App metadata and after-cursor text off.
    CompetitiveScenario s = loaded.scenarios[2];
    // p03 is built with i = 3, so it has text after the cursor, and the empty result below comes
    // from the switch. The edit is made on a copy because the loaded corpus is const.
    s.sources.appMetadata = false;
    s.sources.afterCursor = false;
    const EvalCase bare = s.evalCase("seen");
    EXPECT_EQ(bare.textAfterCursor, "");
    // The bundle id and field role survive with app metadata off; the name, the window title and
    // the other descriptive fields checked below do not.
    EXPECT_EQ(bare.context.appBundleId, s.context.appBundleId);
    EXPECT_EQ(bare.context.fieldRole, "text");
    EXPECT_FALSE(bare.context.appName || bare.context.windowTitle || bare.context.fieldLabel ||
                 bare.context.placeholderValue || bare.context.documentUrl);

    // Without recognition the stored screen text is used.
    EXPECT_EQ(loaded.casesWithoutOCR()[0].context.screenText, "stored screen text 1");
    EXPECT_FALSE(loaded.casesWithoutOCR()[48].context.screenText);
}

TEST_F(CompetitiveCorpusTest, ARecogniserWithoutTextOrWithAnErrorEndsTheWholeMaterialisation) {
    bench.writeCorpus(corpus());
    const CompetitiveCorpus loaded = CompetitiveCorpus::load(bench.corpusPath.string(), true);
    try {
        // The optional holds a value, but one of whitespace only, which counts as no text. p01 is
        // the first OCR scenario, so it is the one named.
        loaded.materializeCases([](const fs::path&) { return std::optional<std::string>(" \n\t"); });
        // Reached only if nothing was thrown; without it the test would pass when the blank text
        // was accepted.
        FAIL();
    } catch (const CompetitiveCorpus::Error& error) {
        EXPECT_EQ(error, CompetitiveCorpus::Error::ocrReturnedNoText("p01"));
        EXPECT_STREQ(error.what(), "Scenario p01 enables screenshot OCR but the saved image produced no text.");
    }
    int calls = 0;
    EXPECT_THROW(loaded.materializeCases([&](const fs::path&) -> std::optional<std::string> {
        // Two scenarios succeed before the third call throws, so the recogniser's own exception
        // must pass through and no partial list is returned.
        if (++calls == 3) throw std::runtime_error("recogniser broke");
        return "text";
    }),
                 std::runtime_error);
    // A screenshot swapped for an escaping link after loading is refused again.
    fs::remove(bench.folder / "shots/p01.png");
    fs::create_symlink("/etc/hostname", bench.folder / "shots/p01.png");
    // This recogniser answers without opening the image, so the exception must come from the path
    // check.
    EXPECT_THROW(loaded.materializeCases(scriptedRecognizer()), CompetitiveCorpus::Error);
}

}  // namespace
}  // namespace murvel

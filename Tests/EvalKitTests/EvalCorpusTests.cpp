/*
 * Checks how corpus JSON becomes an EvalCorpus: defaults for absent keys, curated cases and their
 * conversion, slicing settings, the order of domains and cases, and the live context built from a
 * case. Most tests pass JSON text straight to decode, while the last one goes through load and
 * real files. Faulty input has to raise EvalFileError with the file and the place of the fault
 * named. The difficulty rules, which are plain functions on prefix and gold, are tested here as
 * well.
 */
#include "EvalKit/EvalCorpus.hpp"

#include "EvalKit/EvalError.hpp"
#include "MurvelBase/Sha256.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace murvel {
namespace {

// The name given here is the one that error messages must repeat, which MalformedFilesNameTheField
// checks.
EvalCorpus decode(const std::string& json) {
    return EvalCorpus::decode(json, "corpus.json");
}

TEST(EvalCorpus, EmptyObjectLoadsWithDefaults) {
    const EvalCorpus corpus = decode("{}");
    EXPECT_EQ(corpus.version, 1);
    EXPECT_EQ(corpus.slicing, SlicingSpec{});
    EXPECT_TRUE(corpus.documents.empty());
    EXPECT_TRUE(corpus.cases.empty());
    // The hash covers the text as given, not the decoded values, so a change in spacing alone
    // gives another hash.
    EXPECT_EQ(corpus.sha256, sha256Hex("{}"));
}

TEST(EvalCorpus, CuratedTakesPrecedenceOverCases) {
    // Presence decides, not content: an empty "curated" list still hides the entry under "cases".
    const auto withBoth = decode(R"({"curated": [], "cases": [{"domain": "chat", "prefix": "Hello"}]})");
    EXPECT_TRUE(withBoth.curated.empty());
    const auto onlyCases = decode(R"({"cases": [{"domain": "chat", "prefix": "Hello"}]})");
    ASSERT_EQ(onlyCases.curated.size(), 1u);
    EXPECT_EQ(onlyCases.cases, onlyCases.curated);
    // A malformed "cases" fails even when "curated" wins.
    EXPECT_THROW(decode(R"({"curated": [], "cases": [{"prefix": "Hello"}]})"), EvalFileError);
}

TEST(EvalCorpus, SlicingKeysAreReadOneByOne) {
    const auto gold = decode(R"({"slicing": {"goldChars": 120}})").slicing;
    EXPECT_EQ(gold.goldChars, 120);
    EXPECT_EQ(gold.seed, 7u);
    EXPECT_EQ(gold.minSeparation, 40);
    EXPECT_EQ(gold.difficultyReserve, 1);
    // Keys that are absent keep their defaults one at a time, but a given quota map replaces the
    // default map as a whole. Below, naming only midWord leaves wordStart with 0 instead of its
    // usual 4.
    EXPECT_EQ(gold.quotaPerDocument, SlicingSpec::defaultQuotaPerDocument());

    const auto quota = decode(R"({"slicing": {"quotaPerDocument": {"midWord": 5}}})").slicing;
    EvalDocument d;
    EXPECT_EQ(quota.quota(CaretType::midWord, d), 5);
    EXPECT_EQ(quota.quota(CaretType::wordStart, d), 0);
    // The largest 64-bit value must survive exactly. Read through a double it would round up to 2
    // to the power of 64, which no longer fits.
    EXPECT_EQ(decode(R"({"slicing": {"seed": 18446744073709551615}})").slicing.seed, UINT64_MAX);
}

TEST(EvalCorpus, CuratedCaseConversion) {
    const auto corpus = decode(R"({"curated": [
        {"domain": "email", "prefix": "Hi"},
        {"id": "x1", "domain": "chat", "split": "test", "prefix": "Looking forward to ", "gold": "it",
         "alternates": ["seeing you"], "expectNone": true, "textAfterCursor": "!"}]})");
    ASSERT_EQ(corpus.curated.size(), 2u);
    const EvalCase& hi = corpus.curated[0];
    // A case without an id gets one that starts with "cur-" and its domain. The exact value is
    // fixed here because it has to stay the same from one load to the next.
    EXPECT_EQ(hi.id, "cur-email-50eot8vzfeey");
    EXPECT_EQ(hi.documentID, hi.id);
    EXPECT_EQ(hi.split, Split::dev);
    EXPECT_EQ(hi.caretType, CaretType::shortPrefix);
    EXPECT_EQ(hi.gold, "");
    // A missing gold is still one accepted answer, the empty string. That differs from expectNone,
    // where golds() is empty even though this case gives both "it" and an alternate.
    EXPECT_EQ(hi.golds(), std::vector<std::string>{""});
    const EvalCase& x = corpus.curated[1];
    EXPECT_EQ(x.id, "x1");
    EXPECT_EQ(x.split, Split::test);
    EXPECT_EQ(x.difficulty, Difficulty::formulaic);
    EXPECT_EQ(x.textAfterCursor, "!");
    EXPECT_TRUE(x.golds().empty());
    EXPECT_EQ(corpus.casesIn(Split::test).size(), 1u);
    EXPECT_EQ(corpus.casesIn(std::nullopt).size(), 2u);
}

TEST(EvalCorpus, DomainsInFirstAppearanceOrder) {
    const auto corpus = decode(R"({
        "documents": [{"id": "n1", "domain": "notes", "split": "dev", "context": {},
                       "text": "Buy milk and bread on the way home, then call the garage about the tyres."}],
        "curated": [{"domain": "chat", "prefix": "See you"}, {"domain": "notes", "prefix": "Remember"}]})");
    // Documents are visited before curated cases, so "notes" comes first, and its second
    // appearance among the curated cases adds nothing.
    EXPECT_EQ(corpus.domains(), (std::vector<std::string>{"notes", "chat"}));
    EXPECT_GT(corpus.cases.size(), 2u);
    // Curated cases follow the sliced ones in cases. A total above two shows that the document
    // gave at least one case of its own.
    EXPECT_EQ(corpus.cases.back().id, corpus.curated.back().id);
}

TEST(EvalCorpus, CaseAsALiveContext) {
    const auto corpus = decode(R"({"curated": [
        {"domain": "forms", "prefix": "Flights to Lis", "textAfterCursor": " next week",
         "context": {"placeholderValue": "Search", "appBundleId": "org.example.browser",
                     "documentUrl": "https://example.com/a/b", "clipboard": "LIS", "source": "keystrokeBuffer"}},
        {"domain": "forms", "prefix": "Name", "context": {"fieldLabel": "Full name", "placeholderValue": "Jane",
                                                          "selectedText": "Na"}}]})");
    const TextContext t = corpus.curated[0].textContext();
    EXPECT_EQ(t.textBeforeCursor, "Flights to Lis");
    EXPECT_EQ(t.textAfterCursor, " next week");
    // Without a fieldLabel the placeholder takes its place. The second case has both, and there
    // "Full name" wins over "Jane".
    EXPECT_EQ(t.fieldLabel, "Search");
    EXPECT_EQ(t.appBundleID, "org.example.browser");
    EXPECT_EQ(t.documentURL, "https://example.com/a/b");
    EXPECT_EQ(t.clipboardText, "LIS");
    EXPECT_EQ(t.source, ContextSource::keystrokeBuffer);
    EXPECT_EQ(t.selectedText, "");
    EXPECT_FALSE(t.caretBounds.has_value());
    EXPECT_EQ(t.style, TextStyle{});
    const TextContext named = corpus.curated[1].textContext();
    EXPECT_EQ(named.fieldLabel, "Full name");
    EXPECT_EQ(named.selectedText, "Na");
    EXPECT_EQ(named.source, ContextSource::accessibility);
}

TEST(EvalCorpus, DifficultyRules) {
    // Case and trailing white space are ignored, and only the end of the text is matched, with no
    // word boundary before the phrase: "pleaselet me know" passes. The apostrophe must be the
    // plain one, as the curly form is refused.
    EXPECT_TRUE(isFormulaic("Looking Forward To  \n"));
    EXPECT_TRUE(isFormulaic("pleaselet me know"));
    EXPECT_FALSE(isFormulaic("thank you"));
    EXPECT_FALSE(isFormulaic("I\u2019ll follow up"));
    EXPECT_TRUE(isFormulaic("I'll follow up"));
    EXPECT_FALSE(isCopyable("Send the invoice today. The invoice", " is attached"));
    // The gold starts with "invoice", which the prefix already used in its first sentence. In the
    // next check the only "invoice" is the word right at the caret, and the answer is no.
    EXPECT_TRUE(isCopyable("Send the invoice today. The invoice", "invoice number"));
    EXPECT_FALSE(isCopyable("invoice", "invoice"));
    EXPECT_TRUE(isCopyable("The INVOICE was sent. ", "invoice"));
    EXPECT_EQ(classifyDifficulty("I sent it to the ", "office"), Difficulty::afterFunctionWord);
    EXPECT_EQ(classifyDifficulty("Nice weather", " today"), Difficulty::open);
}

TEST(EvalCorpus, MalformedFilesNameTheField) {
    struct Case {
        const char* json;
        const char* mentions;
    };
    // Each row pairs a faulty file with text its message must contain. Fields are named by their
    // full path with array indexes, such as documents[0].quota.midWord, so that an author can find
    // the entry in a long corpus.
    const Case cases[] = {
        {"{", "not valid JSON"},
        {"[]", "must be an object"},
        {R"({"version": "one"})", "\"version\""},
        {R"({"documents": [{"id": "a", "domain": "d", "split": "train", "text": "t", "context": {}}]})",
         "documents[0].split"},
        {R"({"documents": [{"id": "a", "domain": "d", "split": "dev", "text": "t"}]})", "documents[0].context"},
        {R"({"documents": [{"id": "a", "domain": "d", "split": "dev", "text": 5, "context": {}}]})",
         "documents[0].text"},
        {R"({"curated": [{"domain": "d", "prefix": "p", "context": {"source": "mouse"}}]})",
         "curated[0].context.source"},
        {R"({"slicing": {"seed": -1}})", "slicing.seed"},
        {R"({"slicing": {"seed": 1.5}})", "slicing.seed"},
        {R"({"slicing": {"quotaPerDocument": {"midWord": "many"}}})", "slicing.quotaPerDocument.midWord"},
        {R"({"curated": [{"domain": "d", "prefix": "p", "alternates": [1]}]})", "curated[0].alternates[0]"},
        {R"({"curated": [{"domain": "d", "prefix": "p", "expectNone": "yes"}]})", "curated[0].expectNone"},
        {R"({"slicing": {"goldChars": 0}})", "slicing.goldChars\" must be at least 1"},
        {R"({"slicing": {"minSeparation": -1}})", "slicing.minSeparation\" must not be negative"},
        {R"({"slicing": {"quotaPerDocument": {"midWord": -2}}})", "slicing.quotaPerDocument.midWord"},
        {R"({"slicing": {"difficultyReserve": -1}})", "slicing.difficultyReserve"},
        {R"({"documents": [{"id": "a", "domain": "d", "split": "dev", "text": "t", "context": {}, "quota": {"midWord": -1}}]})",
         "documents[0].quota.midWord"},
        {"{\"documents\": [{\"id\": \"a\", \"text\": \"private words\" oops}]}", "line 1, column"},
    };
    for (const Case& c : cases) {
        try {
            decode(c.json);
            // Reached only when decode accepts the faulty JSON; without it such a row would pass
            // silently.
            ADD_FAILURE() << c.json;
        } catch (const EvalFileError& error) {
            EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("corpus.json"), std::string::npos) << error.what();
            // The last row breaks the JSON syntax right after "private words". Its message may
            // give line and column but must not quote the document's text.
            EXPECT_EQ(std::string(error.what()).find("private"), std::string::npos) << error.what();
        }
    }
    // Leniency has limits worth keeping: a null counts as absent, 7.0 is a whole number and so a
    // valid seed while 1.5 is not, and unknown keys are ignored.
    EXPECT_NO_THROW(decode(R"({"version": null, "slicing": {"seed": 7.0}, "unknown": [1, 2]})"));
}

TEST(EvalCorpus, LoadReadsTheFileAndRecordsAnAbsolutePath) {
    const testing::TemporaryFolder folder("murvel-corpus");
    const auto file = folder / "c.json";
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before load reads it.
    std::ofstream(file) << R"({"version": 3})";
    const EvalCorpus corpus = EvalCorpus::load(file.string());
    EXPECT_EQ(corpus.version, 3);
    EXPECT_EQ(corpus.path, file.string());
    EXPECT_EQ(corpus.sha256, sha256Hex(R"({"version": 3})"));
    EXPECT_THROW(EvalCorpus::load((folder / "missing.json").string()), EvalFileError);
    // On POSIX systems opening a folder for reading can succeed and only the read fails, so this
    // takes another path than the missing file but must end in the same error type.
    EXPECT_THROW(EvalCorpus::load(folder.path().string()), EvalFileError);
}

}  // namespace
}  // namespace murvel

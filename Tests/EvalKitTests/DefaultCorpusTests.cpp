/*
 * Loads the corpus in eval/corpus.json and checks two things: that it is broad enough to be
 * useful, and that slicing it gives the same cases as the golden listing. The listing is built
 * from the loaded cases, compared with that of a second load, and then either written to the
 * golden file or compared with it, depending on an environment variable.
 */
#include "EvalKit/EvalCorpus.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace murvel {
namespace {

const std::string corpusPath = std::string(MURVEL_SOURCE_DIR) + "/eval/corpus.json";
const std::string goldenPath = std::string(MURVEL_FIXTURES_DIR) + "/eval/corpus-cases.golden";

// One line per case: what slicing decided, so that any change in the slicer or
// the corpus shows up as a readable diff. Regenerate with
//   MURVEL_UPDATE_GOLDENS=1 build-dev/bin/EvalKitTests --gtest_filter='DefaultCorpus.*'
std::string caseListing(const EvalCorpus& corpus) {
    std::ostringstream out;
    for (const EvalCase& c : corpus.cases) {
        // Lengths in characters stand in for the prefix and gold themselves, so a corpus edit that
        // keeps ids, classes and lengths leaves the listing unchanged.
        out << c.id << '\t' << splitName(c.split) << '\t' << evaltext::caretTypeName(c.caretType) << '\t'
            << difficultyName(c.difficulty) << '\t' << Characters(c.prefix).count() << '\t'
            << Characters(c.gold).count() << (c.expectNone ? "\tsilence" : "") << '\n';
    }
    return out.str();
}

TEST(DefaultCorpus, CoversEveryDomainAndBothSplits) {
    const EvalCorpus corpus = EvalCorpus::load(corpusPath);
    EXPECT_EQ(corpus.version, 1);
    EXPECT_GE(corpus.documents.size(), 30u);
    const std::vector<std::string> listed = corpus.domains();
    const std::set<std::string> domains(listed.begin(), listed.end());
    for (const char* domain : {"email", "chat", "notes", "documents", "code", "forms"}) {
        EXPECT_TRUE(domains.count(domain)) << domain;
    }
    EXPECT_FALSE(corpus.casesIn(Split::dev).empty());
    EXPECT_FALSE(corpus.casesIn(Split::test).empty());
    int silent = 0;
    for (const EvalCase& c : corpus.curated) silent += c.expectNone;
    EXPECT_GE(silent, 5);
    std::set<std::string> ids;
    for (const EvalCase& c : corpus.cases) EXPECT_TRUE(ids.insert(c.id).second) << "duplicate id " << c.id;
    for (const EvalDocument& d : corpus.documents) {
        bool sliced = false;
        // A document too short or too blank for a usable caret would drop out of the corpus
        // unnoticed; this makes it a failure.
        for (const EvalCase& c : corpus.cases) sliced = sliced || c.documentID == d.id;
        EXPECT_TRUE(sliced) << d.id << " yields no case";
    }
}

TEST(DefaultCorpus, SlicesTheSameCasesEveryTime) {
    const EvalCorpus corpus = EvalCorpus::load(corpusPath);
    const std::string listing = caseListing(corpus);
    EXPECT_EQ(caseListing(EvalCorpus::load(corpusPath)), listing);
    // Only the variable's presence counts, so setting it to 0 also rewrites the file.
    if (std::getenv("MURVEL_UPDATE_GOLDENS")) {
        std::ofstream(goldenPath) << listing;
        GTEST_SKIP() << "MURVEL_UPDATE_GOLDENS wrote " << goldenPath << " instead of checking it; unset it to check";
    }
    std::ifstream in(goldenPath);
    ASSERT_TRUE(in) << "missing " << goldenPath;
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_TRUE(golden.str() == listing) << "slicing of eval/corpus.json changed; see " << goldenPath;
}

}  // namespace
}  // namespace murvel

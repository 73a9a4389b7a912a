/*
 * Tests HubClient's path from a repository listing to a finished folder, mostly against a loopback
 * hub server. plan() reads the listing and works out the missing bytes, fetch() transfers them
 * into the cache folder, and snapshot() goes the whole way in one call. The tests register a
 * repository, have the server delay, break or refuse its answers, and then compare the folder, the
 * requests the server counted and the progress fractions. A server setting has to be made before
 * the client call it is meant to affect. Cache folders are temporary, so no test sees another's
 * downloads.
 */
#include "ModelRuntime/HubClient.hpp"

#include "Support/LoopbackHubServer.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace murvel {

namespace fs = std::filesystem;
using testing::LoopbackHubServer;
using testing::TemporaryFolder;

namespace {

// Has to look like a real commit id, 40 hex digits: the client rejects a listing whose "sha" has
// another form, and the snapshot folder is named after it.
const std::string commit = "0123456789abcdef0123456789abcdef01234567";

// A file that cannot be opened reads as an empty string, so a comparison with non-empty expected
// content fails instead of throwing.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The pattern repeats after 251 bytes, a length that divides none of the offsets at which the
// tests break a transfer. Bytes resumed at the wrong place therefore differ from the expected
// ones. With seed 'a' the first bytes are 'a', 'a' + 7, 'a' + 14; at i = 36 the product 252 wraps
// to 1, giving 'a' + 1.
std::string bytes(std::size_t count, char seed) {
    std::string out(count, '\0');
    for (std::size_t i = 0; i < count; ++i) out[i] = char(seed + i * 7 % 251);
    return out;
}

// README.md matches none of modelPatterns, so its absence from a snapshot shows that filtering
// works. The weights are long enough to be cut off at 50000, 70000 or 100000 bytes. The four
// wanted files come to 300048 bytes together: 300000 + 22 + 12 + 14.
LoopbackHubServer::Repository sampleRepository() {
    LoopbackHubServer::Repository repo;
    repo.commit = commit;
    repo.files["config.json"] = "{\"model_type\":\"qwen2\"}";
    repo.files["tokenizer.json"] = "{\"model\":{}}";
    repo.files["model.safetensors"] = bytes(300000, 'a');
    repo.files["chat_template.jinja"] = "{{ messages }}";
    repo.files["README.md"] = "not wanted";
    repo.largeFiles = {"model.safetensors"};
    return repo;
}

const std::vector<std::string> modelPatterns = {"*.safetensors", "*.json", "*.jinja"};

// The parse result is dereferenced unchecked, so text must be a valid "namespace/name".
RepositoryID repoID(const char* text = "test-org/tiny-model") {
    return *RepositoryID::parse(text);
}

std::string unreachableEndpoint() {
    // A port that was just free: nothing listens there any more.
    LoopbackHubServer probe;
    // The returned string is built before probe is destroyed, so the caller gets the address of a
    // server that has already stopped.
    return probe.endpoint();
}

}  // namespace

TEST(HubClient, FetchesSnapshotIntoHubCacheLayout) {
    LoopbackHubServer server;
    server.addRepository("test-org/tiny-model", sampleRepository());
    TemporaryFolder cache;
    HubClient client({.cacheDirectory = cache.path(), .endpoint = server.endpoint()});

    // Up to eight files are in transfer at once, so the callback takes a lock before it touches
    // the vector.
    std::mutex mutex;
    std::vector<double> fractions;
    fs::path folder = client.snapshot(repoID(), "main", modelPatterns, 8, [&](const HubProgress& p) {
        std::lock_guard lock(mutex);
        fractions.push_back(p.fraction());
    });

    fs::path repoFolder = cache.path() / "models--test-org--tiny-model";
    EXPECT_EQ(folder, repoFolder / "snapshots" / commit);
    auto repo = sampleRepository();
    // Snapshot entries are links, and readFile follows them: equal content shows that the link
    // also leads to the right blob.
    for (const char* name : {"config.json", "tokenizer.json", "model.safetensors", "chat_template.jinja"}) {
        EXPECT_TRUE(fs::is_symlink(folder / name)) << name;
        EXPECT_EQ(readFile(folder / name), repo.files[name]) << name;
    }
    EXPECT_FALSE(fs::exists(folder / "README.md"));
    // The comparison is exact, so the ref file must hold the bare commit id without a trailing
    // newline.
    EXPECT_EQ(readFile(repoFolder / "refs" / "main"), commit);
    EXPECT_TRUE(fs::exists(repoFolder / "blobs" / LoopbackHubServer::sha256Hex(repo.files["model.safetensors"])));

    ASSERT_FALSE(fractions.empty());
    // Strictly greater: a repeated or falling fraction fails, even though several files add to the
    // same total.
    for (std::size_t i = 1; i < fractions.size(); ++i) EXPECT_GT(fractions[i], fractions[i - 1]);
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

    // A second fetch finds everything cached: one listing, no file transfer, no progress.
    int filesBefore = server.fileRequests();
    // Emptied so that the last check sees reports of the second fetch alone.
    fractions.clear();
    auto plan = client.plan(repoID(), "main", modelPatterns);
    EXPECT_EQ(plan.missingBytes, 0u);
    EXPECT_EQ(client.fetch(plan, 8, [&](const HubProgress& p) { fractions.push_back(p.fraction()); }), folder);
    EXPECT_EQ(server.fileRequests(), filesBefore);
    EXPECT_TRUE(fractions.empty());
}

TEST(HubClient, DownloadsUpToEightFilesAtOnce) {
    LoopbackHubServer server;
    LoopbackHubServer::Repository repo;
    repo.commit = commit;
    // The seeds 'a' to 'l' give twelve different contents. Files with equal content share one blob
    // and one transfer, which would bring the request count below twelve.
    for (int i = 0; i < 12; ++i) repo.files["shard-" + std::to_string(i) + ".safetensors"] = bytes(1000, char('a' + i));
    server.addRepository("test-org/many", repo);
    // Holds each answer back long enough for transfers to overlap; without the delay they could
    // finish one after another and the peak would stay at 1.
    server.setFileDelayMilliseconds(150);
    TemporaryFolder cache;
    HubClient client({.cacheDirectory = cache.path(), .endpoint = server.endpoint()});
    client.snapshot(repoID("test-org/many"), "main", {"*.safetensors"}, 8, nullptr);
    EXPECT_EQ(server.fileRequests(), 12);
    EXPECT_LE(server.peakConcurrentFiles(), 8);
    // How many transfers overlap depends on timing, so the test asks for more than one and not for
    // exactly eight.
    EXPECT_GT(server.peakConcurrentFiles(), 1);
}

TEST(HubClient, ResumesABrokenTransfer) {
    LoopbackHubServer server;
    server.addRepository("test-org/tiny-model", sampleRepository());
    // Cuts the weights off once after 100000 bytes; the client's own retry then has to finish the
    // file within the same snapshot() call.
    server.breakFileAfter("model.safetensors", 100000, 1);
    TemporaryFolder cache;
    HubClient client({.cacheDirectory = cache.path(), .endpoint = server.endpoint()});
    fs::path folder = client.snapshot(repoID(), "main", modelPatterns, 8, nullptr);
    EXPECT_EQ(readFile(folder / "model.safetensors"), sampleRepository().files["model.safetensors"]);
    auto ranges = server.rangeHeaders();
    ASSERT_EQ(ranges.size(), 1u);
    // Offsets count from zero: bytes 0 to 99999 have arrived, so 100000 is the first one missing.
    // The single entry also shows that fresh transfers send no Range header.
    EXPECT_EQ(ranges[0], "bytes=100000-");
}

TEST(HubClient, KeepsPartialFileAcrossCallsAndResumesNextTime) {
    LoopbackHubServer server;
    server.addRepository("test-org/tiny-model", sampleRepository());
    server.breakFileAfter("model.safetensors", 50000, 4);  // every attempt of the first call
    TemporaryFolder cache;
    // Three retries after the first attempt make four attempts, matching the four breaks set
    // above. With fewer breaks the call would succeed and leave no partial file to test.
    HubClient client({.cacheDirectory = cache.path(), .endpoint = server.endpoint(), .retries = 3});
    try {
        client.snapshot(repoID(), "main", modelPatterns, 8, nullptr);
        // FAIL leaves the test at once; the steps below make sense only after a failed first call.
        FAIL() << "expected a network error";
    } catch (const HubError& error) {
        EXPECT_EQ(error.kind(), HubError::Kind::network);
    }
    auto plan = client.plan(repoID(), "main", modelPatterns);
    EXPECT_LT(plan.missingBytes, plan.totalBytes);  // the partial bytes are kept

    std::vector<double> fractions;
    fs::path folder = client.fetch(plan, 8, [&](const HubProgress& p) { fractions.push_back(p.fraction()); });
    EXPECT_EQ(readFile(folder / "model.safetensors"), sampleRepository().files["model.safetensors"]);
    ASSERT_FALSE(fractions.empty());
    // The wanted files come to 300048 bytes, so the first report must already stand above 150024
    // of them.
    EXPECT_GT(fractions.front(), 0.5);  // starts from what was already there
}

TEST(HubClient, StartsOverWhenTheServerIgnoresRanges) {
    LoopbackHubServer server;
    server.addRepository("test-org/tiny-model", sampleRepository());
    server.breakFileAfter("model.safetensors", 70000, 1);
    // The retry asks for the rest but gets the file from its beginning. The client has to drop the
    // 70000 bytes it holds; appending to them would give 370000 bytes instead of 300000.
    server.ignoreRanges(true);
    TemporaryFolder cache;
    HubClient client({.cacheDirectory = cache.path(), .endpoint = server.endpoint()});
    fs::path folder = client.snapshot(repoID(), "main", modelPatterns, 2, nullptr);
    EXPECT_EQ(readFile(folder / "model.safetensors"), sampleRepository().files["model.safetensors"]);
}

TEST(HubClient, FallsBackToCachedSnapshotWhenHubIsUnreachable) {
    TemporaryFolder cache;
    // Declared outside the block because the server must be gone before the offline part starts,
    // while the path is still needed there.
    fs::path folder;
    {
        LoopbackHubServer server;
        server.addRepository("test-org/tiny-model", sampleRepository());
        folder = HubClient({.cacheDirectory = cache.path(), .endpoint = server.endpoint()})
                     .snapshot(repoID(), "main", modelPatterns, 8, nullptr);
    }
    HubClient offline({.cacheDirectory = cache.path(), .endpoint = unreachableEndpoint()});
    auto plan = offline.plan(repoID(), "main", modelPatterns);
    EXPECT_TRUE(plan.offline);
    // The offline plan can still be fetched and leads to the folder the online call returned.
    EXPECT_EQ(offline.fetch(plan, 8, nullptr), folder);

    // A hub that answers 503 is treated like one that does not answer: the plan falls back to the
    // cached snapshot.
    LoopbackHubServer failing;
    failing.failEverythingWith(503);
    HubClient overloaded({.cacheDirectory = cache.path(), .endpoint = failing.endpoint()});
    EXPECT_TRUE(overloaded.plan(repoID(), "main", modelPatterns).offline);

    // Without a cached snapshot the network error stands.
    TemporaryFolder empty;
    HubClient nothing({.cacheDirectory = empty.path(), .endpoint = unreachableEndpoint()});
    try {
        nothing.plan(repoID(), "main", modelPatterns);
        FAIL() << "expected a network error";
    } catch (const HubError& error) {
        EXPECT_EQ(error.kind(), HubError::Kind::network);
        EXPECT_NE(error.message().find("could not be reached"), std::string::npos);
    }
}

TEST(HubClient, ReportsHubAnswersAsTypedErrors) {
    LoopbackHubServer server;
    auto repo = sampleRepository();
    server.addRepository("test-org/tiny-model", repo);
    // The listed path climbs out of the snapshot folder, which has to fail the plan as a bad
    // response.
    LoopbackHubServer::Repository evil;
    evil.commit = commit;
    evil.files["../escape.json"] = "{}";
    server.addRepository("test-org/evil", evil);
    TemporaryFolder cache;
    HubClient client({.cacheDirectory = cache.path(), .endpoint = server.endpoint()});

    struct Case {
        const char* repo;
        const char* revision;
        HubError::Kind kind;
    };
    // The kinds tell where the trouble lies: an unknown repository or revision is notFound, an
    // unusable listing is badResponse, and a malformed revision passed by the caller is
    // invalidRequest.
    const Case cases[] = {
        {"test-org/missing", "main", HubError::Kind::notFound},
        {"test-org/tiny-model", "v9", HubError::Kind::notFound},
        {"test-org/evil", "main", HubError::Kind::badResponse},
        {"test-org/tiny-model", "../main", HubError::Kind::invalidRequest},
    };
    for (const auto& c : cases) {
        try {
            client.plan(repoID(c.repo), c.revision, modelPatterns);
            // ADD_FAILURE records the failure and goes on, so the remaining cases still run.
            ADD_FAILURE() << c.repo << " " << c.revision;
        } catch (const HubError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.repo << " " << c.revision << ": " << error.message();
            EXPECT_EQ(error.message().back(), '.');
        }
    }
    EXPECT_FALSE(fs::exists(cache.path() / "escape.json"));

    // Comes after the table because from here on the server answers every request with 403, which
    // would hide the other kinds.
    server.failEverythingWith(403);
    try {
        client.plan(repoID(), "main", modelPatterns);
        ADD_FAILURE();
    } catch (const HubError& error) {
        EXPECT_EQ(error.kind(), HubError::Kind::accessDenied);
    }
}

// A damaged answer is named by its field and place, never its text (here the word "secretword").
TEST(HubClient, AnUnreadableListingIsNamedByItsPlaceNeverItsText) {
    // A valid "sha" field for the bodies that must get past the commit check and fail at
    // "siblings".
    const std::string sha = "\"sha\": \"" + commit + "\"";
    const std::pair<std::string, const char*> cases[] = {
        {"{\"sha\": \"secretword\",\n secretword}", "not JSON at line 2, column 2"},
        {"[\"secretword\"]", "not a JSON object"},
        {"{\"id\": \"secretword\"}", "\"sha\" is missing"},
        {"{\"sha\": \"a secretword\", \"siblings\": []}", "\"sha\" is not a commit id"},
        {"{" + sha + ", \"siblings\": \"secretword\"}", "\"siblings\" is missing or not a list"},
        {"{" + sha + ", \"siblings\": [{\"rfilename\": \"a\"}, {\"secretword\": 1}]}", "\"siblings[1].rfilename\""},
    };
    LoopbackHubServer server;
    TemporaryFolder cache;
    HubClient client({.cacheDirectory = cache.path(), .endpoint = server.endpoint()});
    for (const auto& [body, place] : cases) {
        LoopbackHubServer::Repository repo;
        repo.commit = commit;
        repo.listingBody = body;
        // Registered again under the same name in each round, so the new listing takes the place
        // of the previous one.
        server.addRepository("test-org/damaged", repo);
        try {
            client.plan(repoID("test-org/damaged"), "main", modelPatterns);
            ADD_FAILURE() << body;
        } catch (const HubError& error) {
            EXPECT_EQ(error.kind(), HubError::Kind::badResponse) << error.message();
            EXPECT_NE(error.message().find(place), std::string::npos) << error.message();
            EXPECT_EQ(error.message().find("secretword"), std::string::npos) << error.message();
        }
    }
}

// Two files of one listing with the same content share one blob: one transfer serves both. Run
// at once, two transfers would write into the same partial file and fail most of the time.
TEST(HubClient, FilesSharingABlobAreFetchedOnce) {
    LoopbackHubServer server;
    LoopbackHubServer::Repository repo;
    repo.commit = commit;
    const std::string weights = bytes(200000, 'w');
    repo.files["model.safetensors"] = weights;
    // The name also matches "*.safetensors", because a star in a pattern reaches across slashes.
    repo.files["copy/model.safetensors"] = weights;
    repo.files["config.json"] = "{}";
    repo.largeFiles = {"model.safetensors", "copy/model.safetensors"};
    server.addRepository("test-org/shared", repo);
    server.setFileDelayMilliseconds(100);
    TemporaryFolder cache;
    HubClient client({.cacheDirectory = cache.path(), .endpoint = server.endpoint()});
    const auto plan = client.plan(repoID("test-org/shared"), "main", modelPatterns);
    // 200000 bytes of weights plus the 2 bytes of "{}" give 200002; counting both names would give
    // 400002.
    EXPECT_EQ(plan.totalBytes, weights.size() + 2) << "a shared blob is counted once";
    EXPECT_EQ(plan.missingBytes, plan.totalBytes);
    std::vector<double> fractions;
    std::mutex mutex;
    const fs::path folder = client.fetch(plan, 8, [&](const HubProgress& p) {
        std::lock_guard lock(mutex);
        fractions.push_back(p.fraction());
    });
    // One request for the shared weights and one for config.json, although three files are listed.
    EXPECT_EQ(server.fileRequests(), 2);
    EXPECT_EQ(readFile(folder / "model.safetensors"), weights);
    EXPECT_EQ(readFile(folder / "copy/model.safetensors"), weights);
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

// Listed sizes are the hub's word: one that cannot be true fails the plan before any transfer.
TEST(HubClient, ListedSizesThatCannotBeTrueAreABadResponse) {
    // Two different blob ids let both sizes count towards the sum; using blobA twice instead makes
    // two entries claim the same content.
    const std::string blobA(40, 'a'), blobB(40, 'b');
    auto listing = [&](const std::string& siblings) {
        return "{\"sha\": \"" + commit + "\", \"siblings\": [" + siblings + "]}";
    };
    // In the first body the sum is 2^64 - 1 plus 2, which wraps around to 1 in 64 bits. In the
    // second, one blob id comes with sizes 10 and 11, and both cannot hold.
    const std::pair<std::string, const char*> cases[] = {
        // Together beyond 64 bits: a wrapped sum would pass the disk-space check.
        {listing("{\"rfilename\": \"a.safetensors\", \"size\": 18446744073709551615, \"blobId\": \"" + blobA +
                 "\"}, {\"rfilename\": \"b.safetensors\", \"size\": 2, \"blobId\": \"" + blobB + "\"}"),
         "add up beyond any disk"},
        {listing("{\"rfilename\": \"a.safetensors\", \"size\": 10, \"blobId\": \"" + blobA +
                 "\"}, {\"rfilename\": \"b.safetensors\", \"size\": 11, \"blobId\": \"" + blobA + "\"}"),
         "two sizes for one file content"},
    };
    LoopbackHubServer server;
    TemporaryFolder cache;
    HubClient client({.cacheDirectory = cache.path(), .endpoint = server.endpoint()});
    for (const auto& [body, problem] : cases) {
        LoopbackHubServer::Repository repo;
        repo.commit = commit;
        repo.listingBody = body;
        server.addRepository("test-org/sizes", repo);
        try {
            client.plan(repoID("test-org/sizes"), "main", modelPatterns);
            ADD_FAILURE() << problem;
        } catch (const HubError& error) {
            EXPECT_EQ(error.kind(), HubError::Kind::badResponse);
            EXPECT_NE(error.message().find(problem), std::string::npos) << error.message();
        }
    }
    EXPECT_EQ(server.fileRequests(), 0);
}

TEST(HubClient, EscapesRevisionInListingURL) {
    LoopbackHubServer server;
    TemporaryFolder cache;
    // The extra slash checks that joining endpoint and path does not produce a double slash in the
    // request.
    HubClient client({.cacheDirectory = cache.path(), .endpoint = server.endpoint() + "/"});
    // No repository is registered, so the call has to fail; what matters is the request the server
    // recorded on the way.
    EXPECT_THROW(client.listFiles(repoID(), "refs/pr/1"), HubError);
    auto targets = server.requestTargets();
    ASSERT_EQ(targets.size(), 1u);
    // The slashes of the revision become %2F so that it stays one path segment, while the slash
    // between namespace and name is kept.
    EXPECT_EQ(targets[0], "/api/models/test-org/tiny-model/revision/refs%2Fpr%2F1?blobs=true");
}

// A pattern has to cover the whole name, so a further suffix after ".safetensors" does not match,
// and a star also takes in folder names.
TEST(HubClient, PatternsMatchLikeShellGlobs) {
    EXPECT_TRUE(matchesHubPattern("model.safetensors", "*.safetensors"));
    EXPECT_TRUE(matchesHubPattern("sub/config.json", "*.json"));
    EXPECT_FALSE(matchesHubPattern("model.safetensors.index", "*.safetensors"));
    EXPECT_FALSE(matchesHubPattern("README.md", "*.json"));
}

}  // namespace murvel

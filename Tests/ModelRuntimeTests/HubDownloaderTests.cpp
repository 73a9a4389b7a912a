/*
 * Tests how HubDownloader finds a folder for a model, and how ModelRuntime loads from it.
 * download() can answer with an intact copy below the base folder's "models", with a snapshot in
 * the hub cache, or by fetching from the hub. A loopback server plays the hub, an endpoint nobody
 * listens on plays its absence, and a made-up capacity probe plays the disk. Several tests fill a
 * cache or folder with one downloader and open it with a second that has other options, so the
 * order of those steps matters.
 */
#include "ModelRuntime/HubDownloader.hpp"
#include "ModelRuntime/ModelsDirectory.hpp"
#include "ModelRuntime/ModelRuntime.hpp"
#include "MurvelCore/ModelCatalog.hpp"

#include "Support/LoopbackHubServer.hpp"
#include "Support/RuntimeHarness.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace murvel {

namespace fs = std::filesystem;
using testing::LoopbackHubServer;
using testing::TemporaryFolder;

namespace {

// The cache folder names in the tests, "models--test-org--tiny-qwen2", are derived from this id
// and have to change with it.
const char* const tinyID = "test-org/tiny-qwen2";
const std::vector<std::string> patterns = {"*.safetensors", "*.json", "*.jinja"};

// The tiny model's files as a hub repository.
LoopbackHubServer::Repository tinyRepository() {
    LoopbackHubServer::Repository repo;
    repo.commit = "89abcdef0123456789abcdef0123456789abcdef";
    // Takes one level of the folder and keys each entry by its bare file name, so the model folder
    // has to be flat.
    for (const auto& entry : fs::directory_iterator(testing::tinyModelFolder())) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        repo.files[entry.path().filename().string()] = content.str();
    }
    repo.largeFiles = {"model.safetensors"};
    return repo;
}

// The server stops when probe goes out of scope on return, so the endpoint handed back no longer
// answers.
std::string unreachableEndpoint() {
    LoopbackHubServer probe;
    return probe.endpoint();
}

// Reports the same free space for whatever path is asked about. The number is captured by value,
// so the probe stays valid after this function has returned.
DiskSpace::CapacityProbe capacity(std::int64_t bytes) {
    return [bytes](const fs::path&) { return std::optional<std::int64_t>(bytes); };
}

}  // namespace

TEST(HubDownloader, DownloadsLoadsAndGeneratesFromTheLoopbackHub) {
    LoopbackHubServer server;
    server.addRepository(tinyID, tinyRepository());
    TemporaryFolder base;
    auto downloader =
        std::make_shared<HubDownloader>(base.path(), HubDownloader::Options{.endpoint = server.endpoint()});
    // The constructor has already created the cache folder, before anything is downloaded.
    EXPECT_TRUE(fs::is_directory(base.path() / "hub"));

    // Declared before the model and therefore destroyed after it, so the log still exists for any
    // state reported until the model is gone.
    testing::StateLog log;
    ModelRuntime model(ModelChoice::uncatalogued(tinyID), base.path(), 120,
                       ModelRuntime::Parts{downloader, nullptr, nullptr});
    // Set before warm() so that the log starts with the idle state and misses none of the
    // download.
    model.setStateObserver(log.observer());
    model.warm();
    ASSERT_TRUE(log.waitFor(ModelRuntime::State::ready()));
    auto states = log.states();
    // At least idle, one downloading state and ready; the loop below would otherwise check
    // nothing.
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states.front(), ModelRuntime::State::idle());
    // Leaves out the first and last entries, idle and ready. Those between must all be
    // downloading, and from the second of them on, each fraction must exceed the one before.
    for (std::size_t i = 1; i + 1 < states.size(); ++i) {
        EXPECT_EQ(states[i].kind(), ModelRuntime::State::Kind::downloading);
        if (i > 1) {
            EXPECT_GT(states[i].fraction(), states[i - 1].fraction());
        }
    }
    EXPECT_TRUE(fs::exists(base.path() / "hub" / "models--test-org--tiny-qwen2" / "refs" / "main"));
    auto output = model.generate("Thanks for", GenerationConfig(4, 0, 1), nullptr);
    EXPECT_GT(output.tokenCount, 0);

    // With the hub gone, the complete cached snapshot still loads.
    ModelRuntime offline(
        ModelChoice::uncatalogued(tinyID), base.path(), 120,
        ModelRuntime::Parts{
            std::make_shared<HubDownloader>(base.path(), HubDownloader::Options{.endpoint = unreachableEndpoint()}),
            nullptr, nullptr});
    // No warm() here: generate() has to get the model loaded by itself. The same prompt and
    // configuration must give the same text as the downloaded model did.
    EXPECT_EQ(offline.generate("Thanks for", GenerationConfig(4, 0, 1), nullptr).text, output.text);
}

// The hub cache has the public hub cache's layout, whose users keep it below the cache folder:
// the default one moves there, and what an earlier version downloaded into the data folder moves
// with it (a repository the new cache already holds is left where it was).
TEST(HubDownloader, TheDefaultHubCacheMovesBelowTheCacheFolderWithItsDownloads) {
    LoopbackHubServer server;
    server.addRepository(tinyID, tinyRepository());
    TemporaryFolder earlier, home;
    // Fills a cache under a base of its own; its "hub" folder is later renamed into the data
    // folder, where it stands for an earlier download.
    HubDownloader(earlier.path(), HubDownloader::Options{.endpoint = server.endpoint()})
        .download(tinyID, std::nullopt, patterns, false, nullptr);

    // Copies the value into a string, since the pointer from getenv may no longer be valid once
    // setenv changes the variable. An unset variable becomes nullopt, which keeps it apart from
    // one set to an empty value.
    const auto keep = [](const char* name) -> std::optional<std::string> {
        if (const char* value = std::getenv(name)) return value;
        return std::nullopt;
    };
    const auto data = keep("XDG_DATA_HOME"), cache = keep("XDG_CACHE_HOME");
    // The environment belongs to the whole process, so the old values are saved above and put back
    // at the end. They have to be changed before the downloader and weightCache() work out their
    // folders.
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    const fs::path base = home.path() / "data" / "Murvel";
    const fs::path repository = "models--test-org--tiny-qwen2";
    fs::create_directories(base);
    // A rename works only within one file system, so both temporary folders have to lie on the
    // same one. The target "hub" does not exist yet, because only its parent was created.
    fs::rename(earlier.path() / "hub", base / "hub");

    // The hub cannot be reached, so the download below can succeed only with the files that were
    // moved.
    const HubDownloader downloader(base, HubDownloader::Options{.endpoint = unreachableEndpoint()});
    EXPECT_EQ(downloader.cacheDirectory(), home.path() / "cache" / "Murvel" / "hub");
    // The repacked weights' cache goes the same way; a test's own base keeps its own.
    EXPECT_EQ(ModelsDirectory::weightCache(base), home.path() / "cache" / "Murvel" / "weights");
    EXPECT_EQ(ModelsDirectory::weightCache(earlier.path()), earlier.path() / "weights");
    EXPECT_FALSE(fs::exists(base / "hub"));
    EXPECT_TRUE(downloader.hasLocalCopy(tinyID));
    const fs::path folder = downloader.download(tinyID, std::nullopt, patterns, false, nullptr);
    // rfind with position 0 tests for a prefix: the folder must lie inside the repository's place
    // in the new cache.
    EXPECT_EQ(folder.string().rfind((downloader.cacheDirectory() / repository).string(), 0), 0u) << folder;

    // Puts an empty repository folder back at the old place while the new cache already holds that
    // repository. The next constructor must neither move it nor damage the cached copy.
    fs::create_directories(base / "hub" / repository);
    HubDownloader again(base, HubDownloader::Options{.endpoint = unreachableEndpoint()});
    EXPECT_TRUE(fs::is_directory(base / "hub" / repository));
    EXPECT_TRUE(again.hasLocalCopy(tinyID));
    EXPECT_FALSE(again.hasLocalCopy("test-org/elsewhere"));

    // Puts the environment back for tests that run later in the same process. The checks above use
    // EXPECT, which does not leave the function, so a failed one still gets here.
    for (const auto& [name, value] : {std::pair{"XDG_DATA_HOME", data}, std::pair{"XDG_CACHE_HOME", cache}}) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
}

TEST(HubDownloader, PrefersAnIntactOlderSnapshotAndSkipsADamagedOne) {
    TemporaryFolder base;
    fs::path legacy = base.path() / "models" / "test-org" / "tiny-qwen2";
    fs::create_directories(legacy.parent_path());
    fs::copy(testing::tinyModelFolder(), legacy, fs::copy_options::recursive);
    // With no hub and no free space a download could not succeed, so the answer must come from the
    // older folder itself.
    HubDownloader offline(base.path(), {.endpoint = unreachableEndpoint(), .availableCapacity = capacity(0)});
    EXPECT_EQ(offline.download(tinyID, std::nullopt, patterns, false, nullptr), legacy);

    // Without config.json the older copy counts as damaged, and the downloader that can reach the
    // hub must fetch a snapshot of its own.
    fs::remove(legacy / "config.json");
    LoopbackHubServer server;
    server.addRepository(tinyID, tinyRepository());
    HubDownloader online(base.path(), {.endpoint = server.endpoint()});
    fs::path folder = online.download(tinyID, std::nullopt, patterns, false, nullptr);
    EXPECT_NE(folder, legacy);
    EXPECT_TRUE(fs::exists(folder / "config.json"));
    EXPECT_FALSE(fs::exists(legacy / "config.json"));  // the damaged folder is left alone

    // A file where the older snapshot folder would be counts as damaged too.
    fs::remove_all(legacy);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next call looks at it.
    std::ofstream(legacy) << "x";
    // The same folder as before: the snapshot fetched above is used again.
    EXPECT_EQ(online.download(tinyID, std::nullopt, patterns, false, nullptr), folder);
}

TEST(HubDownloader, ALocalModelIsNeverAskedOfTheHub) {
    TemporaryFolder base;
    LoopbackHubServer server;
    HubDownloader downloader(base.path(), {.endpoint = server.endpoint()});
    const fs::path local = base.path() / "models" / "local" / "tiny";
    std::string message;
    // Gives the kind of a HubDownloadError, or nullopt when the call succeeds. Any other exception
    // is recorded as a failure and also gives nullopt, so the test goes on. The text of the last
    // HubDownloadError stays in message for the comparison further down.
    const auto kindOf = [&](const char* id) {
        try {
            downloader.download(id, std::nullopt, patterns, false, nullptr);
        } catch (const HubDownloadError& error) {
            message = error.message();
            return std::optional(error.kind());
        } catch (const std::exception& error) {
            ADD_FAILURE() << id << ": " << error.what();
        }
        return std::optional<HubDownloadError::Kind>();
    };

    // A misspelt id names the folder it looked in.
    EXPECT_EQ(kindOf("local/tinny"), HubDownloadError::Kind::localModelMissing);
    // Created after the check for the misspelt id, so that call ran before any local model
    // existed.
    fs::create_directories(local.parent_path());
    fs::copy(testing::tinyModelFolder(), local, fs::copy_options::recursive);
    EXPECT_EQ(downloader.download("local/tiny", std::nullopt, patterns, false, nullptr), local);
    // Truncated weights are an integrity problem, not an unreachable hub.
    const auto fullSize = fs::file_size(local / "model.safetensors");
    fs::resize_file(local / "model.safetensors", fullSize - 1000);
    EXPECT_EQ(kindOf("local/tiny"), HubDownloadError::Kind::damagedSnapshot);
    // Covers the missing, the intact and the truncated local model: none of them led to a listing
    // or a file request.
    EXPECT_EQ(server.listingRequests() + server.fileRequests(), 0);
    // Nothing downloads a local model: the message names the folder and what to do.
    EXPECT_EQ(message, "The model file \u201Cmodel.safetensors\u201D in " + local.string() + " is incomplete (" +
                           std::to_string(fullSize - 1000) + " of " + std::to_string(fullSize) +
                           " bytes). Copy the model's files (config.json, the .safetensors weights and the tokenizer "
                           "files) into that folder again; local models are never downloaded.");

    // Any other damaged copy is still replaced from the hub, but with the hub out of reach the
    // damage is what is reported.
    const fs::path other = base.path() / "models" / "test-org" / "tiny-qwen2";
    fs::create_directories(other.parent_path());
    // Copies the folder whose weights were just truncated, so this copy is damaged in the same way
    // but carries an id the hub could serve.
    fs::copy(local, other, fs::copy_options::recursive);
    HubDownloader offline(base.path(), {.endpoint = unreachableEndpoint()});
    try {
        offline.download(tinyID, std::nullopt, patterns, false, nullptr);
        ADD_FAILURE() << "a damaged snapshot was answered";
    } catch (const HubDownloadError& error) {
        EXPECT_EQ(error.kind(), HubDownloadError::Kind::damagedSnapshot);
        EXPECT_NE(error.message().find(" in " + other.string() + " is incomplete ("), std::string::npos)
            << error.message();
        // Unlike the message for a local model, this one also offers deleting the folder, because
        // a model with this id can be downloaded again.
        EXPECT_NE(error.message().find("into that folder again, or delete the folder to have Murvel download the "
                                       "model once the model hub can be reached."),
                  std::string::npos)
            << error.message();
    }
}

TEST(HubDownloader, RefusesInvalidIDsAndShortDisks) {
    TemporaryFolder base;
    HubDownloader downloader(base.path(), {.endpoint = unreachableEndpoint()});
    // Covers a missing slash, one slash too many, ".." on either side, an empty id and a space.
    // The hub is unreachable, so the expected kind also shows that the id is checked before the
    // network is tried.
    for (const char* id : {"noslash", "a/b/c", "../x", "ns/..", "", "ns/na me"}) {
        try {
            downloader.download(id, std::nullopt, patterns, false, nullptr);
            ADD_FAILURE() << id;
        } catch (const HubDownloadError& error) {
            EXPECT_EQ(error.kind(), HubDownloadError::Kind::invalidRepositoryID);
            EXPECT_EQ(error.message(), std::string("Invalid Hugging Face repository ID: '") + id +
                                           "'. Expected format 'namespace/name'.");
        }
    }

    // A catalogued model needs room for what is still to be fetched, plus the margin.
    LoopbackHubServer server;
    auto repo = tinyRepository();
    std::uint64_t total = 0;
    for (const auto& [path, content] : repo.files) {
        bool wanted = false;
        // The flag makes a file count once even if several patterns match it; files matching none
        // stay out of the total, as they do in the download.
        for (const auto& pattern : patterns) wanted = wanted || matchesHubPattern(path, pattern);
        if (wanted) total += content.size();
    }
    const std::string id = ModelCatalog::halfB().id;
    server.addRepository(id, repo);
    // The probe reports 1 MiB, 1048576 bytes, as free.
    HubDownloader full(base.path(), {.endpoint = server.endpoint(), .availableCapacity = capacity(1 << 20)});
    try {
        full.download(id, "main", patterns, false, nullptr);
        ADD_FAILURE();
    } catch (const HubDownloadError& error) {
        // ASSERT, because the next line dereferences the shortfall, which belongs to this kind of
        // error.
        ASSERT_EQ(error.kind(), HubDownloadError::Kind::notEnoughSpace);
        EXPECT_EQ(error.shortfall()->requiredBytes, std::int64_t(total) + DiskSpace::headroomBytes);
    }
    // The space check comes before the first transfer, so a refused download leaves no partial
    // files behind.
    EXPECT_EQ(server.fileRequests(), 0);

    // Once everything is cached no room is needed, even against the hub.
    HubDownloader roomy(base.path(), {.endpoint = server.endpoint()});
    roomy.download(id, "main", patterns, false, nullptr);
    // The same downloader that was refused above, still with 1 MiB free, now succeeds because no
    // bytes are missing.
    EXPECT_NO_THROW(full.download(id, "main", patterns, false, nullptr));
}

// A listed size beyond the signed 64-bit range needs more room than any disk has; narrowed to
// a signed number it would read as negative and pass.
TEST(HubDownloader, ASizeBeyondTheSignedRangeNeverPassesTheSpaceCheck) {
    LoopbackHubServer server;
    LoopbackHubServer::Repository repo;
    repo.commit = "0123456789abcdef0123456789abcdef01234567";
    // The size is 2^63 + 1; read as a signed 64-bit number it would be -9223372036854775807, less
    // than any free space.
    repo.listingBody = "{\"sha\": \"" + repo.commit +
                       "\", \"siblings\": [{\"rfilename\": \"model.safetensors\", \"size\": 9223372036854775809}]}";
    const std::string id = ModelCatalog::halfB().id;
    server.addRepository(id, repo);
    TemporaryFolder base;
    // Offers 1 TiB, 2^40 bytes, so a size that had turned negative would pass. The cast comes
    // before the shift because a 32-bit int cannot be shifted by 40.
    HubDownloader downloader(base.path(), {.endpoint = server.endpoint(), .availableCapacity = capacity(std::int64_t(1) << 40)});
    try {
        downloader.download(id, "main", patterns, false, nullptr);
        ADD_FAILURE();
    } catch (const HubDownloadError& error) {
        EXPECT_EQ(error.kind(), HubDownloadError::Kind::notEnoughSpace) << error.message();
    }
    EXPECT_EQ(server.fileRequests(), 0);
}

TEST(HubDownloader, RejectsATruncatedDownload) {
    LoopbackHubServer server;
    auto repo = tinyRepository();
    // The hub itself holds the shortened weights, so the transfer is not cut off and the damage
    // has to be found in the downloaded file.
    repo.files["model.safetensors"].resize(repo.files["model.safetensors"].size() / 2);
    repo.largeFiles.clear();
    server.addRepository(tinyID, repo);
    TemporaryFolder base;
    HubDownloader downloader(base.path(), {.endpoint = server.endpoint()});
    try {
        downloader.download(tinyID, std::nullopt, patterns, false, nullptr);
        ADD_FAILURE();
    } catch (const HubDownloadError& error) {
        EXPECT_EQ(error.kind(), HubDownloadError::Kind::damagedSnapshot);
        // The message must name the damaged file, so the user can tell which one is incomplete.
        EXPECT_NE(error.message().find("model.safetensors"), std::string::npos) << error.message();
    }
}

}  // namespace murvel

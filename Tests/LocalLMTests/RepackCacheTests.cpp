/*
 * These tests check that a model loaded through the on-disk cache of repacked matrices gives
 * exactly the logits of one repacked from its weights. The fixture writes a tiny model, takes its
 * logits without the cache as the baseline and records log lines. Its loadAndCount() loads with
 * the cache, waits for the write this may start and returns the change in the process-wide
 * counters. The tests then damage, age or swap cache files between loads and read from those
 * counters whether a file was used, rejected, written or trusted. Helpers read and rewrite a cache
 * file's header directly.
 */
#include "LocalLM/Kernels/QuantizedKernels.hpp"
#include "LocalLM/Memory.hpp"
#include "LocalLM/ModelFactory.hpp"
#include "LocalLM/RepackCache.hpp"
#include "LocalLMTesting/ModelMaker.hpp"
#include "MurvelBase/MurvelLog.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace murvel {
namespace fs = std::filesystem;
namespace {

// Keeps log messages so that a test can search them. The mutex is there because messages can come
// from more than one thread, for instance from a cache write going on beside the test.
struct RecordingSink final : LogSink {
    void write(std::string_view, std::string_view, LogLevel, std::string_view message) override {
        std::lock_guard lock(mutex);
        // The view's text is copied into a string, since it need not outlive the call.
        lines.emplace_back(message);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Logits of a prompt and of one step after it, on the fast path the cache serves.
std::vector<float> logitsOf(const fs::path& folder, const std::optional<RepackCacheSettings>& cache) {
    LoadOptions options;
    // An empty optional loads without the cache, which is how the baseline is made.
    options.repackCache = cache;
    auto model = loadModel(folder, options);
    KVCacheList kv = model->newCache();
    std::vector<std::int32_t> prompt{1, 17, 300, 42, 7};
    std::vector<float> logits = model->forward(prompt, kv).toFloats();
    std::vector<std::int32_t> step{9};
    // The step runs on the cache the prompt filled, so it also covers decoding after a prompt.
    // Both results go into one vector, and one comparison checks them together.
    std::vector<float> next = model->forward(step, kv).toFloats();
    logits.insert(logits.end(), next.begin(), next.end());
    return logits;
}

// The cache files, without the records of their use beside them.
std::vector<fs::path> cacheFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    // With an error code, a folder that does not exist yet gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().extension() == ".repack") files.push_back(entry.path());
    return files;
}

// The file's header, read after the magic and the header's length and checksum.
nlohmann::json readHeader(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // The 24 bytes are 8 of magic, 8 of header length and 8 of checksum; the JSON text follows
    // directly.
    unsigned char preamble[24];
    in.read(reinterpret_cast<char*>(preamble), sizeof preamble);
    std::uint64_t length = 0;
    // The lowest byte is stored first, so the loop starts at the last one and shifts: the bytes 2c
    // 01 followed by six zeros give 0x012c, or 300.
    for (int i = 7; i >= 0; --i) length = (length << 8) | preamble[8 + i];
    std::string text(length, '\0');
    in.read(text.data(), std::streamsize(length));
    return nlohmann::json::parse(text);
}

// Where the file's first matrix starts.
std::size_t firstMatrixOffset(const fs::path& file) {
    return readHeader(file).at("matrices").at(0).at("offset").get<std::size_t>();
}

// Gives the file's header what `change` makes of it, with the header's length and checksum to match, so
// only the checks behind them can reject it.
void rewriteHeader(const fs::path& file, const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json header = readHeader(file);
    change(header);
    const std::string changed = header.dump();
    // Still inside the header's page, so the matrices' offsets stay past it.
    ASSERT_LE(24 + changed.size(), firstMatrixOffset(file));
    // Computed with the cache's own function over the new text. A stale sum would get the file
    // rejected before the checks under test are reached.
    const std::uint64_t sum =
        RepackCache::checksum(reinterpret_cast<const std::uint8_t*>(changed.data()), changed.size());
    unsigned char lengthAndSum[16];
    for (int i = 0; i < 8; ++i) {
        lengthAndSum[i] = std::uint8_t(std::uint64_t(changed.size()) >> (8 * i));
        lengthAndSum[8 + i] = std::uint8_t(sum >> (8 * i));
    }
    // Opened for reading and writing, which keeps the matrices behind the header in place.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(8);
    f.write(reinterpret_cast<const char*>(lengthAndSum), sizeof lengthAndSum);
    // The write starts at byte 24, right after the 16 bytes of length and sum. If the new text is
    // shorter, the rest of the old one stays behind it, past the stated length, where readHeader()
    // does not look.
    f.write(changed.data(), std::streamsize(changed.size()));
}

// Gives each test its own model and cache folders, so the files one test leaves cannot serve or
// confuse the next.
class RepackCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kernels::bestKernels().dotBlocked) GTEST_SKIP() << "no blocked kernel on this CPU: nothing is repacked";
        writeRandomModel(model_ / "a", RandomModelSpec::tiny());
        // Taken without the cache and before the recording sink goes in, so it depends on no cache
        // file and adds no lines to the log.
        baseline_ = logitsOf(model_ / "a", std::nullopt);
        previousSink_ = MurvelLog::setSink(&sink_);
    }
    void TearDown() override {
        // A write may still be running, using the cache folder and logging to the sink, both of
        // which belong to this object. It has to end before the sink is taken out and the members
        // are destroyed.
        RepackCache::waitForWrites();
        MurvelLog::setSink(previousSink_);
    }
    RepackCacheSettings settings(int kept = 3) const { return {cache_.path(), kept, settled_}; }
    // Loads `folder` with the cache, waits for a write it starts, and returns what the counts did.
    RepackCache::Statistics loadAndCount(const fs::path& folder, std::vector<float>* logits = nullptr, int kept = 3) {
        // The counters run on through the whole process, so a test can rely only on the difference
        // across its own load.
        auto before = RepackCache::statistics();
        auto got = logitsOf(folder, settings(kept));
        // Without this wait the written count could be read before the file is finished, and a
        // test looking into the folder could miss it.
        RepackCache::waitForWrites();
        if (logits) *logits = got;
        auto after = RepackCache::statistics();
        return {after.used - before.used, after.written - before.written, after.rejected - before.rejected,
                after.trusted - before.trusted};
    }

    testing::TemporaryFolder model_{"repack-model"};
    testing::TemporaryFolder cache_{"repack-cache"};
    std::vector<float> baseline_;
    // How long a cache file must have been left alone before a check of it is remembered. It is
    // passed on with each load's settings, so a test can change it between loads.
    std::chrono::milliseconds settled_{2000};
    RecordingSink sink_;
    LogSink* previousSink_ = nullptr;
};

TEST_F(RepackCacheTest, ALoadFromTheFileGivesTheSameLogitsAsRepacking) {
    std::vector<float> logits;
    // The folder is empty, so this load repacks the matrices itself and then writes the file.
    auto first = loadAndCount(model_ / "a", &logits);
    EXPECT_EQ(first.written, 1u);
    EXPECT_EQ(first.used, 0u);
    EXPECT_EQ(logits, baseline_);
    ASSERT_EQ(cacheFiles(cache_.path()).size(), 1u);
    fs::path file = cacheFiles(cache_.path())[0];
    EXPECT_EQ(file.extension(), ".repack");

    // The same model finds its file now. The comparison of logits is exact, since repacked bytes
    // read from disk must not differ from those made in memory.
    auto second = loadAndCount(model_ / "a", &logits);
    EXPECT_EQ(second.used, 1u);
    EXPECT_EQ(second.written, 0u);
    EXPECT_EQ(logits, baseline_);
    // The mapping counts in the engine's memory for as long as the model holds it.
    std::uint64_t before = activeMemory();
    {
        LoadOptions options;
        options.repackCache = settings();
        auto model = loadModel(model_ / "a", options);
        // The model is still alive here, so the cache file's full size has to be part of the
        // figure.
        EXPECT_GE(activeMemory(), before + fs::file_size(file));
    }
    EXPECT_EQ(cacheFiles(cache_.path()).size(), 1u);
}

// Each case starts from one freshly written cache file and spoils it or the weights it was made
// from. The next load must reject the file once, log it, give the right logits by repacking, and
// leave a good file for the load after that.
TEST_F(RepackCacheTest, ADamagedOrStaleFileIsRemovedWrittenAgainAndNotUsed) {
    const fs::path weights = model_ / "a" / "model.safetensors";
    // Returns a function that inverts one bit of the byte at the offset: 0x41 becomes 0x51. Unlike
    // writing a fixed value, this is certain to change the byte. The offset is captured by value
    // because the outer call has ended by the time the function runs.
    auto flip = [](std::size_t offset) {
        return [offset](const fs::path& file) {
            std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
            f.seekg(std::streamoff(offset));
            char c = 0;
            f.get(c);
            f.seekp(std::streamoff(offset));
            f.put(char(c ^ 0x10));
        };
    };
    struct Case {
        const char* what;
        std::function<void(const fs::path& cacheFile)> damage;
        bool newWeights = false;
    };
    // Each case aims at a different check. A length of 20 is less than the 24 bytes before the
    // header, byte 0 belongs to the magic, and byte 40 lies in the header's text. The changed
    // weight time leaves the weights as they were, so the baseline still holds.
    const Case cases[] = {
        {"truncated", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }},
        {"cut inside its header", [](const fs::path& file) { fs::resize_file(file, 20); }},
        {"wrong magic", flip(0)},
        {"a header byte flipped", flip(40)},
        {"a matrix byte flipped", [&](const fs::path& file) { flip(firstMatrixOffset(file) + 10)(file); }},
        // Every check of the stretch passes; only the table's order can tell.
        {"a second matrix named on the first one's bytes",
         [&](const fs::path& file) {
             rewriteHeader(file, [](nlohmann::json& header) {
                 auto& matrices = header.at("matrices");
                 // The name is copied out first, because the next line overwrites the entry it
                 // comes from. The second matrix then keeps its name but points at the first one's
                 // bytes, with a sum that fits them.
                 const std::string name = matrices.at(1).at("name");
                 matrices[1] = matrices.at(0);
                 matrices[1]["name"] = name;
             });
         }},
        {"the weight file's time changed",
         [&](const fs::path&) { fs::last_write_time(weights, fs::last_write_time(weights) - std::chrono::hours(1)); }},
        {"a file of another model under its name",
         [&](const fs::path& file) {
             auto spec = RandomModelSpec::tiny();
             spec.seed = 3;
             writeRandomModel(model_ / "b", spec);
             loadAndCount(model_ / "b");
             // The other model's file takes the place of the first one's, sound in itself but made
             // from different weights.
             for (const fs::path& other : cacheFiles(cache_.path()))
                 if (other != file) fs::rename(other, file);
         }},
        // Last: the model stays changed.
        {"new weights of another size",
         [&](const fs::path&) {
             auto spec = RandomModelSpec::tiny();
             spec.intermediate = 192;
             spec.seed = 7;
             fs::remove_all(model_ / "a");
             writeRandomModel(model_ / "a", spec);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(model_ / "b");
        for (const fs::path& p : cacheFiles(cache_.path())) fs::remove(p);
        // Fatal if it fails, because the damage needs a fresh file to work on. The removals just
        // above make sure the load cannot use an old one.
        ASSERT_EQ(loadAndCount(model_ / "a").written, 1u);
        ASSERT_EQ(cacheFiles(cache_.path()).size(), 1u);
        const fs::path file = cacheFiles(cache_.path())[0];
        c.damage(file);
        // With new weights the baseline no longer applies, so the expected logits come from a load
        // without the cache.
        std::vector<float> expected = c.newWeights ? logitsOf(model_ / "a", std::nullopt) : baseline_;
        // Lines from the set-up loads go, so a match further down can come only from the load of
        // the damaged file.
        sink_.lines.clear();

        std::vector<float> logits;
        auto counts = loadAndCount(model_ / "a", &logits);
        EXPECT_EQ(counts.rejected, 1u);
        EXPECT_EQ(counts.used, 0u);
        EXPECT_EQ(counts.written, 1u);
        EXPECT_EQ(logits, expected);
        bool logged = false;
        for (const auto& line : sink_.lines) logged |= line.find("was not used") != std::string::npos;
        EXPECT_TRUE(logged);
        // What was written again serves the next load.
        auto again = loadAndCount(model_ / "a", &logits);
        EXPECT_EQ(again.used, 1u);
        EXPECT_EQ(logits, expected);
    }
}

// A load that checked every matrix of a file left alone for a while notes the file's identity; later
// loads take that file without the pass over its bytes, until anything writes to it.
TEST_F(RepackCacheTest, AFileKnownUnchangedSinceItsCheckIsTakenWithoutOneUntilItChanges) {
    ASSERT_EQ(loadAndCount(model_ / "a").written, 1u);
    // Checked before it was left alone long enough: the next load checks it again.
    settled_ = std::chrono::hours(1);
    // The file is far younger than an hour, so it is used after a full check, but that check may
    // not be remembered. The load after it therefore has to check again.
    auto early = loadAndCount(model_ / "a");
    EXPECT_EQ(early.used, 1u);
    EXPECT_EQ(early.trusted, 0u);
    EXPECT_EQ(loadAndCount(model_ / "a").trusted, 0u);
    settled_ = std::chrono::milliseconds(100);
    // Sleeps 150 ms against a required 100, so the file's last change is certainly old enough.
    std::this_thread::sleep_for(settled_ + std::chrono::milliseconds(50));
    EXPECT_EQ(loadAndCount(model_ / "a").trusted, 0u);  // checks all of it, notes its identity
    std::vector<float> logits;
    auto known = loadAndCount(model_ / "a", &logits);
    EXPECT_EQ(known.used, 1u);
    EXPECT_EQ(known.trusted, 1u);
    EXPECT_EQ(logits, baseline_);
    EXPECT_EQ(loadAndCount(model_ / "a").trusted, 1u);

    const fs::path file = cacheFiles(cache_.path()).at(0);
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        // Overwrites a byte inside the first matrix. The surrounding block closes the stream, so
        // the change is on disk before the next load looks at the file.
        f.seekp(std::streamoff(firstMatrixOffset(file) + 10));
        f.put('\x5a');
    }
    auto changed = loadAndCount(model_ / "a", &logits);
    // The write has ended the trust in the file: the load goes over the bytes again, finds the
    // damage and writes a new file.
    EXPECT_EQ(changed.rejected, 1u);
    EXPECT_EQ(changed.used, 0u);
    EXPECT_EQ(changed.written, 1u);
    EXPECT_EQ(logits, baseline_);
}

TEST_F(RepackCacheTest, OnlyTheMostRecentlyUsedFilesAreKept) {
    for (const char* name : {"b", "c"}) {
        auto spec = RandomModelSpec::tiny();
        // The letter's character code serves as the seed, 98 and 99, so the models get different
        // weights and a cache file each.
        spec.seed = std::uint64_t(name[0]);
        writeRandomModel(model_ / name, spec);
    }
    // Names the right file only while the folder holds exactly one, as it does after the first
    // load.
    auto onlyFile = [&] { return cacheFiles(cache_.path()).at(0); };
    loadAndCount(model_ / "a", nullptr, 2);
    fs::path a = onlyFile();
    loadAndCount(model_ / "b", nullptr, 2);
    ASSERT_EQ(cacheFiles(cache_.path()).size(), 2u);
    // Using a's file makes b's the least recently used.
    fs::last_write_time(a, fs::last_write_time(a) - std::chrono::hours(2));
    fs::path b;
    for (const auto& p : cacheFiles(cache_.path()))
        if (p != a) b = p;
    // With a's file set back two hours and b's one hour later than that, a's looks the older.
    // Unless the next load records its use of a's file, the wrong one would be dropped.
    fs::last_write_time(b, fs::last_write_time(a) + std::chrono::hours(1));
    EXPECT_EQ(loadAndCount(model_ / "a", nullptr, 2).used, 1u);
    // A third file exceeds the limit of two, so this load's write has to push one out.
    loadAndCount(model_ / "c", nullptr, 2);
    auto left = cacheFiles(cache_.path());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(std::find(left.begin(), left.end(), a) != left.end());
    EXPECT_TRUE(std::find(left.begin(), left.end(), b) == left.end());
}

TEST_F(RepackCacheTest, NothingIsWrittenWhenTheOptionIsOff) {
    testing::TemporaryFolder home("repack-home");
    const char* previous = std::getenv("XDG_CACHE_HOME");
    // Copied into a string, because the pointer from getenv may no longer hold once the variable
    // is set anew.
    std::string saved = previous ? previous : "";
    ::setenv("XDG_CACHE_HOME", home.path().c_str(), 1);
    auto before = RepackCache::statistics();
    EXPECT_EQ(logitsOf(model_ / "a", std::nullopt), baseline_);
    RepackCache::waitForWrites();
    EXPECT_EQ(RepackCache::statistics().written, before.written);
    // The variable points at an empty folder during the load, so a cache written to a default
    // place below it instead of the test's own folder could be noticed.
    EXPECT_TRUE(cacheFiles(home.path()).empty());
    EXPECT_TRUE(cacheFiles(cache_.path()).empty());
    // A variable that was not set before is removed again and not left empty, since programs can
    // tell the two apart.
    if (previous)
        ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace murvel

#pragma once

#include "LocalLM/Memory.hpp"
#include "LocalLM/Safetensors.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace murvel {

// Where a load keeps the matrices it repacked, for the next load of the same weights.
struct RepackCacheSettings {
    std::filesystem::path folder;
    // The most recently used files kept; older ones are removed after a write.
    int keptFiles = 3;
    // How long a file must have been left alone before a check of all of it lets later loads take it
    // unchecked while it keeps its identity (a change within one tick of the file system's clock may
    // leave the file's times as they were).
    std::chrono::milliseconds settled{2000};
};

// A file of the matrices one load repacked, mapped read-only by later loads of the same weight files,
// so those do no repack and fault in no fresh memory for them: on this kind of machine the first
// touch of a few hundred MB of fresh memory costs more than reading the file from the page cache.
// One file per set of weight files (named after their paths); its header holds the key (every weight
// file's path, size, modification time, inode and device, the layout's version and the block size),
// every matrix's offset, size and checksum, and a checksum of its own. A file that fails a check is
// logged, removed and written again after the load; nothing of it is used. Beside it a small record of
// its last use and of its identity when a load last checked all of it: while the file keeps that
// identity the matrices' checksums are not taken again.
class RepackCache {
public:
    // Null when the folder cannot be made or a weight file's path cannot be resolved (the load then
    // repacks as without a cache). A valid file is mapped now.
    static std::shared_ptr<RepackCache> open(const RepackCacheSettings& settings,
                                             const std::vector<std::shared_ptr<SafetensorsFile>>& files,
                                             std::shared_ptr<WeightArena> arena);
    // Waits for a write still under way (a second or so for a model of a few hundred MB), since
    // every later load gains from the file.
    ~RepackCache();
    RepackCache(const RepackCache&) = delete;
    RepackCache& operator=(const RepackCache&) = delete;

    // The file's copy of the matrix `name` when it holds one of exactly `bytes`, else null.
    const std::uint8_t* find(const std::string& name, std::size_t bytes);
    // Keeps what find() returned alive.
    std::shared_ptr<const void> storage() const { return mapping_; }
    // Every repacked matrix of the load, found or made, in load order.
    void record(const std::string& name, const std::uint8_t* data, std::size_t bytes);
    // After the model is built: notes the use of a file that held everything, else writes a new
    // one on a thread of its own (at low priority, so the first token does not wait for it).
    void finishLoad();

    const std::filesystem::path& path() const { return path_; }
    // Whether a valid file was found and mapped.
    bool mapped() const { return mapping_ != nullptr; }

    // Process-wide counts, for tests and the benchmark.
    struct Statistics {
        std::uint64_t used = 0;      // loads that took every matrix from a file
        std::uint64_t written = 0;   // files written
        std::uint64_t rejected = 0;  // files that failed a check and were removed
        std::uint64_t trusted = 0;   // of the used: loads that skipped the matrices' checksums (see map())
    };
    static Statistics statistics();
    // Waits for every write this process has started.
    static void waitForWrites();

    // The checksum the file keeps of its header and of each piece of a matrix.
    static std::uint64_t checksum(const std::uint8_t* data, std::size_t bytes, std::uint64_t seed = 0);

    // The file's version of the repacked layout; raise it when the layout changes.
    static constexpr int formatVersion = 1;

private:
    struct Mapping;
    struct Entry {
        std::string name;
        const std::uint8_t* data = nullptr;
        std::size_t bytes = 0;
        std::uint64_t offset = 0;  // in the file
        std::uint64_t checksum = 0;
    };
    RepackCache() = default;
    bool map(std::string& why);
    void write();
    void markUsed();
    bool readsBack(std::size_t dataStart, const std::vector<std::size_t>& offsets,
                   const std::vector<std::uint64_t>& sums) const;

    RepackCacheSettings settings_;
    std::filesystem::path path_;
    std::string key_;  // the key as the header stores it
    std::shared_ptr<WeightArena> arena_;
    std::shared_ptr<Mapping> mapping_;
    std::map<std::string, Entry> inFile_;
    std::mutex mutex_;
    std::vector<Entry> recorded_;
    std::thread writer_;
    std::string identity_;  // of the mapped file
    std::chrono::system_clock::time_point checkStart_;
    bool trusted_ = false;
};

}  // namespace murvel

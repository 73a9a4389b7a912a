#pragma once

#include "LocalLM/Array.hpp"
#include "LocalLM/DType.hpp"
#include "LocalLM/Memory.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace murvel {

class RepackCache;

// The pages of a read-only mapping that the engine's memory figures count: all of them at first, less
// those handed back once their tensor has been copied out, plus those read in again later.
class MappedPages {
public:
    MappedPages(const void* base, std::size_t bytes);
    MappedPages(const MappedPages&) = delete;
    MappedPages& operator=(const MappedPages&) = delete;

    // Hands back the pages wholly inside [data, data + bytes) and stops counting them.
    void release(const std::uint8_t* data, std::size_t bytes);
    // While a model loads, releases only note their pages; releaseHeld() then hands them all back in a
    // few large pieces. Each hand-back interrupts every thread of the process to flush its address
    // cache, which hundreds of small ones made costly while all cores were repacking.
    void holdReleases();
    void releaseHeld();
    // Counts those pages again, for a tensor that is about to be read again (its pages fault back in).
    void reclaim(const std::uint8_t* data, std::size_t bytes);
    std::uint64_t countedBytes() const;

private:
    void mark(const std::uint8_t* data, std::size_t bytes, bool released);

    std::uintptr_t base_;
    std::size_t bytes_;
    mutable std::mutex mutex_;
    std::vector<bool> released_;
    bool holding_ = false;
    std::vector<std::pair<const std::uint8_t*, std::size_t>> held_;
    std::uint64_t counted_;
    ExternalMemoryLease lease_;
};

// One tensor inside a mapped file. The bytes are little-endian and may be unaligned.
struct TensorView {
    std::string name;
    DType dtype = DType::float32;
    Shape shape;
    const std::uint8_t* data = nullptr;
    std::size_t byteCount = 0;

    std::int64_t elements() const { return elementCount(shape); }
    // Converts a floating tensor to float32 (copying).
    std::vector<float> toFloats() const;
    // The same into `out` (elements() floats).
    void copyFloats(float* out) const;
    Array toArray() const;
    // Gives the file pages wholly inside this tensor back to the system, for a tensor that has been
    // copied out and is not read again (a later read faults them in from the file).
    void releasePages() const;
    // For a released tensor about to be read again: its pages count in the engine's memory again.
    void reclaimPages() const;

    // The file's page accounting; null for views that are not in a mapped file.
    MappedPages* pages = nullptr;
};

// What tells one version of a file from another, as the file system saw it when the file was opened.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
};

// A safetensors file mapped read-only; tensor views point into the mapping and live as long as it.
class SafetensorsFile {
public:
    // Throws ModelFormatError naming the file for a missing, truncated or inconsistent file. Without
    // `populate` the pages are read in as tensors are read (or by populate()).
    static std::shared_ptr<SafetensorsFile> open(const std::filesystem::path& path, bool populate = true);
    // Maps every page of the file now: cheaper than faulting them in while all cores repack.
    void populate() const;
    ~SafetensorsFile();
    SafetensorsFile(const SafetensorsFile&) = delete;
    SafetensorsFile& operator=(const SafetensorsFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const std::map<std::string, TensorView>& tensors() const { return tensors_; }
    const std::map<std::string, std::string>& metadata() const { return metadata_; }
    std::size_t fileSize() const { return size_; }
    const FileIdentity& identity() const { return identity_; }
    MappedPages& pages() const { return *pages_; }

private:
    SafetensorsFile() = default;
    std::filesystem::path path_;
    void* mapping_ = nullptr;
    std::size_t size_ = 0;
    FileIdentity identity_;
    std::unique_ptr<MappedPages> pages_;
    std::map<std::string, TensorView> tensors_;
    std::map<std::string, std::string> metadata_;
};

// Parses a header on its own: the JSON bytes after the 8-byte length. Exposed for tests.
std::map<std::string, TensorView> parseSafetensorsHeader(const std::string& json, std::size_t dataBytes,
                                                         const std::uint8_t* data,
                                                         std::map<std::string, std::string>* metadata,
                                                         const std::string& fileLabel);

// Writes a safetensors file (the model maker and tests use it). Data is taken as given.
struct TensorToWrite {
    std::string name;
    DType dtype = DType::float32;
    Shape shape;
    std::vector<std::uint8_t> bytes;
};
void writeSafetensors(const std::filesystem::path& path, const std::vector<TensorToWrite>& tensors,
                      const std::map<std::string, std::string>& metadata = {{"format", "mlx"}});

// All weight files of a model folder: the index's shards when an index lists them all, else every
// model*.safetensors (then weight*.safetensors, then *.safetensors).
class WeightStore {
public:
    static WeightStore openFolder(const std::filesystem::path& folder, bool populate = true);
    static WeightStore fromFiles(std::vector<std::shared_ptr<SafetensorsFile>> files);

    bool contains(const std::string& name) const { return tensors_.count(name) != 0; }
    // Throws ModelFormatError when absent.
    const TensorView& tensor(const std::string& name) const;
    const TensorView* find(const std::string& name) const;
    const std::map<std::string, const TensorView*>& all() const { return tensors_; }
    std::uint64_t totalBytes() const;
    const std::vector<std::shared_ptr<SafetensorsFile>>& files() const { return files_; }
    // Where the matrices repacked at load live, for as long as one of them does.
    const std::shared_ptr<WeightArena>& arena() const { return arena_; }
    // A file of matrices repacked by an earlier load, and what this load repacks; null when off.
    const std::shared_ptr<RepackCache>& repackCache() const { return repackCache_; }
    void setRepackCache(std::shared_ptr<RepackCache> cache) { repackCache_ = std::move(cache); }

private:
    std::vector<std::shared_ptr<SafetensorsFile>> files_;
    std::shared_ptr<WeightArena> arena_ = std::make_shared<WeightArena>();
    std::shared_ptr<RepackCache> repackCache_;
    std::map<std::string, const TensorView*> tensors_;
};

}  // namespace murvel

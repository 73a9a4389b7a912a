#include "LocalLM/RepackCache.hpp"

#include "LocalLM/Kernels/QuantizedKernels.hpp"
#include "LocalLM/ThreadPool.hpp"
#include "MurvelBase/AtomicFile.hpp"
#include "MurvelBase/FileDescriptor.hpp"
#include "MurvelBase/MurvelLog.hpp"
#include "MurvelBase/Sha256.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <system_error>

namespace murvel {
namespace fs = std::filesystem;

namespace {

constexpr char magic[8] = {'M', 'R', 'V', 'L', 'R', 'P', 'K', '\n'};
constexpr std::size_t preambleBytes = 24;  // magic, header length, header checksum
constexpr std::uint64_t maxHeaderBytes = std::uint64_t(16) << 20;
constexpr std::size_t alignment = 4096;
// Checksums are taken per piece of this size, so a file is checked on all threads and the result
// does not depend on how many there are.
constexpr std::size_t checksumPiece = std::size_t(4) << 20;

std::atomic<std::uint64_t> usedCount{0}, writtenCount{0}, rejectedCount{0}, trustedCount{0};
std::mutex writesMutex;
std::condition_variable writesDone;
int writesUnderWay = 0;

std::uint64_t rotate(std::uint64_t x, int r) {
    return (x << r) | (x >> (64 - r));
}

}  // namespace

// A 64-bit checksum, four words per round in independent lanes so it runs near memory speed.
std::uint64_t RepackCache::checksum(const std::uint8_t* data, std::size_t bytes, std::uint64_t seed) {
    constexpr std::uint64_t p1 = 0x9E3779B185EBCA87ull, p2 = 0xC2B2AE3D27D4EB4Full, p3 = 0x165667B19E3779F9ull;
    std::uint64_t lane[4] = {seed + p1 + p2, seed + p2, seed, seed - p1};
    std::size_t i = 0;
    for (; i + 32 <= bytes; i += 32)
        for (int l = 0; l < 4; ++l) {
            std::uint64_t w;
            std::memcpy(&w, data + i + 8 * l, 8);
            lane[l] = rotate(lane[l] + w * p2, 31) * p1;
        }
    std::uint64_t h = rotate(lane[0], 1) + rotate(lane[1], 7) + rotate(lane[2], 12) + rotate(lane[3], 18) + bytes;
    for (; i < bytes; ++i) h = rotate(h ^ (data[i] * p3), 11) * p1;
    h ^= h >> 33;
    h *= p2;
    h ^= h >> 29;
    h *= p3;
    return h ^ (h >> 32);
}

namespace {

std::size_t pieceCount(std::size_t bytes) {
    return (bytes + checksumPiece - 1) / checksumPiece;
}

std::uint64_t combine(const std::vector<std::uint64_t>& pieces) {
    return RepackCache::checksum(reinterpret_cast<const std::uint8_t*>(pieces.data()), pieces.size() * 8, 1);
}

std::uint64_t matrixChecksum(const std::uint8_t* data, std::size_t bytes) {
    std::vector<std::uint64_t> pieces(pieceCount(bytes));
    for (std::size_t p = 0; p < pieces.size(); ++p)
        pieces[p] = RepackCache::checksum(data + p * checksumPiece, std::min(checksumPiece, bytes - p * checksumPiece));
    return combine(pieces);
}

// Maps the file's pages under [data, data + bytes) into this process (reading them in when cold).
void populate(const std::uint8_t* data, std::size_t bytes) {
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data) / page * page;
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data) + bytes;
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);
}

std::uint64_t little64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void putLittle64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(char(std::uint8_t(v >> (8 * i))));
}

std::size_t aligned(std::size_t n) {
    return (n + alignment - 1) / alignment * alignment;
}

bool readAt(int fd, void* out, std::size_t bytes, off_t offset) {
    std::size_t done = 0;
    while (done < bytes) {
        ssize_t n = ::pread(fd, static_cast<char*>(out) + done, bytes - done, offset + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

bool isCacheFile(const fs::path& p) {
    return p.extension() == ".repack" && p.filename().string()[0] != '.';
}

// Beside each file: when it was last used (its own modification time) and, once a load has checked every
// matrix of a file that had been left alone long enough, the file's identity then (see map()).
fs::path checkedPath(const fs::path& cacheFile) {
    return fs::path(cacheFile.string() + ".checked");
}

bool isCheckedFile(const fs::path& p) {
    return p.extension() == ".checked" && p.stem().extension() == ".repack" && p.filename().string()[0] != '.';
}

// The file's device, inode, size and times of modification and change, as the record beside it keeps them.
std::string identityOf(const struct stat& info) {
    char text[160];
    std::snprintf(text, sizeof text, "%llu %llu %lld %lld.%09ld %lld.%09ld", (unsigned long long)info.st_dev,
                  (unsigned long long)info.st_ino, (long long)info.st_size, (long long)info.st_mtim.tv_sec,
                  info.st_mtim.tv_nsec, (long long)info.st_ctim.tv_sec, info.st_ctim.tv_nsec);
    return text;
}

std::string readSmallFile(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char text[256];
    ssize_t n = fd.get() < 0 ? -1 : ::read(fd.get(), text, sizeof text);
    return n > 0 ? std::string(text, std::size_t(n)) : std::string();
}

// Keeps the `kept` most recently used files, and removes what a write that never finished left.
void evict(const fs::path& folder, int kept) {
    std::error_code ec;
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    std::map<fs::path, fs::file_time_type> used;  // by cache file, from the records beside them
    auto now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::error_code e;
        if (!entry.is_regular_file(e)) continue;
        auto name = entry.path().filename().string();
        auto time = entry.last_write_time(e);
        if (e) continue;
        if (isCacheFile(entry.path()))
            files.emplace_back(time, entry.path());
        else if (isCheckedFile(entry.path()))
            used[entry.path().parent_path() / entry.path().stem()] = time;
        else if (name.rfind(".", 0) == 0 && name.find(".repack.") != std::string::npos &&
                 now - time > std::chrono::hours(1))
            fs::remove(entry.path(), e);
    }
    for (auto& [time, path] : files) {
        auto found = used.find(path);
        if (found != used.end()) {
            time = std::max(time, found->second);
            used.erase(found);
        }
    }
    std::error_code e;
    for (const auto& [orphan, time] : used) fs::remove(checkedPath(orphan), e);
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = std::size_t(std::max(kept, 1)); i < files.size(); ++i) {
        fs::remove(checkedPath(files[i].second), e);
        if (fs::remove(files[i].second, e))
            MurvelLog::model().notice("Removed the weight cache file " + files[i].second.string() +
                                      ", the least recently used");
    }
}

}  // namespace

struct RepackCache::Mapping {
    Mapping(void* d, std::size_t s) : data(d), size(s), lease(s) {}
    ~Mapping() { ::munmap(data, size); }
    void* data;
    std::size_t size;
    ExternalMemoryLease lease;  // populated at once, so all of it is resident
};

std::shared_ptr<RepackCache> RepackCache::open(const RepackCacheSettings& settings,
                                               const std::vector<std::shared_ptr<SafetensorsFile>>& files,
                                               std::shared_ptr<WeightArena> arena) {
    std::error_code ec;
    fs::create_directories(settings.folder, ec);
    if (ec || !fs::is_directory(settings.folder, ec)) {
        MurvelLog::model().error("No weight cache: cannot make the folder " + settings.folder.string());
        return nullptr;
    }
    // Every kernel set with a blocked kernel reads the one layout: pinning another set keeps the file.
    nlohmann::json key = {{"format", formatVersion},
                          {"blockRows", kernels::blockRows},
                          {"files", nlohmann::json::array()}};
    std::string paths;
    for (const auto& file : files) {
        fs::path canonical = fs::canonical(file->path(), ec);
        if (ec) return nullptr;
        const FileIdentity& id = file->identity();
        key["files"].push_back({{"path", canonical.string()},
                                {"size", id.size},
                                {"modifiedNanoseconds", id.modifiedNanoseconds},
                                {"inode", id.inode},
                                {"device", id.device}});
        paths += canonical.string() + '\n';
    }
    auto cache = std::shared_ptr<RepackCache>(new RepackCache());
    cache->settings_ = settings;
    cache->arena_ = std::move(arena);
    // A path need not be UTF-8; the key compares the same either way (inode and device decide).
    cache->key_ = key.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Named after the weight files' paths alone: a changed weight file replaces its own entry.
    cache->path_ = settings.folder / (sha256Hex(paths).substr(0, 32) + ".repack");
    std::string why;
    if (fs::exists(cache->path_, ec) && !cache->map(why)) {
        cache->inFile_.clear();
        cache->mapping_.reset();
        rejectedCount.fetch_add(1);
        fs::remove(cache->path_, ec);
        fs::remove(checkedPath(cache->path_), ec);
        MurvelLog::model().notice("The weight cache file " + cache->path_.string() + " was not used (" + why +
                                  "); it is removed and written again");
    }
    return cache;
}

bool RepackCache::map(std::string& why) {
    FileDescriptor fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        why = "it cannot be read";
        return false;
    }
    const std::uint64_t size = std::uint64_t(info.st_size);
    std::uint8_t preamble[preambleBytes];
    if (size < preambleBytes || !readAt(fd.get(), preamble, preambleBytes, 0)) {
        why = "it is truncated";
        return false;
    }
    if (std::memcmp(preamble, magic, sizeof magic) != 0) {
        why = "it is not a weight cache file";
        return false;
    }
    const std::uint64_t headerBytes = little64(preamble + 8);
    if (headerBytes == 0 || headerBytes > maxHeaderBytes || preambleBytes + headerBytes > size) {
        why = "its header is damaged or truncated";
        return false;
    }
    std::string text(std::size_t(headerBytes), '\0');
    if (!readAt(fd.get(), text.data(), text.size(), off_t(preambleBytes)) ||
        checksum(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) != little64(preamble + 16)) {
        why = "its header is damaged";
        return false;
    }
    std::vector<Entry> entries;  // in the header's order; data holds the offset until mapped
    try {
        auto header = nlohmann::json::parse(text);
        if (header.at("key").dump() != key_) {
            why = "it was made for other weights or another layout";
            return false;
        }
        if (header.at("bytes").get<std::uint64_t>() != size) {
            why = "it is truncated";
            return false;
        }
        const std::uint64_t dataStart = aligned(preambleBytes + std::size_t(headerBytes));
        // Matrices follow one another without overlap, as written: a table that names one stretch of
        // the file twice would have it checked again and again and serve one matrix for another.
        std::uint64_t end = dataStart;
        for (const auto& m : header.at("matrices")) {
            Entry e{m.at("name").get<std::string>(), nullptr, std::size_t(m.at("bytes").get<std::uint64_t>()),
                    m.at("offset").get<std::uint64_t>(), m.at("checksum").get<std::uint64_t>()};
            if (e.offset % alignment != 0 || e.offset < end || e.offset > size || e.bytes > size - e.offset) {
                why = "its table of matrices is damaged";
                return false;
            }
            end = e.offset + e.bytes;
            entries.push_back(std::move(e));
        }
    } catch (const nlohmann::json::exception&) {
        why = "its header is damaged";
        return false;
    }
    // Every matrix was checked once by a load that found the file as it is now (same inode, size and
    // times): nothing has written to it since, so its bytes are those checked and the pass over all of
    // them (a read of the whole file, the better part of open to first token) is not made again.
    identity_ = identityOf(info);
    checkStart_ = std::chrono::system_clock::now();
    trusted_ = readSmallFile(checkedPath(path_)) == "checked " + identity_ + "\n";
    ::posix_fadvise(fd.get(), 0, off_t(size), POSIX_FADV_WILLNEED);
    void* data = ::mmap(nullptr, std::size_t(size), PROT_READ, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) {
        why = "it cannot be mapped";
        return false;
    }
    // Whole 2 MB pages where the page cache holds them so (decode reads every byte per token). The
    // pages are mapped below by the threads that check them: one thread mapping the whole file took
    // 200-400 ms from a cold page cache.
    ::madvise(data, std::size_t(size), MADV_HUGEPAGE);
    mapping_ = std::make_shared<Mapping>(data, std::size_t(size));
    // Every matrix's pieces, checked on all threads.
    struct Piece {
        std::size_t matrix, index;
    };
    std::vector<Piece> pieces;
    std::vector<std::vector<std::uint64_t>> sums(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k) {
        entries[k].data = static_cast<const std::uint8_t*>(data) + entries[k].offset;
        sums[k].resize(pieceCount(entries[k].bytes));
        for (std::size_t p = 0; p < sums[k].size(); ++p) pieces.push_back({k, p});
    }
    ThreadPool::shared().parallelFor(std::int64_t(pieces.size()), 1, [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t i = from; i < to; ++i) {
            const Piece& piece = pieces[std::size_t(i)];
            const Entry& e = entries[piece.matrix];
            std::size_t at = piece.index * checksumPiece, bytes = std::min(checksumPiece, e.bytes - at);
            populate(e.data + at, bytes);
            if (!trusted_) sums[piece.matrix][piece.index] = checksum(e.data + at, bytes);
        }
    });
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (!trusted_ && combine(sums[k]) != entries[k].checksum) {
            why = "a matrix does not match its checksum";
            return false;
        }
        if (!inFile_.emplace(entries[k].name, entries[k]).second) {
            why = "its table of matrices is damaged";
            return false;
        }
    }
    return true;
}

RepackCache::~RepackCache() {
    if (writer_.joinable()) writer_.join();
}

const std::uint8_t* RepackCache::find(const std::string& name, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    auto found = inFile_.find(name);
    if (found == inFile_.end() || found->second.bytes != bytes) return nullptr;
    return found->second.data;
}

void RepackCache::record(const std::string& name, const std::uint8_t* data, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    for (const Entry& e : recorded_)
        if (e.name == name) return;
    recorded_.push_back({name, data, bytes, 0, 0});
}

void RepackCache::finishLoad() {
    std::lock_guard lock(mutex_);
    if (recorded_.empty()) return;
    auto inMapping = [&](const Entry& e) {
        auto* base = static_cast<const std::uint8_t*>(mapping_->data);
        return e.data >= base && e.data < base + mapping_->size;
    };
    const bool used =
        mapping_ && inFile_.size() == recorded_.size() && std::all_of(recorded_.begin(), recorded_.end(), inMapping);
    if (used) {
        usedCount.fetch_add(1);
        if (trusted_) trustedCount.fetch_add(1);
    }
    {
        std::lock_guard writes(writesMutex);
        ++writesUnderWay;
    }
    auto ended = [] {
        std::lock_guard writes(writesMutex);
        --writesUnderWay;
        writesDone.notify_all();
    };
    try {
        writer_ = std::thread([this, ended, used] {
            // Below the engine's own threads: the first tokens matter more than the file.
            ::setpriority(PRIO_PROCESS, id_t(::gettid()), 19);
            if (used)
                markUsed();
            else
                write();
            ended();
        });
    } catch (const std::system_error& e) {
        ended();
        MurvelLog::model().error(std::string("Could not start writing the weight cache file: ") + e.what());
    }
}

void RepackCache::markUsed() {
    struct stat info {};
    std::string text;
    if (::stat(path_.c_str(), &info) == 0 && identityOf(info) == identity_ &&
        std::chrono::system_clock::time_point(std::chrono::seconds(info.st_ctim.tv_sec) +
                                              std::chrono::nanoseconds(info.st_ctim.tv_nsec)) +
                settings_.settled <
            checkStart_)
        text = "checked " + identity_ + "\n";
    try {
        // Rewritten at every use: its time is the file's last use.
        writeFileAtomically(checkedPath(path_), text, 0600);
    } catch (const std::exception& e) {
        MurvelLog::model().error("Could not note the use of the weight cache file " + path_.string() + ": " + e.what());
    }
}

void RepackCache::write() {
    try {
        nlohmann::json matrices = nlohmann::json::array();
        std::size_t offset = 0;  // from the data start, which the header's length sets
        std::vector<std::size_t> offsets;
        std::vector<std::uint64_t> sums;
        for (const Entry& e : recorded_) {
            offsets.push_back(offset);
            sums.push_back(matrixChecksum(e.data, e.bytes));
            matrices.push_back({{"name", e.name}, {"bytes", e.bytes}, {"checksum", sums.back()}});
            offset += aligned(e.bytes);
        }
        auto headerText = [&](std::size_t dataStart, std::size_t total) {
            nlohmann::json header = {{"key", nlohmann::json::parse(key_)}, {"bytes", total}};
            for (std::size_t i = 0; i < recorded_.size(); ++i) matrices[i]["offset"] = dataStart + offsets[i];
            header["matrices"] = matrices;
            return header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        };
        std::size_t dataStart = aligned(preambleBytes + headerText(0, 0).size());
        std::string text;
        // Larger numbers may lengthen the header past the page it was sized for; then size it again.
        for (;;) {
            text = headerText(dataStart, dataStart + offset);
            std::size_t need = aligned(preambleBytes + text.size());
            if (need <= dataStart) break;
            dataStart = need;
        }
        std::string head(magic, sizeof magic);
        putLittle64(head, text.size());
        putLittle64(head, checksum(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        head += text;
        head.resize(dataStart, '\0');
        static const char zeros[alignment] = {};
        std::vector<std::string_view> pieces{head};
        for (const Entry& e : recorded_) {
            pieces.emplace_back(reinterpret_cast<const char*>(e.data), e.bytes);
            if (aligned(e.bytes) > e.bytes) pieces.emplace_back(zeros, aligned(e.bytes) - e.bytes);
        }
        std::error_code ec;
        fs::remove(checkedPath(path_), ec);
        writeFileAtomically(path_, pieces, 0600);
        // Read back as the next load will: proves the copy, and on this kind of machine the first
        // read of freshly written pages is several times slower than later ones, so it is paid here.
        if (!readsBack(dataStart, offsets, sums)) {
            std::error_code ec;
            fs::remove(path_, ec);
            MurvelLog::model().error("The weight cache file " + path_.string() +
                                     " did not read back as written; it is removed");
            return;
        }
        writtenCount.fetch_add(1);
        char size[32];
        std::snprintf(size, sizeof size, "%.1f MB", double(dataStart + offset) / 1e6);
        MurvelLog::model().notice("Wrote the weight cache file " + path_.string() + " (" + size + ")");
        evict(settings_.folder, settings_.keptFiles);
    } catch (const std::exception& e) {
        MurvelLog::model().error("Could not write the weight cache file " + path_.string() + ": " + e.what());
    }
}

bool RepackCache::readsBack(std::size_t dataStart, const std::vector<std::size_t>& offsets,
                            const std::vector<std::uint64_t>& sums) const {
    FileDescriptor fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) return false;
    const std::size_t size = std::size_t(info.st_size);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) return false;
    ::madvise(data, size, MADV_HUGEPAGE);
    bool same = true;
    for (std::size_t i = 0; same && i < recorded_.size(); ++i) {
        std::size_t at = dataStart + offsets[i];
        same = at + recorded_[i].bytes <= size &&
               matrixChecksum(static_cast<const std::uint8_t*>(data) + at, recorded_[i].bytes) == sums[i];
    }
    ::munmap(data, size);
    return same;
}

RepackCache::Statistics RepackCache::statistics() {
    return {usedCount.load(), writtenCount.load(), rejectedCount.load(), trustedCount.load()};
}

void RepackCache::waitForWrites() {
    std::unique_lock lock(writesMutex);
    writesDone.wait(lock, [] { return writesUnderWay == 0; });
}

}  // namespace murvel

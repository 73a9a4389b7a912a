#include "LocalLM/Memory.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include <sys/mman.h>

namespace murvel {
namespace {

// Freed blocks are kept by capacity for reuse until the cache limit is reached.
struct Allocator {
    std::mutex mutex;
    std::multimap<std::size_t, void*> cached;
    std::uint64_t active = 0;
    std::uint64_t cache = 0;
    std::uint64_t peak = 0;
    std::uint64_t limit = std::uint64_t(1536) << 20;

    void noteActive(std::int64_t delta) {
        active = std::uint64_t(std::int64_t(active) + delta);
        peak = std::max(peak, active);
    }

    void shrinkTo(std::uint64_t bytes) {
        while (cache > bytes && !cached.empty()) {
            auto largest = std::prev(cached.end());
            cache -= largest->first;
            std::free(largest->second);
            cached.erase(largest);
        }
    }
};

Allocator& allocator() {
    static Allocator* instance = new Allocator();  // outlives every static buffer
    return *instance;
}

std::size_t roundedCapacity(std::size_t bytes) {
    if (bytes <= 4096) return std::max<std::size_t>(64, (bytes + 63) & ~std::size_t(63));
    // Powers of two up to 1 MiB, then whole 64 KiB pages, so reuse finds a fit without much waste.
    if (bytes <= (std::size_t(1) << 20)) {
        std::size_t c = 4096;
        while (c < bytes) c <<= 1;
        return c;
    }
    return (bytes + 65535) & ~std::size_t(65535);
}

// Large blocks (repacked weights, caches) start on a huge-page boundary and ask for huge pages: filling
// 280 MB of weights then takes a few hundred page faults instead of seventy thousand, and a token that
// streams them misses the TLB far less. Where the kernel has none, this changes nothing.
constexpr std::size_t hugePage = std::size_t(2) << 20;

void adviseHugePages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    ::madvise(data, bytes / hugePage * hugePage, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

std::size_t roundUp(std::size_t bytes, std::size_t unit) {
    return (bytes + unit - 1) / unit * unit;
}

// Pieces handed out of a region: whole cache lines, at least one.
std::size_t wholeLines(std::size_t bytes) {
    return roundUp(std::max<std::size_t>(bytes, 1), 64);
}

// A region of `bytes` (whole huge pages) on a huge-page boundary; throws std::bad_alloc.
std::uint8_t* allocateHugePages(std::size_t bytes) {
    auto* data = static_cast<std::uint8_t*>(std::aligned_alloc(hugePage, bytes));
    if (!data) throw std::bad_alloc();
    adviseHugePages(data, bytes);
    return data;
}

}  // namespace

Buffer::Buffer(std::size_t bytes) : data_(nullptr), size_(bytes), capacity_(roundedCapacity(bytes)) {
    Allocator& a = allocator();
    {
        std::lock_guard lock(a.mutex);
        auto found = a.cached.lower_bound(capacity_);
        if (found != a.cached.end() && found->first <= capacity_ + capacity_ / 4) {
            capacity_ = found->first;
            data_ = found->second;
            a.cache -= capacity_;
            a.cached.erase(found);
        }
        a.noteActive(std::int64_t(capacity_));
    }
    if (!data_) {
        data_ = capacity_ >= hugePage ? std::aligned_alloc(hugePage, capacity_) : std::aligned_alloc(64, capacity_);
        if (data_ && capacity_ >= hugePage) adviseHugePages(data_, capacity_);
        if (!data_) {
            std::lock_guard lock(a.mutex);
            a.noteActive(-std::int64_t(capacity_));
            throw std::bad_alloc();
        }
    }
}

Buffer::~Buffer() {
    Allocator& a = allocator();
    std::lock_guard lock(a.mutex);
    a.noteActive(-std::int64_t(capacity_));
    if (capacity_ <= a.limit) {
        a.cached.emplace(capacity_, data_);
        a.cache += capacity_;
        a.shrinkTo(a.limit);
    } else {
        std::free(data_);
    }
}

std::shared_ptr<Buffer> allocateBuffer(std::size_t bytes) {
    return std::make_shared<Buffer>(bytes);
}

void countExternalMemory(std::int64_t bytes) {
    Allocator& a = allocator();
    std::lock_guard lock(a.mutex);
    a.noteActive(bytes);
}

ExternalMemoryLease::ExternalMemoryLease(std::uint64_t bytes) : bytes_(bytes) {
    if (bytes_ == 0) return;
    Allocator& a = allocator();
    std::lock_guard lock(a.mutex);
    a.noteActive(std::int64_t(bytes_));
}

ExternalMemoryLease::~ExternalMemoryLease() {
    if (bytes_ == 0) return;
    Allocator& a = allocator();
    std::lock_guard lock(a.mutex);
    a.noteActive(-std::int64_t(bytes_));
}

void ExternalMemoryLease::resize(std::uint64_t bytes) {
    Allocator& a = allocator();
    std::lock_guard lock(a.mutex);
    a.noteActive(std::int64_t(bytes) - std::int64_t(bytes_));
    bytes_ = bytes;
}

ExternalMemoryLease::ExternalMemoryLease(ExternalMemoryLease&& other) noexcept : bytes_(other.bytes_) {
    other.bytes_ = 0;
}

ExternalMemoryLease& ExternalMemoryLease::operator=(ExternalMemoryLease&& other) noexcept {
    if (this != &other) {
        ExternalMemoryLease old(std::move(*this));
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

WeightArena::~WeightArena() {
    for (const Region& region : regions_) std::free(region.data);
}

void* WeightArena::take(std::size_t bytes) {
    bytes = wholeLines(bytes);
    std::lock_guard lock(mutex_);
    // Large pieces get a region of their own, so the shared one is not left mostly empty.
    bool own = bytes > regionBytes / 4;
    if (own || regions_.empty() || regions_.back().capacity - regions_.back().used < bytes) {
        std::size_t capacity = own ? roundUp(bytes, hugePage) : regionBytes;
        std::uint8_t* data = allocateHugePages(capacity);
        // A region of its own goes before the shared one, which keeps taking small pieces.
        Region region{data, capacity, 0};
        if (own && !regions_.empty())
            regions_.insert(regions_.end() - 1, region);
        else
            regions_.push_back(region);
    }
    Region& region = own && regions_.size() > 1 ? regions_[regions_.size() - 2] : regions_.back();
    void* at = region.data + region.used;
    region.used += bytes;
    taken_ += bytes;
    count();
    return at;
}

void WeightArena::count() {
    // Whole huge pages: the first write to any part of one makes all of it resident.
    std::uint64_t counted = 0;
    for (const Region& region : regions_) counted += std::min(region.capacity, roundUp(region.used, hugePage));
    lease_.resize(counted);
}

std::uint64_t WeightArena::bytesTaken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

namespace {

// Regions of blocks of one size; each region a whole number of huge pages.
struct BlockPool {
    struct Region {
        std::uint8_t* data;
        std::size_t bytes;
        std::vector<void*> free;
        std::size_t blocks;
    };
    std::mutex mutex;
    std::map<std::size_t, std::vector<Region>> bySize;
};

BlockPool& blockPool() {
    static BlockPool* instance = new BlockPool();  // outlives every static cache
    return *instance;
}

}  // namespace

PooledBlock::PooledBlock(std::size_t bytes) : bytes_(wholeLines(bytes)) {
    BlockPool& pool = blockPool();
    std::lock_guard lock(pool.mutex);
    std::vector<BlockPool::Region>& regions = pool.bySize[bytes_];
    for (BlockPool::Region& region : regions)
        if (!region.free.empty()) {
            data_ = region.free.back();
            region.free.pop_back();
            return;
        }
    const std::size_t regionBytes = roundUp(bytes_, hugePage);
    std::uint8_t* data = allocateHugePages(regionBytes);
    BlockPool::Region region{data, regionBytes, {}, regionBytes / bytes_};
    // Handed out from the front, so the blocks a cache takes one after another sit side by side.
    for (std::size_t i = region.blocks; i-- > 1;) region.free.push_back(data + i * bytes_);
    regions.push_back(std::move(region));
    countExternalMemory(std::int64_t(regionBytes));
    data_ = data;
}

void PooledBlock::release() noexcept {
    if (!data_) return;
    BlockPool& pool = blockPool();
    std::lock_guard lock(pool.mutex);
    std::vector<BlockPool::Region>& regions = pool.bySize[bytes_];
    auto* at = static_cast<std::uint8_t*>(data_);
    for (auto region = regions.begin(); region != regions.end(); ++region) {
        if (at < region->data || at >= region->data + region->bytes) continue;
        region->free.push_back(data_);
        if (region->free.size() == region->blocks) {
            countExternalMemory(-std::int64_t(region->bytes));
            std::free(region->data);
            regions.erase(region);
        }
        break;
    }
    data_ = nullptr;
}

PooledBlock::~PooledBlock() {
    release();
}

PooledBlock::PooledBlock(PooledBlock&& other) noexcept : data_(other.data_), bytes_(other.bytes_) {
    other.data_ = nullptr;
}

PooledBlock& PooledBlock::operator=(PooledBlock&& other) noexcept {
    if (this != &other) {
        release();
        data_ = other.data_;
        bytes_ = other.bytes_;
        other.data_ = nullptr;
    }
    return *this;
}

MemorySnapshot memorySnapshot() {
    Allocator& a = allocator();
    std::lock_guard lock(a.mutex);
    return {a.active, a.cache, a.peak};
}

std::uint64_t activeMemory() {
    return memorySnapshot().activeBytes;
}
std::uint64_t cacheMemory() {
    return memorySnapshot().cacheBytes;
}
std::uint64_t peakMemory() {
    return memorySnapshot().peakBytes;
}

void resetPeakMemory() {
    Allocator& a = allocator();
    std::lock_guard lock(a.mutex);
    a.peak = a.active;
}

std::uint64_t setCacheLimit(std::uint64_t bytes) {
    Allocator& a = allocator();
    std::lock_guard lock(a.mutex);
    std::uint64_t previous = a.limit;
    a.limit = bytes;
    a.shrinkTo(bytes);
    return previous;
}

std::uint64_t cacheLimit() {
    Allocator& a = allocator();
    std::lock_guard lock(a.mutex);
    return a.limit;
}

void clearCache() {
    Allocator& a = allocator();
    std::lock_guard lock(a.mutex);
    a.shrinkTo(0);
}

}  // namespace murvel

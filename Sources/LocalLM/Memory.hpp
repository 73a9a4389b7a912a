#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace murvel {

// Byte counts of the engine's own allocator. Active counts live buffers and mapped weight files,
// cache counts freed buffers kept for reuse, peak is the highest active figure since the last reset.
struct MemorySnapshot {
    std::uint64_t activeBytes = 0;
    std::uint64_t cacheBytes = 0;
    std::uint64_t peakBytes = 0;
    bool operator==(const MemorySnapshot&) const = default;
};

MemorySnapshot memorySnapshot();
std::uint64_t activeMemory();
std::uint64_t cacheMemory();
std::uint64_t peakMemory();
void resetPeakMemory();

// Caps the bytes kept for reuse; returns the previous limit. Lowering it frees the excess at once.
std::uint64_t setCacheLimit(std::uint64_t bytes);
std::uint64_t cacheLimit();
// Returns every cached buffer to the system.
void clearCache();

// A block of 64-byte aligned memory from the allocator; returning it puts it in the cache.
class Buffer {
public:
    explicit Buffer(std::size_t bytes);
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    void* data() { return data_; }
    const void* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void* data_;
    std::size_t size_;
    std::size_t capacity_;
};

std::shared_ptr<Buffer> allocateBuffer(std::size_t bytes);

// Adds `bytes` (negative: takes them off) to the active figure, for memory held outside Buffers.
void countExternalMemory(std::int64_t bytes);

// For the engine's std::vector workspaces (per-thread attention scratch, quantised activations,
// sampling): what they hold counts in the memory figures for as long as they hold it.
template <class T>
struct CountingAllocator {
    using value_type = T;
    CountingAllocator() noexcept = default;
    template <class U>
    CountingAllocator(const CountingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        T* p = std::allocator<T>{}.allocate(n);
        countExternalMemory(std::int64_t(n * sizeof(T)));
        return p;
    }
    void deallocate(T* p, std::size_t n) noexcept {
        countExternalMemory(-std::int64_t(n * sizeof(T)));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const CountingAllocator<U>&) const noexcept {
        return true;
    }
};
template <class T>
using CountedVector = std::vector<T, CountingAllocator<T>>;

// Counts memory the allocator does not hand out itself (mapped weight files) as active while alive.
class ExternalMemoryLease {
public:
    explicit ExternalMemoryLease(std::uint64_t bytes = 0);
    ~ExternalMemoryLease();
    ExternalMemoryLease(ExternalMemoryLease&& other) noexcept;
    ExternalMemoryLease& operator=(ExternalMemoryLease&& other) noexcept;
    ExternalMemoryLease(const ExternalMemoryLease&) = delete;
    ExternalMemoryLease& operator=(const ExternalMemoryLease&) = delete;

    std::uint64_t bytes() const { return bytes_; }
    // Counts `bytes` from now on instead (part of a mapping handed back or read in again).
    void resize(std::uint64_t bytes);

private:
    std::uint64_t bytes_;
};

// Room for the weights one model repacks at load: a few large regions instead of one allocation per
// matrix. A matrix of 2.3 MB would otherwise start on its own huge page and fault its tail in 4 kB
// pages (some 12 µs each on this kind of machine), and loading would map and unmap hundreds of blocks.
// Freed when the arena goes; counts what it handed out, in whole huge pages per region.
class WeightArena {
public:
    WeightArena() = default;
    ~WeightArena();
    WeightArena(const WeightArena&) = delete;
    WeightArena& operator=(const WeightArena&) = delete;

    // 64-byte aligned room for `bytes`; safe from several threads. Throws std::bad_alloc.
    void* take(std::size_t bytes);
    std::uint64_t bytesTaken() const;

    static constexpr std::size_t regionBytes = std::size_t(64) << 20;

private:
    struct Region {
        std::uint8_t* data;
        std::size_t capacity;
        std::size_t used;
    };
    void count();

    mutable std::mutex mutex_;
    std::vector<Region> regions_;  // the last one takes small pieces
    std::uint64_t taken_ = 0;
    ExternalMemoryLease lease_;
};

// A block of memory that grows in small steps and is streamed every token (a key/value cache's chunk):
// blocks of one size are carved, several to a region, out of huge-page regions shared by every cache,
// so a layer's rows sit on a few 2 MB pages instead of hundreds of 4 kB ones, and a short prompt still
// takes only a few regions for all its layers. A region counts whole in the memory figures while any of
// its blocks lives and goes back to the system with its last block. 64-byte aligned; throws
// std::bad_alloc.
class PooledBlock {
public:
    explicit PooledBlock(std::size_t bytes);
    ~PooledBlock();
    PooledBlock(PooledBlock&& other) noexcept;
    PooledBlock& operator=(PooledBlock&& other) noexcept;
    PooledBlock(const PooledBlock&) = delete;
    PooledBlock& operator=(const PooledBlock&) = delete;

    void* data() { return data_; }
    const void* data() const { return data_; }

private:
    void release() noexcept;

    void* data_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace murvel

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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

}  // namespace murvel

/*
 * Turns a free-space reading into a yes-or-no answer with a message. check() adds the headroom to
 * the need and asks availableBytes() for the capacity, which calls the probe on the location and
 * then on its ancestors; volumeCapacity() is the default probe. A capacity nobody could read
 * travels up as an empty result, which check() returns just as it does for enough room.
 */
#include "MurvelCore/DiskSpace.hpp"

#include "MurvelCore/TextFormat.hpp"

#include <sys/statvfs.h>

#include <limits>

namespace murvel::DiskSpace {

namespace {

std::string gigabytes(std::int64_t bytes) {
    return TextFormat::fixed(static_cast<double>(bytes) / 1073741824.0, 1) + " GB";
}

}  // namespace

std::string Shortfall::message() const {
    return "Not enough disk space for the language model: " + gigabytes(requiredBytes) + " needed, " +
           gigabytes(availableBytes) + " free. Free some space and Murvel will retry.";
}

std::optional<std::int64_t> volumeCapacity(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    const unsigned long long blocks = info.f_bavail;
    // A zero fragment size would make the product zero and a roomy volume look full, so the block
    // size stands in.
    const unsigned long long size = info.f_frsize ? info.f_frsize : info.f_bsize;
    unsigned long long bytes = 0;
    // Saturates, because a product past INT64_MAX would turn negative in the cast and read as no
    // space.
    if (__builtin_mul_overflow(blocks, size, &bytes) || bytes > static_cast<unsigned long long>(INT64_MAX)) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(bytes);
}

std::optional<std::int64_t> availableBytes(const std::filesystem::path& location, const CapacityProbe& probe) {
    std::error_code error;
    std::filesystem::path current = std::filesystem::absolute(location, error);
    if (error) current = location;
    if (const auto capacity = probe(current)) return capacity;
    for (int ancestor = 0; ancestor < 4; ++ancestor) {
        std::filesystem::path parent = current.parent_path();
        // The parent of a root is the root itself, so the walk ends there early.
        if (parent.empty() || parent == current) return std::nullopt;
        current = std::move(parent);
        if (const auto capacity = probe(current)) return capacity;
    }
    return std::nullopt;
}

std::optional<Shortfall> check(std::int64_t needBytes, const std::filesystem::path& location,
                               const CapacityProbe& probe) {
    std::int64_t required = 0;
    // A wrapped sum would be negative and pass on any volume.
    if (__builtin_add_overflow(needBytes, headroomBytes, &required))
        required = std::numeric_limits<std::int64_t>::max();
    const auto available = availableBytes(location, probe);
    if (!available) return std::nullopt;
    if (*available < required) return Shortfall{required, *available};
    return std::nullopt;
}

}  // namespace murvel::DiskSpace

#pragma once

// Whether the volume that will receive a model has room for it plus a margin.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace murvel::DiskSpace {

// Free space that must remain after the download.
inline constexpr std::int64_t headroomBytes = 1073741824;

struct Shortfall {
    std::int64_t requiredBytes = 0;  // the need plus the headroom
    std::int64_t availableBytes = 0;

    std::string message() const;
    friend bool operator==(const Shortfall&, const Shortfall&) = default;
};

// The free capacity of the volume holding exactly this path, or nothing.
using CapacityProbe = std::function<std::optional<std::int64_t>(const std::filesystem::path&)>;
// statvfs: blocks available to unprivileged users times the fragment size.
std::optional<std::int64_t> volumeCapacity(const std::filesystem::path& path);

// The free capacity at the location or, since the target folder may not exist
// yet, at the nearest of its four closest ancestors that answers.
std::optional<std::int64_t> availableBytes(const std::filesystem::path& location,
                                           const CapacityProbe& probe = volumeCapacity);

// An unreadable capacity never blocks a download.
std::optional<Shortfall> check(std::int64_t needBytes, const std::filesystem::path& location,
                               const CapacityProbe& probe = volumeCapacity);

}  // namespace murvel::DiskSpace

/*
 * Returns a local folder holding a usable model snapshot, downloading it when needed. A folder in
 * the older layout is tried first and wins if it passes the integrity check. Otherwise the hub
 * client plans the transfer, free space is checked against that plan, and the fetched folder must
 * pass the same integrity check before its path is returned. A bad id, too little space or a
 * damaged result is thrown as a HubDownloadError.
 */
#include "InferenceMLX/HubDownloader.hpp"

#include "InferenceMLX/ModelsDirectory.hpp"
#include "MurvelCore/ModelCatalog.hpp"

#include <nlohmann/json.hpp>

#include <sys/statvfs.h>

#include <cstdio>
#include <fstream>

namespace murvel {

namespace fs = std::filesystem;

namespace {

// Room that must stay free beyond the download itself: 1 GiB.
constexpr std::uint64_t spaceMargin = 1ull << 30;

// Stand-in for the shared snapshot check until it lands in the core library: a folder with a
// config.json and safetensors files at least as long as their headers say.
std::optional<std::string> snapshotProblem(const fs::path& folder) {
    // Returns a message for the first problem found, or nothing when the folder passes. Through
    // the error code, a path that cannot be examined counts as missing instead of throwing.
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return "The model folder " + folder.string() + " is missing.";
    if (!fs::is_regular_file(folder / "config.json", ec)) {
        return "The model at " + folder.string() + " is incomplete: config.json is missing.";
    }
    int weightFiles = 0;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().extension() != ".safetensors") continue;
        ++weightFiles;
        std::string name = entry.path().filename().string();
        std::ifstream in(entry.path(), std::ios::binary);
        unsigned char lengthBytes[8] = {0};
        in.read(reinterpret_cast<char*>(lengthBytes), 8);
        std::uint64_t headerLength = 0;
        // The safetensors header length is little-endian, so the loop starts at the last byte.
        // Bytes 10 02 followed by six zeros (hex) give 0x210, or 528.
        for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | lengthBytes[i];
        std::string damaged = "The model file " + name + " is damaged or incomplete; it will be downloaded again.";
        // A file shorter than eight bytes fails the read. The upper limit has to be tested before
        // the string below is allocated, since a corrupt length could ask for a huge buffer.
        if (!in || headerLength == 0 || headerLength > 100'000'000) return damaged;
        std::string header(headerLength, '\0');
        in.read(header.data(), std::streamsize(headerLength));
        if (!in) return damaged;
        // Exceptions are turned off for the parse, so bad JSON arrives as a discarded value and is
        // reported like other damage.
        auto json = nlohmann::json::parse(header, nullptr, false);
        if (json.is_discarded() || !json.is_object()) return damaged;
        std::uint64_t end = 0;
        for (const auto& [key, value] : json.items()) {
            if (key == "__metadata__") continue;
            if (!value.is_object() || !value.contains("data_offsets")) return damaged;
            const auto& offsets = value["data_offsets"];
            if (!offsets.is_array() || offsets.size() != 2 || !offsets[1].is_number_unsigned()) return damaged;
            // Tensors may be listed in any order, so the largest end offset is kept.
            end = std::max(end, offsets[1].get<std::uint64_t>());
        }
        // Offsets count from the end of the header. With a 528-byte header and a largest end of
        // 4096, the file needs at least 8 + 528 + 4096 = 4632 bytes.
        if (fs::file_size(entry.path(), ec) < 8 + headerLength + end) return damaged;
    }
    if (weightFiles == 0) return "The model at " + folder.string() + " is incomplete: it has no weight files.";
    return std::nullopt;
}

std::optional<std::uint64_t> volumeCapacity(const fs::path& folder) {
    struct statvfs info {};
    if (statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    // Counts the blocks open to unprivileged users, and widens both factors to 64 bits before
    // multiplying.
    return std::uint64_t(info.f_bavail) * std::uint64_t(info.f_frsize);
}

std::string formatBytes(std::uint64_t bytes) {
    char text[32];
    // Units are binary: 1536 MiB prints as "1.50 GB".
    double mib = double(bytes) / double(1 << 20);
    if (mib < 1024) {
        std::snprintf(text, sizeof text, "%.0f MB", mib);
    } else {
        std::snprintf(text, sizeof text, "%.2f GB", mib / 1024);
    }
    return text;
}

void logSkippedLegacySnapshot(const fs::path& folder, const std::string& problem) {
    std::fprintf(stderr, "murvel[model]: Ignoring damaged legacy snapshot at %s: %s\n", folder.c_str(), problem.c_str());
}

} // namespace

HubDownloader::HubDownloader(const fs::path& downloadBase) : HubDownloader(downloadBase, Options{}) {}

// Members are initialised in the order the class declares them, not the order listed here. The
// client reads options.endpoint, so it has to come before the member that moves options away.
HubDownloader::HubDownloader(const fs::path& downloadBase, Options options)
    : client_({.cacheDirectory = ModelsDirectory::hubCache(downloadBase), .endpoint = options.endpoint}),
      legacyModelsDirectory_(ModelsDirectory::legacyModels(downloadBase)),
      cacheDirectory_(ModelsDirectory::hubCache(downloadBase)),
      options_(std::move(options)) {
    std::error_code ignored;
    // A failure here is not reported by the constructor. Creating the folder early also matters to
    // the space check, because statvfs needs an existing path.
    fs::create_directories(cacheDirectory_, ignored);
}

fs::path HubDownloader::download(const std::string& id, const std::optional<std::string>& revision,
                                 const std::vector<std::string>& patterns, bool, const Progress& progress) const {
    auto repository = RepositoryID::parse(id);
    if (!repository) throw HubDownloadError::invalidRepositoryID(id);

    fs::path legacy = legacyModelsDirectory_ / repository->nameSpace / repository->name;
    std::error_code ec;
    // Looks at the link itself, so a dangling symlink still counts as present and its problem gets
    // logged before the normal download goes on.
    if (fs::exists(fs::symlink_status(legacy, ec))) {
        auto problem = snapshotProblem(legacy);
        // A sound legacy folder is returned without contacting the hub, whatever revision or
        // patterns were asked for.
        if (!problem) return legacy;
        logSkippedLegacySnapshot(legacy, *problem);
    }

    HubSnapshotPlan plan = client_.plan(*repository, revision.value_or("main"), patterns);

    // Only what is still to be fetched needs room; a complete cache needs none.
    auto catalogued = ModelCatalog::choice(id);
    // The check applies only to catalogued models with a known size, and only when online with
    // bytes still to fetch.
    if (catalogued && catalogued->approxDownloadMB > 0 && !plan.offline && plan.missingBytes > 0) {
        auto available = options_.availableCapacity ? options_.availableCapacity(cacheDirectory_)
                                                    : volumeCapacity(cacheDirectory_);
        // With 3 GiB missing, 4 GiB must be free. If the capacity cannot be read, the download
        // goes ahead.
        std::uint64_t need = plan.missingBytes + spaceMargin;
        if (available && *available < need) {
            throw HubDownloadError::notEnoughSpace("Not enough disk space to download the model: " + formatBytes(need) +
                                                   " needed, " + formatBytes(*available) + " available.");
        }
    }

    fs::path folder = client_.fetch(plan, maxConcurrentDownloads, progress);
    // Unlike a damaged legacy folder, which is skipped, a damaged download has nothing to fall
    // back on and ends the call.
    if (auto problem = snapshotProblem(folder)) throw HubDownloadError::damagedSnapshot(*problem);
    return folder;
}

} // namespace murvel

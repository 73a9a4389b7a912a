/*
 * Turns a model id into a folder that passes ModelIntegrity::check, looking in the older models
 * folder before the hub client's cache. The check returns a problem or nothing, so an empty result
 * means the folder is intact. `download` settles which of the two places answers and calls `fetch`
 * when the older one has no intact copy; `fetch` then plans, checks free space, transfers and
 * checks the outcome. The const methods read members set at construction.
 */
#include "ModelRuntime/HubDownloader.hpp"

#include "ModelRuntime/ModelsDirectory.hpp"
#include "MurvelCore/DiskSpace.hpp"
#include "MurvelCore/ModelCatalog.hpp"
#include "MurvelCore/ModelIntegrity.hpp"
#include "MurvelBase/MurvelLog.hpp"

#include <algorithm>
#include <limits>

namespace murvel {

namespace fs = std::filesystem;

namespace {

// The problem's case name with its values, for the log.
std::string describe(const ModelIntegrity::Problem& problem) {
    using Kind = ModelIntegrity::Problem::Kind;
    switch (problem.kind) {
        case Kind::truncatedWeights:
            return "truncatedWeights(file: " + problem.file + ", expected: " + std::to_string(problem.expected) +
                   ", actual: " + std::to_string(problem.actual) + ")";
        case Kind::unreadableWeights:
            return "unreadableWeights(file: " + problem.file + ")";
        case Kind::missingDirectory:
            return "missingDirectory";
        case Kind::noWeights:
            return "noWeights";
        case Kind::missingConfig:
            return "missingConfig";
    }
    return "unknown";
}

}  // namespace

HubDownloader::HubDownloader(const fs::path& downloadBase) : HubDownloader(downloadBase, Options{}) {}

// The order of the members in the class matters: `client_` is built from `cacheDirectory_`, so
// that one must stay declared before it. `options` is moved from last, after its endpoint has been
// copied for the client.
HubDownloader::HubDownloader(const fs::path& downloadBase, Options options)
    : cacheDirectory_(ModelsDirectory::adoptHubCache(downloadBase)),
      client_({.cacheDirectory = cacheDirectory_, .endpoint = options.endpoint}),
      legacyModelsDirectory_(ModelsDirectory::legacyModels(downloadBase)),
      options_(std::move(options)) {
    // The error code overload keeps a file system failure here from throwing out of the
    // constructor.
    std::error_code ignored;
    fs::create_directories(cacheDirectory_, ignored);
}

bool HubDownloader::hasLocalCopy(const std::string& id) const {
    const auto repository = RepositoryID::parse(id);
    if (!repository) return false;
    if (!ModelIntegrity::check(legacyModelsDirectory_ / repository->nameSpace / repository->name)) return true;
    // "main" is also what `fetch` uses when no revision is given.
    const auto cached = client_.cachedSnapshot(*repository, "main");
    return cached && !ModelIntegrity::check(*cached);
}

fs::path HubDownloader::download(const std::string& id, const std::optional<std::string>& revision,
                                 const std::vector<std::string>& patterns, bool, const Progress& progress) const {
    auto repository = RepositoryID::parse(id);
    if (!repository) throw HubDownloadError::invalidRepositoryID(id);

    fs::path legacy = legacyModelsDirectory_ / repository->nameSpace / repository->name;
    const bool localOnly = repository->nameSpace == localNamespace;
    std::optional<ModelIntegrity::Problem> damaged;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and goes to the
    // integrity check instead of being taken for a missing model.
    if (fs::exists(fs::symlink_status(legacy, ec))) {
        damaged = ModelIntegrity::check(legacy);
        // An intact older copy is returned whatever revision or patterns were asked for.
        if (!damaged) return legacy;
        if (localOnly) throw HubDownloadError::damagedInstalledCopy(*damaged, legacy, false);
        MurvelLog::model().error("Ignoring damaged legacy snapshot at " + legacy.string() + ": " + describe(*damaged));
    } else if (localOnly) {
        throw HubDownloadError::localModelMissing(id, legacy);
    }

    try {
        // HubDownloadError does not derive from HubError, so a lack of space or a damaged snapshot
        // passes the handler below untouched.
        return fetch(*repository, id, revision, patterns, progress);
    } catch (const HubError& error) {
        // With the hub out of reach, the damaged copy on disk is what the user can act on.
        if (damaged && error.isUnreachable()) throw HubDownloadError::damagedInstalledCopy(*damaged, legacy, true);
        throw;
    }
}

fs::path HubDownloader::fetch(const RepositoryID& repository, const std::string& id,
                              const std::optional<std::string>& revision, const std::vector<std::string>& patterns,
                              const Progress& progress) const {
    HubSnapshotPlan plan = client_.plan(repository, revision.value_or("main"), patterns);

    // Only what is still to be fetched needs room; a complete cache needs none.
    auto catalogued = ModelCatalog::choice(id);
    // The catalogue only decides whether space is checked; the amount comes from the plan.
    if (catalogued && catalogued->approxDownloadMB > 0 && !plan.offline && plan.missingBytes > 0) {
        auto probe = options_.availableCapacity ? options_.availableCapacity
                                                : DiskSpace::CapacityProbe(DiskSpace::volumeCapacity);
        // Beyond the signed range no disk has room; a narrowing cast would turn it negative.
        const auto need = std::int64_t(std::min<std::uint64_t>(plan.missingBytes, std::numeric_limits<std::int64_t>::max()));
        if (auto shortfall = DiskSpace::check(need, cacheDirectory_, probe)) {
            throw HubDownloadError::notEnoughSpace(*shortfall);
        }
    }

    fs::path folder = client_.fetch(plan, maxConcurrentDownloads, progress);
    // This also covers an offline plan, where the folder is an earlier snapshot and nothing was
    // transferred.
    if (auto problem = ModelIntegrity::check(folder)) throw HubDownloadError::damagedSnapshot(*problem);
    return folder;
}

}  // namespace murvel

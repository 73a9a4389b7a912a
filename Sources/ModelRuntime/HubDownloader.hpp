#pragma once

#include "ModelRuntime/HubClient.hpp"
#include "ModelRuntime/ModelDownloader.hpp"
#include "MurvelCore/DiskSpace.hpp"
#include "MurvelBase/Error.hpp"
#include "MurvelCore/ModelIntegrity.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace murvel {

class HubDownloadError : public Error {
public:
    enum class Kind { invalidRepositoryID, damagedSnapshot, notEnoughSpace, localModelMissing };

    static HubDownloadError invalidRepositoryID(const std::string& id) {
        return HubDownloadError(Kind::invalidRepositoryID,
                                "Invalid Hugging Face repository ID: '" + id + "'. Expected format 'namespace/name'.");
    }
    static HubDownloadError damagedSnapshot(ModelIntegrity::Problem problem) {
        HubDownloadError error(Kind::damagedSnapshot, problem.message());
        error.problem_ = std::move(problem);
        return error;
    }
    // A copy installed by hand below the models folder: the message names the folder and the fix.
    static HubDownloadError damagedInstalledCopy(ModelIntegrity::Problem problem, const std::filesystem::path& folder,
                                                 bool downloadable) {
        HubDownloadError error(Kind::damagedSnapshot, problem.messageForInstalledCopy(folder, downloadable));
        error.problem_ = std::move(problem);
        return error;
    }
    static HubDownloadError notEnoughSpace(DiskSpace::Shortfall shortfall) {
        HubDownloadError error(Kind::notEnoughSpace, shortfall.message());
        error.shortfall_ = std::move(shortfall);
        return error;
    }

    // A model of the "local" namespace exists only on this machine: it is never asked of the hub.
    static HubDownloadError localModelMissing(const std::string& id, const std::filesystem::path& folder) {
        return HubDownloadError(Kind::localModelMissing, "The local model " + id +
                                                             " was not found: " + folder.string() +
                                                             " holds no model. Local models are never downloaded.");
    }

    Kind kind() const { return kind_; }
    const std::optional<ModelIntegrity::Problem>& problem() const { return problem_; }
    const std::optional<DiskSpace::Shortfall>& shortfall() const { return shortfall_; }

private:
    HubDownloadError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
    Kind kind_;
    std::optional<ModelIntegrity::Problem> problem_;
    std::optional<DiskSpace::Shortfall> shortfall_;
};

// Finds or fetches a model snapshot below the models directory: an intact snapshot in the older
// <base>/models/<namespace>/<name> location wins; otherwise the hub client fetches into
// the hub cache (ModelsDirectory::hubCache; or, when the hub is out of reach, answers a complete
// cached snapshot). A model of
// the "local" namespace is only ever looked for in the older location: a damaged or missing one
// is reported as such, with no hub request.
class HubDownloader final : public ModelDownloader {
public:
    static constexpr std::string_view localNamespace = "local";

    struct Options {
        std::string endpoint = std::string(HubClient::publicEndpoint);
        // Free bytes at a folder; the volume's figure when absent.
        DiskSpace::CapacityProbe availableCapacity = {};
    };

    static constexpr int maxConcurrentDownloads = 8;

    explicit HubDownloader(const std::filesystem::path& downloadBase);
    HubDownloader(const std::filesystem::path& downloadBase, Options options);

    const std::filesystem::path& legacyModelsDirectory() const { return legacyModelsDirectory_; }
    const std::filesystem::path& cacheDirectory() const { return cacheDirectory_; }

    // Whether an intact copy of the model is on this machine (no network request): `download`
    // then needs to fetch nothing for it, or at most what a newer revision changed.
    bool hasLocalCopy(const std::string& id) const;

    std::filesystem::path download(const std::string& id, const std::optional<std::string>& revision,
                                   const std::vector<std::string>& patterns, bool useLatest,
                                   const Progress& progress) const override;

private:
    std::filesystem::path fetch(const RepositoryID& repository, const std::string& id,
                                const std::optional<std::string>& revision, const std::vector<std::string>& patterns,
                                const Progress& progress) const;

    std::filesystem::path cacheDirectory_;
    HubClient client_;
    std::filesystem::path legacyModelsDirectory_;
    Options options_;
};

}  // namespace murvel

#pragma once

#include "ModelRuntime/HubError.hpp"
#include "ModelRuntime/RepositoryID.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel {

// One file of a repository at a commit, as the hub lists it.
struct HubFile {
    std::string path;                   // relative to the repository root
    std::optional<std::uint64_t> size;  // bytes, when the hub says
    std::optional<std::string> sha256;  // lowercase hex, for large (LFS) files
    std::string blobName;               // the file's name under blobs/
};

struct HubListing {
    std::string commit;
    std::vector<HubFile> files;
};

// Bytes of one snapshot fetch: what is already in the cache counts as completed.
struct HubProgress {
    std::uint64_t completedBytes = 0;
    std::uint64_t totalBytes = 0;
    // Completed share, 1 when nothing needs fetching.
    double fraction() const;
};

// What a snapshot fetch will do, worked out before any file is transferred.
struct HubSnapshotPlan {
    RepositoryID repository;
    std::string revision;
    std::string commit;
    std::vector<HubFile> files;      // the files matching the patterns
    std::uint64_t totalBytes = 0;    // of their blobs with a known size, each blob once
    std::uint64_t missingBytes = 0;  // of those, not yet in the cache
    // The hub could not be reached and a cached snapshot of the revision stands in; nothing
    // will be fetched.
    bool offline = false;
    std::filesystem::path folder;  // snapshots/<commit>
};

// A client of a model hub that speaks the public hub's HTTP interface and keeps its files in the
// public hub cache layout: <cache>/models--<ns>--<name>/{blobs,refs,snapshots}.
class HubClient {
public:
    static constexpr std::string_view publicEndpoint = "https://huggingface.co";

    struct Options {
        std::filesystem::path cacheDirectory;
        std::string endpoint = std::string(publicEndpoint);
        long connectTimeoutSeconds = 10;
        // A transfer slower than one byte per second for this long is abandoned.
        long stallTimeoutSeconds = 30;
        int retries = 3;
    };

    using ProgressHandler = std::function<void(const HubProgress&)>;

    explicit HubClient(Options options);

    const Options& options() const { return options_; }
    std::filesystem::path repositoryFolder(const RepositoryID& repository) const;

    // The files of a repository at a revision (a branch, tag or commit).
    HubListing listFiles(const RepositoryID& repository, std::string_view revision) const;

    // Lists the revision and measures what the cache lacks. When the hub cannot be reached and
    // the cache holds a snapshot of that revision, the plan is offline and points at it; when
    // it holds none the network error is thrown.
    HubSnapshotPlan plan(const RepositoryID& repository, std::string_view revision,
                         const std::vector<std::string>& patterns) const;
    // The plan of a listing already read. Files that name one blob share its size and its one
    // transfer; a listing whose sizes disagree for one blob or add up beyond 64 bits is a
    // HubError (badResponse).
    HubSnapshotPlan planListing(const RepositoryID& repository, std::string_view revision, HubListing listing,
                                const std::vector<std::string>& patterns) const;

    // Fetches every missing file of the plan, up to `maxConcurrent` at a time, resuming partial
    // files, and links them into the snapshot folder, which it returns. Progress fractions never
    // go backwards; the last report is 1.
    std::filesystem::path fetch(const HubSnapshotPlan& plan, int maxConcurrent, const ProgressHandler& progress) const;

    // `plan` followed by `fetch`.
    std::filesystem::path snapshot(const RepositoryID& repository, std::string_view revision,
                                   const std::vector<std::string>& patterns, int maxConcurrent,
                                   const ProgressHandler& progress) const;

    // The cached snapshot folder of a revision, without any network request.
    std::optional<std::filesystem::path> cachedSnapshot(const RepositoryID& repository,
                                                        std::string_view revision) const;

private:
    Options options_;
};

// The hub's answer to a revision listing. Errors are HubError (badResponse) naming the field and
// its place, never quoting the answer; `what` names the repository and revision for them.
HubListing readHubListing(std::string_view body, const std::string& what);

// Whether a file path matches a shell pattern such as "*.safetensors" ('*' also crosses '/').
bool matchesHubPattern(std::string_view path, std::string_view pattern);

}  // namespace murvel

// The model hub's answer to a revision listing, read and planned against an
// empty cache: sizes, checksums, blob ids and paths of any value.

#include "Fuzz/FuzzSupport.hpp"
#include "ModelRuntime/HubClient.hpp"

#include <set>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murvel;
    static const HubClient client({.cacheDirectory = fuzz::scratchFolder() / "hub", .endpoint = "http://127.0.0.1:9"});
    static const RepositoryID repository = *RepositoryID::parse("test-org/model");
    try {
        HubListing listing = readHubListing(fuzz::bytesOf(data, size), "'test-org/model' at 'main'");
        for (const HubFile& file : listing.files) {
            // Every name lands inside the cache.
            if (!isSafeRelativePath(file.path) || file.blobName.find('/') != std::string::npos ||
                file.blobName.empty()) {
                __builtin_trap();
            }
        }
        const HubSnapshotPlan plan = client.planListing(repository, "main", std::move(listing), {"*.json", "*.safetensors"});
        // Each blob's bytes are counted once, and no more than the listing holds.
        std::set<std::string> blobs;
        std::uint64_t total = 0;
        for (const HubFile& file : plan.files) {
            if (file.size && blobs.insert(file.blobName).second) total += *file.size;
        }
        if (total != plan.totalBytes || plan.missingBytes > plan.totalBytes) __builtin_trap();
    } catch (const HubError&) {
    }
    return 0;
}

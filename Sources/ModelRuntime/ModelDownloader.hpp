#pragma once

#include "ModelRuntime/HubClient.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murvel {

// Fetches a model snapshot (or finds one on disk) and answers its local folder.
class ModelDownloader {
public:
    using Progress = std::function<void(const HubProgress&)>;
    virtual ~ModelDownloader() = default;
    // Throws an error whose message is a complete sentence for the user.
    virtual std::filesystem::path download(const std::string& id, const std::optional<std::string>& revision,
                                           const std::vector<std::string>& patterns, bool useLatest,
                                           const Progress& progress) const = 0;
};

}  // namespace murvel

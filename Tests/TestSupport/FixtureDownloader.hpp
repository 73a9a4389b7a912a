#pragma once

// A model downloader whose one answer is the tiny test model already on disk, so that a
// runtime asks for its model as it would for a download. Needs MURVEL_FIXTURES_DIR.

#include "ModelRuntime/ModelDownloader.hpp"

#include <filesystem>

namespace murvel::testing {

class FixtureDownloader final : public ModelDownloader {
public:
    std::filesystem::path download(const std::string&, const std::optional<std::string>&,
                                   const std::vector<std::string>&, bool, const Progress& progress) const override {
        if (progress) progress(HubProgress{1, 1});
        return std::filesystem::path(MURVEL_FIXTURES_DIR) / "models" / "tiny-qwen2-4bit";
    }
};

}  // namespace murvel::testing

#pragma once

// One runnable model and everything the system needs to know about it
// without loading it.

#include "MurvelCore/ModelFamily.hpp"
#include "MurvelCore/PromptTemplate.hpp"
#include "MurvelCore/StopMarkers.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace murvel {

struct ModelChoice {
    std::string id;  // hub repository id "namespace/name"; also the saved identity
    std::string displayName;
    std::int64_t approxDownloadMB = 0;  // MiB; 0 when unknown
    bool isBaseModel = false;
    ModelFamily family = ModelFamily::other;
    bool addsBOS = false;
    PromptTemplate promptTemplate;
    StopMarkers stopMarkers;

    // What is not given is derived: the family from the id, then the rest from
    // the family (a given family drives the other derivations too).
    ModelChoice(std::string id, std::string displayName, std::int64_t approxDownloadMB, bool isBaseModel,
                std::optional<ModelFamily> family = std::nullopt, std::optional<bool> addsBOS = std::nullopt,
                std::optional<PromptTemplate> promptTemplate = std::nullopt,
                std::optional<StopMarkers> stopMarkers = std::nullopt);

    // A model the catalogue does not list, pinned by its id alone.
    static ModelChoice uncatalogued(const std::string& id);

    friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

}  // namespace murvel

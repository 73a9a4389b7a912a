/*
 * Builds a model description, filling in each detail the caller leaves out.
 */
#include "MurvelCore/ModelChoice.hpp"

namespace murvel {

// The initialisers rely on the member order: family reads the stored id, since id_ has been moved
// from, and the later members read family.
ModelChoice::ModelChoice(std::string id_, std::string displayName_, std::int64_t approxDownloadMB_, bool isBaseModel_,
                         std::optional<ModelFamily> family_, std::optional<bool> addsBOS_,
                         std::optional<PromptTemplate> promptTemplate_, std::optional<StopMarkers> stopMarkers_)
    : id(std::move(id_)),
      displayName(std::move(displayName_)),
      approxDownloadMB(approxDownloadMB_),
      isBaseModel(isBaseModel_),
      family(family_ ? *family_ : inferredModelFamily(id)),
      addsBOS(addsBOS_ ? *addsBOS_ : murvel::addsBOS(family)),
      promptTemplate(promptTemplate_ ? std::move(*promptTemplate_) : PromptTemplate::defaultFor(family, isBaseModel)),
      stopMarkers(stopMarkers_ ? std::move(*stopMarkers_) : StopMarkers::defaultFor(family)) {}

// The id doubles as the display name, and 0 marks the size as unknown.
ModelChoice ModelChoice::uncatalogued(const std::string& id) {
    return ModelChoice(id, id, 0, false);
}

}  // namespace murvel

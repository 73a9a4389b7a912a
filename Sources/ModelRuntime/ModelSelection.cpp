#include "ModelRuntime/ModelSelection.hpp"

#include "MurvelBase/Switches.hpp"
#include "MurvelCore/ModelCatalog.hpp"

namespace murvel::ModelSelection {

std::optional<RepositoryID> pinnedModel(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    return RepositoryID::parse(*text);
}

std::optional<RepositoryID> pinnedModel() {
    return pinnedModel(Switches::text(Switches::Switch::modelID));
}

ModelChoice chosenModel(const std::optional<RepositoryID>& pinned, const std::optional<std::string>& savedID,
                        std::uint64_t physicalMemoryBytes) {
    if (pinned) {
        const std::string id = pinned->text();
        if (auto known = ModelCatalog::choice(id)) return *known;
        return ModelChoice::uncatalogued(id);
    }
    // Only catalogued ids are chosen from the settings, and every one of them
    // is a repository id: a hand-edited one that is not falls through here.
    if (savedID) {
        if (auto known = ModelCatalog::choice(*savedID)) return *known;
    }
    return ModelCatalog::defaultChoice(physicalMemoryBytes);
}

}  // namespace murvel::ModelSelection

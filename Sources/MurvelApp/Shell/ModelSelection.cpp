/*
 * Picks the model from the environment, the saved setting or the machine's memory; both functions
 * apply the same parse test, so a malformed environment id counts as unset in each.
 */
#include "MurvelApp/Shell/ModelSelection.hpp"

#include "ModelRuntime/RepositoryID.hpp"
#include "MurvelBase/Switches.hpp"
#include "MurvelCore/ModelCatalog.hpp"

namespace murvel::ModelSelection {

ModelChoice chosenModel(const char* environmentID, const std::optional<std::string>& savedID,
                        std::uint64_t physicalMemoryBytes) {
    if (environmentID && *environmentID && RepositoryID::parse(environmentID)) {
        if (auto known = ModelCatalog::choice(environmentID)) return *known;
        return ModelChoice::uncatalogued(environmentID);
    }
    if (savedID && RepositoryID::parse(*savedID)) {
        // A well-formed saved id the catalogue does not know falls to the default, while the same
        // id from the environment would be accepted.
        if (auto known = ModelCatalog::choice(*savedID)) return *known;
    }
    return ModelCatalog::defaultChoice(physicalMemoryBytes);
}

std::optional<std::string> pinnedModelID() {
    auto id = Switches::text(Switches::Switch::modelID);
    if (id && !RepositoryID::parse(*id)) id.reset();
    return id;
}

}  // namespace murvel::ModelSelection

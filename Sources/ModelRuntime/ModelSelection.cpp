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

std::optional<std::string> pinRefusal(const std::optional<std::string>& text) {
    if (!text || text->empty() || pinnedModel(text)) return std::nullopt;
    // Shown as given, but on one line and of a readable length.
    std::string shown;
    for (const char c : text->substr(0, 80)) shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    if (text->size() > 80) shown += "...";
    return std::string(Switches::name(Switches::Switch::modelID)) + " '" + shown +
           "' is not a model id: it takes <namespace>/<name> of letters, digits, '-', '_' and '.', as "
           "local/tiny-qwen2-4bit; unset it for the default model";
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

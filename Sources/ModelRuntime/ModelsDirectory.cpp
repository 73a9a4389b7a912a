#include "ModelRuntime/ModelsDirectory.hpp"

#include "MurvelCore/BaseDirectories.hpp"

namespace murvel::ModelsDirectory {

std::filesystem::path defaultLocation() {
    return BaseDirectories::murvelData();
}

std::filesystem::path hubCache(const std::filesystem::path& base) {
    return base / "hub";
}
std::filesystem::path legacyModels(const std::filesystem::path& base) {
    return base / "models";
}

}  // namespace murvel::ModelsDirectory

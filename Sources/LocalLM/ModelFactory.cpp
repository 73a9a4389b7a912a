/*
 * Turns a model folder into a LanguageModel: the config names the type, the registry finds the
 * maker for that type, and the maker receives the opened weights. The registry is a list of type
 * and maker pairs, filled on first use. loadModel depends on its order of steps: the repack cache
 * is attached before the maker runs, page releases are held while it runs, and the cache is told
 * about the end of the load last.
 */
#include "LocalLM/ModelFactory.hpp"

#include "LocalLM/Error.hpp"
#include "LocalLM/Kernels/QuantizedKernels.hpp"

#include <algorithm>

namespace murvel {

void registerBuiltInArchitectures(ArchitectureRegistry& registry);

// The initialiser of a function-local static runs once, even when threads race for it. The
// registry is never deleted, so it stays usable while other statics are destroyed at exit.
ArchitectureRegistry& ArchitectureRegistry::shared() {
    static ArchitectureRegistry* registry = [] {
        auto* r = new ArchitectureRegistry();
        registerBuiltInArchitectures(*r);
        return r;
    }();
    return *registry;
}

// A type that is already present keeps its place and gets the new maker, so types stay unique and
// the last registration wins.
void ArchitectureRegistry::add(const std::string& modelType, ArchitectureMaker maker) {
    auto found = std::find_if(makers_.begin(), makers_.end(), [&](const auto& m) { return m.first == modelType; });
    if (found != makers_.end())
        found->second = std::move(maker);
    else
        makers_.emplace_back(modelType, std::move(maker));
}

bool ArchitectureRegistry::contains(const std::string& modelType) const {
    return std::any_of(makers_.begin(), makers_.end(), [&](const auto& m) { return m.first == modelType; });
}

std::vector<std::string> ArchitectureRegistry::modelTypes() const {
    std::vector<std::string> types;
    for (const auto& m : makers_) types.push_back(m.first);
    return types;
}

std::shared_ptr<LanguageModel> ArchitectureRegistry::make(const ModelConfig& config, WeightStore weights,
                                                          const LoadOptions& options) const {
    for (const auto& m : makers_)
        if (m.first == config.modelType) return m.second(config, std::move(weights), options);
    throw UnsupportedArchitectureError(config.modelType);
}

std::shared_ptr<LanguageModel> loadModel(const std::filesystem::path& folder, const LoadOptions& options) {
    ModelConfig config = ModelConfig::load(folder);
    auto& registry = ArchitectureRegistry::shared();
    // Check the type before mapping gigabytes of weights.
    if (!registry.contains(config.modelType)) throw UnsupportedArchitectureError(config.modelType);
    // With a cache file the weight files' matrices are never read: their pages are not mapped up front.
    // Kernels without a blocked form repack nothing: a file would only be checked for nothing.
    const bool repacks = options.repackCache && kernels::bestKernels().dotBlocked;
    WeightStore weights = WeightStore::openFolder(folder, !repacks);
    // Fetched before weights moves into the maker, because the loops after that still need the
    // files.
    std::vector<std::shared_ptr<SafetensorsFile>> files = weights.files();
    // Without a mapped cache file the matrices are read from the weight files after all, so the
    // populating skipped at opening happens here.
    if (repacks) {
        weights.setRepackCache(RepackCache::open(*options.repackCache, files, weights.arena()));
        if (!weights.repackCache() || !weights.repackCache()->mapped())
            for (const auto& file : files) file->populate();
    }
    std::shared_ptr<RepackCache> repackCache = weights.repackCache();
    for (const auto& file : files) file->pages().holdReleases();
    auto model = registry.make(config, std::move(weights), options);
    for (const auto& file : files) file->pages().releaseHeld();
    if (repackCache) repackCache->finishLoad();
    return model;
}

}  // namespace murvel

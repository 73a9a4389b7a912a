#include "MurvelApp/Bench/BenchRuntime.hpp"

#include "MurvelApp/Bench/EngineBenchModel.hpp"

namespace murvel::Bench {

std::unique_ptr<BenchModel> makeRuntimeBenchModel(const ModelChoice& choice,
                                                  const std::filesystem::path& downloadBase,
                                                  DownloadObserver observer) {
  return makeEngineBenchModel(choice, downloadBase, std::move(observer));
}

}  // namespace murvel::Bench

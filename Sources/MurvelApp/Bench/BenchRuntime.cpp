#include "MurvelApp/Bench/BenchRuntime.hpp"

#include <stdexcept>

namespace murvel::Bench {

std::unique_ptr<BenchModel> makeRuntimeBenchModel(const ModelChoice&, const std::filesystem::path&,
                                                  DownloadObserver) {
  throw std::runtime_error("this build has no model runtime yet");
}

}  // namespace murvel::Bench

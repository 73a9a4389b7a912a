#pragma once

#include "MurvelApp/Bench/BenchModel.hpp"

namespace murvel::Bench {

// The benchmark's view of the real model runtime for one model.
std::unique_ptr<BenchModel> makeRuntimeBenchModel(const ModelChoice& choice, const std::filesystem::path& downloadBase,
                                                  DownloadObserver observer);

}  // namespace murvel::Bench

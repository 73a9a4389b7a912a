#pragma once

#include "MurvelApp/Bench/BenchModel.hpp"

namespace murvel::Bench {

// The benchmark straight on the local engine and tokenizer, for a model that
// is already on disk (the older snapshot location or the hub cache). It loads
// on the first generation and prefills every prompt from scratch.
std::unique_ptr<BenchModel> makeEngineBenchModel(const ModelChoice& choice,
                                                 const std::filesystem::path& downloadBase,
                                                 DownloadObserver observer);

// The folder holding the model's snapshot below the models directory, or
// nothing when neither location has one.
std::optional<std::filesystem::path> localSnapshot(const std::string& modelID,
                                                   const std::filesystem::path& modelsDirectory);

}  // namespace murvel::Bench

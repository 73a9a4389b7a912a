/*
 * Runs benchmark generations directly on the LocalLM engine, using a model already on disk. The
 * first generate finds the snapshot folder through localSnapshot, then loads tokenizer and
 * weights; unloadNow drops both, and the next generate loads them again. Each generation builds
 * its own cache, sampler and iterator, so what carries over between calls is the loaded model, its
 * tokenizer and the end-of-sequence ids.
 */
#include "MurvelApp/Bench/EngineBenchModel.hpp"

#include <chrono>
#include <set>
#include <stdexcept>

#include "LocalLM/Generation.hpp"
#include "LocalLM/Memory.hpp"
#include "LocalLM/ModelFactory.hpp"
#include "MurvelCore/GenerationContract.hpp"
#include "MurvelCore/GenerationStop.hpp"
#include "Tokenizers/Tokenizer.hpp"

namespace murvel::Bench {

namespace {

namespace fs = std::filesystem;

// A folder counts as a snapshot once it holds config.json. A file system error reads as "no", so
// the search goes on to the next candidate.
bool isSnapshot(const fs::path& folder) {
  std::error_code ignored;
  return fs::is_regular_file(folder / "config.json", ignored);
}

SamplingParameters samplingFor(const GenerationConfig& config) {
  SamplingParameters sampling;
  sampling.temperature = config.temperature;
  sampling.topP = config.topP;
  sampling.repetitionPenalty = config.repetitionPenalty;
  sampling.seed = config.seed;
  return sampling;
}

class EngineBenchModel final : public BenchModel {
 public:
  EngineBenchModel(ModelChoice choice, fs::path downloadBase)
      : choice_(std::move(choice)), downloadBase_(std::move(downloadBase)) {}

  BenchGeneration generate(const std::string& prompt, BenchConfiguration configuration) override {
    ensureLoaded();
    const GenerationConfig config = Bench::generationConfig(configuration);
    const auto input = tokenizer_->encode(prompt, choice_.addsBOS);
    GenerateParameters parameters;
    parameters.maxTokens = static_cast<int>(config.maxTokens);
    parameters.sampling = samplingFor(config);
    // The iterator takes the processor as a raw pointer and also refers to the model, so both have
    // to stay alive until generation ends.
    auto processor = makeLogitProcessor(parameters.sampling);
    KVCacheList cache = model_->newCache();
    TokenIterator iterator(input, *model_, cache, parameters, processor.get(), Sampler(parameters.sampling));

    auto onToken = [&](const std::vector<std::int32_t>& tokens) {
      // Decodes the token list rather than the newest token, because a stop string can be spread
      // over several tokens.
      const bool stop = GenerationStop::shouldStop(tokenizer_->decode(tokens, true), config.stopStrings, false);
      return stop ? GenerateDisposition::stop : GenerateDisposition::more;
    };
    const auto result = murvel::generate(iterator, endOfSequence_, onToken);
    const std::string text = GenerationStop::trim(tokenizer_->decode(result.tokens, true), config.stopStrings, false);
    // The count comes from the generated tokens, not the trimmed text, so tokens spent on a stop
    // string are included and match the measured time.
    return {text, static_cast<int>(result.tokens.size()), result.promptTime, result.generateTime};
  }

  BenchGpuMemory gpuMemorySnapshot() override {
    const auto snapshot = memorySnapshot();
    return {snapshot.activeBytes, snapshot.cacheBytes, snapshot.peakBytes};
  }

  void resetPromptCache() override {}  // every generation prefills from scratch here

  // A null model_ is what makes ensureLoaded load again. clearCache runs after both resets, when
  // this object no longer holds the model.
  void unloadNow() override {
    model_.reset();
    tokenizer_.reset();
    clearCache();
  }

 private:
  void ensureLoaded() {
    // model_ doubles as the loaded flag. It is assigned after the tokenizer, so if either load
    // throws it stays null and the next call tries again.
    if (model_) return;
    const auto folder = localSnapshot(choice_.id, downloadBase_);
    if (!folder) {
      throw std::runtime_error("Model " + choice_.id + " is not on this machine (looked in " +
                               (downloadBase_ / "models").string() + " and " +
                               (downloadBase_ / "hub").string() + ").");
    }
    tokenizer_ = std::make_unique<Tokenizer>(Tokenizer::load(*folder));
    model_ = loadModel(*folder);
    // Emptied first because a reload after unloadNow would otherwise add to the earlier set. The
    // ids are the union of the model configuration's and the tokenizer's.
    endOfSequence_.clear();
    for (int id : model_->config().eosTokenIds) endOfSequence_.insert(id);
    if (auto eos = tokenizer_->eosTokenId()) endOfSequence_.insert(*eos);
  }

  ModelChoice choice_;
  fs::path downloadBase_;
  std::shared_ptr<LanguageModel> model_;
  std::unique_ptr<Tokenizer> tokenizer_;
  std::set<std::int32_t> endOfSequence_;
};

}  // namespace

std::optional<fs::path> localSnapshot(const std::string& modelID, const fs::path& modelsDirectory) {
  // "org/name" is accepted; "name", "a/b/c" and "../name" are refused, which keeps the result
  // below the models directory.
  const auto slash = modelID.find('/');
  // Only "namespace/name" of plain segments may become a path.
  if (slash == std::string::npos || modelID.find('/', slash + 1) != std::string::npos) return std::nullopt;
  const std::string ns = modelID.substr(0, slash), name = modelID.substr(slash + 1);
  for (const auto& segment : {ns, name}) {
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    for (char c : segment) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_' || c == '.';
      if (!plain) return std::nullopt;
    }
  }
  // For "org/name" this is models/org/name. It is tried first, so it wins when the hub cache has a
  // copy too.
  const fs::path legacy = modelsDirectory / "models" / ns / name;
  if (isSnapshot(legacy)) return legacy;
  const fs::path snapshots = modelsDirectory / "hub" / ("models--" + ns + "--" + name) / "snapshots";
  std::error_code error;
  // With the error code, a missing snapshots folder yields an empty loop instead of an exception.
  // Directory order is unspecified, so with several snapshots any of them may be returned.
  for (const auto& entry : fs::directory_iterator(snapshots, error)) {
    if (isSnapshot(entry.path())) return entry.path();
  }
  return std::nullopt;
}

// The observer is left unnamed and unused, since this model reads local files and downloads
// nothing.
std::unique_ptr<BenchModel> makeEngineBenchModel(const ModelChoice& choice, const fs::path& downloadBase,
                                                 DownloadObserver) {
  return std::make_unique<EngineBenchModel>(choice, downloadBase);
}

}  // namespace murvel::Bench

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "MurvelApp/Bench/BenchModel.hpp"
#include "MurvelCore/ModelChoice.hpp"
#include "MurvelCore/ResourceSample.hpp"

// The --bench mode: one model end to end against its resource budget.
namespace murvel::Bench {

extern const std::vector<std::string> prompts;
extern const std::string warmUpPrompt;

// Everything a run touches, so that a run can be driven by doubles.
struct Environment {
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    bool json = false;
    ModelChoice choice = ModelChoice::uncatalogued("");
    std::optional<uint64_t> physicalMemoryBytes;  // absent when unknown
    std::filesystem::path modelsDirectory;
    std::function<std::optional<double>()> cpuPercent;
    std::function<std::optional<uint64_t>()> footprintBytes;
    std::function<void(std::chrono::milliseconds)> sleep;
    BenchModelFactory makeModel;
    // Whether the model is on this machine; a model that is not is announced before it is fetched.
    std::function<bool(const ModelChoice&)> hasLocalCopy;
};

// What the run says before it fetches a model that is not on this machine; empty when it is, or
// when it is a local model (never downloaded).
std::string downloadNotice(const ModelChoice& choice, bool hasLocalCopy);

// The whole run; returns the exit code: 0 within budget, 1 on a breach or error.
int execute(const Environment& environment);

// The model to measure: MURVEL_MODEL_ID by the application's rule
// (ModelSelection::chosenModel; an id the catalogue does not know is measured
// as given, size 0), else the default for the installed memory.
ModelChoice chooseModel(const std::optional<std::string>& modelIDVariable, uint64_t physicalMemoryBytes);

// $XDG_DATA_HOME/Murvel, else ~/.local/share/Murvel; created when missing,
// a failure to create it is left to the runtime to report.
std::filesystem::path modelsDirectory();

// The process's real run: reads the arguments ("--json") and the environment,
// measures this process and the model runtime.
int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace murvel::Bench

// murvel-record-run MODEL_BASE [--eval arguments…]
// Runs `murvel --eval` with the model pinned to the test model found at
// MODEL_BASE/models/local/<name> (MURVEL_RECORD_MODEL, default tiny-qwen2-4bit).
// The catalogue refuses such a model on the command line because it has no
// published size; a recording for the offline examples needs it anyway.

#include "ModelRuntime/ModelRuntime.hpp"
#include "MurvelApp/Eval/Eval.hpp"
#include "MurvelBase/Switches.hpp"

#include <cstdlib>
#include <iostream>

namespace {

class RuntimeModel final : public murvel::Eval::LiveModel {
public:
    RuntimeModel(const murvel::ModelChoice& choice, const std::filesystem::path& base) : runtime_(choice, base, 120) {}
    murvel::TextGenerator& generator() override { return runtime_; }
    void observeDownloads(std::function<void(double)>) override {}

private:
    murvel::ModelRuntime runtime_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: murvel-record-run MODEL_BASE [--eval arguments…]\n";
        return 2;
    }
    const std::filesystem::path base = argv[1];
    const auto name = murvel::Switches::text(murvel::Switches::Switch::recordModel);
    const auto choice = murvel::ModelChoice::uncatalogued("local/" + name.value_or("tiny-qwen2-4bit"));
    std::vector<std::string> arguments{"murvel", "--eval"};
    for (int i = 2; i < argc; ++i) arguments.emplace_back(argv[i]);
    auto environment = murvel::Eval::Environment::system(std::cout, std::cerr);
    environment.pinnedModel = choice;
    environment.makeModel = [base](const murvel::ModelChoice& chosen, const std::filesystem::path&) {
        return std::unique_ptr<murvel::Eval::LiveModel>(new RuntimeModel(chosen, base));
    };
    return murvel::Eval::run(arguments, environment);
}

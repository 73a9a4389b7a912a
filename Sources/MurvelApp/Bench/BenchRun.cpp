/*
 * Turns the command line, the switches and the machine's state into an Environment and hands it to
 * execute, whose result becomes the exit status. A refused model pin ends the run before any of
 * that is built. Probe readings, sleeping and model creation go in as callables, so execute
 * reaches the system through the Environment it is given.
 */
#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "MurvelApp/Bench/Bench.hpp"
#include "MurvelApp/Bench/BenchReport.hpp"
#include "MurvelApp/Bench/BenchRuntime.hpp"
#include "MurvelApp/ResourceProbe.hpp"
#include "ModelRuntime/ModelSelection.hpp"
#include "ModelRuntime/HubDownloader.hpp"
#include "MurvelBase/BaseDirectories.hpp"
#include "MurvelBase/Switches.hpp"
#include "MurvelCore/ModelCatalog.hpp"

namespace murvel::Bench {

ModelChoice chooseModel(const std::optional<std::string>& modelIDVariable, uint64_t physicalMemoryBytes) {
    return ModelSelection::chosenModel(ModelSelection::pinnedModel(modelIDVariable), std::nullopt, physicalMemoryBytes);
}

std::filesystem::path modelsDirectory() {
    auto directory = BaseDirectories::murvelData();
    // A failed creation is swallowed and the path returned all the same, so a caller can't take
    // the directory's existence for granted.
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    return directory;
}

int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    const bool json = std::find(arguments.begin(), arguments.end(), "--json") != arguments.end();
    const uint64_t physical = ProcessInfo::physicalMemoryBytes();
    ResourceProbe probe;

    // Must come before chooseModel, which reads the same switch. With --json the refusal goes to
    // out as an object, otherwise to err as text.
    if (const auto refusal = ModelSelection::pinRefusal(Switches::text(Switches::Switch::modelID))) {
        if (json) {
            out << BenchReport::errorJSON(*refusal) << '\n';
        } else {
            err << "murvel: " << *refusal << '\n';
        }
        out.flush();
        err.flush();
        return 1;
    }

    Environment env;
    env.out = &out;
    env.err = &err;
    env.json = json;
    env.choice = chooseModel(Switches::text(Switches::Switch::modelID), physical);
    // Zero means the size could not be read, so the field is left untouched rather than set to 0.
    if (physical > 0) env.physicalMemoryBytes = physical;
    // Both readers borrow the local probe, so env must not outlive this call.
    env.cpuPercent = [&probe] { return probe.cpuPercentReading(); };
    env.footprintBytes = [&probe] { return probe.footprintReading(); };
    env.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    env.modelsDirectory = modelsDirectory();
    env.makeModel = makeRuntimeBenchModel;
    // Copies the directory assigned above, so it has to stay below that assignment.
    env.hasLocalCopy = [directory = env.modelsDirectory](const ModelChoice& choice) {
        return HubDownloader(directory).hasLocalCopy(choice.id);
    };
    return execute(env);
}

}  // namespace murvel::Bench

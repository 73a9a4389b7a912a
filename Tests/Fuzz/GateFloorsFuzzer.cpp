// A floors file of the release gate, decoded and held against an empty run.

#include "EvalKit/Reports/GateFloors.hpp"
#include "EvalKit/RunArtifact.hpp"
#include "Fuzz/FuzzSupport.hpp"
#include "MurvelBase/Error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murvel;
    try {
        const GateFloors floors = GateFloors::decode(fuzz::bytesOf(data, size), "floors file");
        RunArtifact run;
        StrategyResult strategy;
        strategy.name = floors.strategy;
        run.strategies.push_back(strategy);
        run.run.corpus.sha256 = floors.corpusSha256;
        (void)floors.evaluate(run);
    } catch (const Error&) {
    }
    return 0;
}

// A run file as the gate reads its baseline: decoded, its length-scaled
// columns recomputed, then gated against itself and rendered.

#include "EvalKit/EvalRunner.hpp"
#include "EvalKit/Reports/GateEvaluator.hpp"
#include "EvalKit/Reports/ReportRenderer.hpp"
#include "EvalKit/RunArtifact.hpp"
#include "Fuzz/FuzzSupport.hpp"
#include "MurvelBase/Error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murvel;
    RunArtifact artifact;
    try {
        artifact = RunArtifact::decode(fuzz::bytesOf(data, size), "run file");
    } catch (const Error&) {
        return 0;
    }
    artifact.recomputeLengthScaledColumns();
    // Few resamples: the statistics are not under test, their inputs are.
    const EvalRunner::Options options{true, true, 20, 42};
    (void)GateEvaluator::evaluate(artifact, artifact, std::nullopt, std::nullopt, options).render();
    (void)ReportRenderer::scoreboard(artifact, {});
    (void)artifact.encoded();
    return 0;
}

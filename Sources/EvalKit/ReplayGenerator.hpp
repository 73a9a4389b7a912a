#pragma once

#include "EvalKit/RunArtifact.hpp"
#include "MurvelBase/Error.hpp"
#include "MurvelCore/GenerationContract.hpp"

#include <map>
#include <string_view>
#include <optional>
#include <string>

namespace murvel {

// Answers each request with the output an earlier run recorded for the same
// request fingerprint, so a recording can be run again through the current
// prompt builders, gates, cleaning and scoring. A request whose prompt changed
// since the recording is reported, never answered with something else.
class ReplayGenerator : public TextGenerator {
public:
    class ReplayError : public Error {
    public:
        enum class Kind { promptNotRecorded, strategyNotRecorded, corpusMismatch, splitMismatch };

        static ReplayError promptNotRecorded(const std::string& hash, const std::string& preview);
        static ReplayError strategyNotRecorded(const std::string& name);
        static ReplayError corpusMismatch(const std::string& recorded, const std::string& corpus);
        static ReplayError splitMismatch(const std::string& recorded, const std::string& requested);

        Kind kind() const { return kind_; }
        // Whether a recorded case's error is a request the recording did not hold.
        static bool isPromptNotRecorded(std::string_view message);

    private:
        ReplayError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
        Kind kind_;
    };

    // Throws ReplayError when the recording is of another corpus or split, or
    // lacks the named strategy. Only strategies that ran the generator
    // themselves contribute outputs.
    ReplayGenerator(const RunArtifact& artifact, const std::string& corpusSha256, const std::string& split,
                    const std::optional<std::string>& strategy);

    const std::map<std::string, RecordedCase>& outputs() const { return outputs_; }

protected:
    GenerationOutput generateOutput(const GenerationRequest& request, const GenerationConfig& config,
                                    const CancellationToken& cancellation) override;
    std::optional<GenerationOutput> generateOutputIfReady(const GenerationRequest& request,
                                                          const GenerationConfig& config,
                                                          const CancellationToken& cancellation) override;
    void resetRetainedCache() noexcept override {}

private:
    std::map<std::string, RecordedCase> outputs_;
};

}  // namespace murvel

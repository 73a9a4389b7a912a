#pragma once

#include "MurvelCore/GenerationContract.hpp"

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace murvel {

// A text generator that answers from a script, for driving the runner without
// a model. It keeps the requests it was given and counts prompt-cache resets;
// it can be made not ready or made to fail every call. Share it by reference.
class ScriptedGenerator : public TextGenerator {
public:
    struct Answer {
        std::string text;
        std::vector<float> logprobs;
        std::vector<float> margins;
    };
    using Respond = std::function<std::optional<Answer>(const GenerationRequest&, int callIndex)>;
    using Outputs = std::vector<std::pair<std::string, std::vector<float>>>;
    struct Always {
        std::string text;
        std::vector<float> logprobs;
        std::vector<float> margins;
    };

    // Call i answers texts[i], then empty texts.
    ScriptedGenerator(std::vector<std::string> texts, bool ready, std::exception_ptr failure);
    // Call i answers outputs[i] with its log-probabilities, then empty texts.
    ScriptedGenerator(Outputs outputs, bool ready, std::exception_ptr failure);
    ScriptedGenerator(Always always, bool ready);
    ScriptedGenerator(bool ready, std::exception_ptr failure, Respond respond);

    bool isReady() const { return ready_; }
    std::vector<GenerationRequest> requests() const;
    int resetCount() const;

protected:
    GenerationOutput generateOutput(const GenerationRequest& request, const GenerationConfig& config,
                                    const CancellationToken& cancellation) override;
    std::optional<GenerationOutput> generateOutputIfReady(const GenerationRequest& request,
                                                          const GenerationConfig& config,
                                                          const CancellationToken& cancellation) override;
    void resetRetainedCache() noexcept override;

private:
    mutable std::mutex lock_;
    std::vector<GenerationRequest> requests_;
    int callCount_ = 0;
    int resetCount_ = 0;
    Respond respond_;
    bool ready_;
    std::exception_ptr failure_;
};

}  // namespace murvel

#pragma once

#include <functional>
#include <optional>

#include "MurvelApp/Shell/LivePipeline.hpp"
#include "MurvelAppCore/Coordinator.hpp"

namespace murvel {

struct PipelineAdapters {
    CoordinatorAdapters coordinator;
    // The accessibility tree's thread the adapters use; the pipeline stops it
    // first when it stops. Null: none.
    std::shared_ptr<InputMethod::AccessibilityRunner> accessibility;
    // The input-method daemon's connection record; unset: never lost.
    std::function<InputMethod::ConnectionRecord()> inputMethodConnection;
};

// Makes the desktop's adapters for one pipeline (the input-method engine as
// key and focus source, ghost and inserter, the field reader, the main loop);
// nothing when they cannot be made now.
using DesktopAdaptersFactory = std::function<std::optional<PipelineAdapters>()>;

// Pipelines that are a Coordinator over the desktop's adapters.
PipelineFactory coordinatorPipelineFactory(DesktopAdaptersFactory makeAdapters);

// Secure Input on Linux: the focused field is a password or PIN field, named
// by its application.
SecureInputState secureInputState(FieldReader& reader);

}  // namespace murvel

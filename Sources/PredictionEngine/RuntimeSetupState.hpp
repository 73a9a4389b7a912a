#pragma once

#include "ModelRuntime/ModelRuntime.hpp"
#include "PredictionEngine/ModelSetupState.hpp"

namespace murvel {

// The first-run window's state for a runtime state: idle reads as preparing, the rest as
// themselves; `testModel` when the runtime runs the shipped test model.
inline ModelSetupState setupState(const ModelRuntime::State& state, bool testModel = false) {
    switch (state.kind()) {
        case ModelRuntime::State::Kind::idle:
            return ModelSetupState::preparing();
        case ModelRuntime::State::Kind::downloading:
            return ModelSetupState::downloading(state.fraction());
        case ModelRuntime::State::Kind::ready:
            return ModelSetupState::ready(testModel);
        case ModelRuntime::State::Kind::failed:
            return ModelSetupState::failed(state.message());
    }
    return ModelSetupState::preparing();
}

}  // namespace murvel

#pragma once

#include "InferenceMLX/MLXModel.hpp"
#include "PredictionEngine/ModelSetupState.hpp"

namespace murvel {

// The first-run window's state for a runtime state: idle reads as preparing, the rest as
// themselves.
inline ModelSetupState setupState(const MLXModel::State& state) {
    switch (state.kind()) {
    case MLXModel::State::Kind::idle: return ModelSetupState::preparing();
    case MLXModel::State::Kind::downloading: return ModelSetupState::downloading(state.fraction());
    case MLXModel::State::Kind::ready: return ModelSetupState::ready();
    case MLXModel::State::Kind::failed: return ModelSetupState::failed(state.message());
    }
    return ModelSetupState::preparing();
}

} // namespace murvel

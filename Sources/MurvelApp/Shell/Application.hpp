#pragma once

#include "MurvelApp/Shell/LivePipeline.hpp"

namespace murvel {

// Runs the tray application until the user quits; returns the exit code.
int runApplication(const PipelineFactory& pipelineFactory);

// Starts this executable again with no arguments (for the first-run window
// once permissions changed) and quits this process.
void relaunchApplication();

}  // namespace murvel

#pragma once

#include "MurvelApp/Shell/LivePipeline.hpp"

namespace murvel {

// Runs the tray application until the user quits; returns the exit code.
int runApplication(const PipelineFactory& pipelineFactory);

// Starts this executable again, with no arguments, as a process of its own
// (the first-run window's "Quit & Reopen Murvel", after this one quit).
void startFreshProcessOfThisProgram();

}  // namespace murvel

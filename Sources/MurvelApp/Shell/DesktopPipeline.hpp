#pragma once

#include "MurvelApp/Shell/CoordinatorPipeline.hpp"

namespace murvel {

// The pipeline of this desktop: Murvel's IBus engine as key and focus source,
// ghost (preedit, or an overlay window for Qt clients) and inserter, the
// field as IBus reports it, the accessory button, on the GLib main loop.
PipelineFactory desktopPipelineFactory();

}  // namespace murvel

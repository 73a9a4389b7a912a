#pragma once

#include "MurvelApp/Shell/CoordinatorPipeline.hpp"

namespace murvel {

// The pipeline of this desktop: Murvel's IBus engine as key and focus source,
// ghost (preedit, or an overlay window for Qt clients) and inserter (commit,
// accessibility tree, pasteboard), the field as IBus and the accessibility
// tree (on its own thread) report it, the accessory button and the on-screen
// text, on the GLib main loop.
PipelineFactory desktopPipelineFactory();

}  // namespace murvel

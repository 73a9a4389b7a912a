#pragma once

#include "MurvelApp/Shell/CoordinatorPipeline.hpp"

namespace murvel {

// The pipeline of this desktop: Murvel's IBus engine as key and focus source,
// ghost (preedit, or an overlay window for Qt clients) and inserter (commit,
// accessibility tree, pasteboard), the field as IBus and the accessibility
// tree (on its own thread) report it, the accessory button and the on-screen
// text, on the GLib main loop.
// `startedByDaemon`: ibus-daemon started this process from the installed
// component, which it knows already; the engine only claims its name.
PipelineFactory desktopPipelineFactory(bool startedByDaemon = false);

}  // namespace murvel

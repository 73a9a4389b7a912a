#include "LocalLM/ModelFactory.hpp"

namespace murvel {

void registerBuiltInArchitectures(ArchitectureRegistry&) {}

} // namespace murvel

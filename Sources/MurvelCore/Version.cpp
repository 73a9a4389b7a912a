#include "MurvelCore/Version.hpp"

#pragma once

#include "MurvelBase/Error.hpp"

namespace murvel {

// A failure of the evaluation's files (unreadable, malformed, a field of the
// wrong kind); what() is the message shown to the developer.
struct EvalFileError : Error {
    using Error::Error;
};

}  // namespace murvel

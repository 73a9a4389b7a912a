#pragma once

#include <stdexcept>
#include <string>

namespace murvel {

// A failure of the evaluation's files (unreadable, malformed, a field of the
// wrong kind); what() is the message shown to the developer.
struct EvalFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace murvel

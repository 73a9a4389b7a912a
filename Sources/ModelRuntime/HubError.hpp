#pragma once

#include "MurvelBase/Error.hpp"

#include <string>

namespace murvel {

// A failure of the model-hub client. The message is a complete sentence for the user; `kind`
// lets callers tell an unreachable hub (worth an offline fallback, shown as "network
// unavailable") from answers the hub gave.
class HubError : public Error {
public:
    enum class Kind {
        network,         // the hub could not be reached or the transfer broke off
        notFound,        // repository, revision or file unknown to the hub
        accessDenied,    // 401 / 403
        server,          // 5xx, 429 and other unexpected statuses
        badResponse,     // an answer that cannot be trusted (unreadable JSON, unsafe paths)
        integrity,       // a file arrived with the wrong size or checksum
        io,              // the local cache could not be written
        invalidRequest,  // malformed repository id or revision
    };

    HubError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}

    Kind kind() const { return kind_; }
    // Failures that mean the hub is out of reach rather than that it refused.
    bool isUnreachable() const { return kind_ == Kind::network || kind_ == Kind::server; }

private:
    Kind kind_;
};

}  // namespace murvel

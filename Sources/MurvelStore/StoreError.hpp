#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace murvel {

// The failures of the personal store. File-system failures are not among them:
// they surface as the std::filesystem errors they are.
class StoreError : public std::runtime_error {
public:
    enum class Kind {
        secretStore,    // the Secret Service refused a call; `status` is its error code
        encoding,       // sealing an entry failed
        undecryptable,  // a stored entry exists but failed to open
        invalidKey,     // the stored key is not 32 bytes; `status` is its length
    };

    static StoreError secretStore(int status, const std::string& detail);
    static StoreError encoding();
    static StoreError undecryptable();
    static StoreError invalidKey(std::size_t length);

    Kind kind() const { return kind_; }
    int status() const { return status_; }

    // Equal when of the same kind and status; the wording of a message is not compared.
    friend bool operator==(const StoreError& a, const StoreError& b) {
        return a.kind_ == b.kind_ && a.status_ == b.status_;
    }

private:
    StoreError(Kind kind, int status, const std::string& message)
        : std::runtime_error(message), kind_(kind), status_(status) {}

    Kind kind_;
    int status_;
};

}  // namespace murvel

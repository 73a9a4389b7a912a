/*
 * Builds each kind of failure together with its message; the constructor is private, so kind and
 * status are paired here. The secret store's code and the wrong key's length travel as the status,
 * while the other two kinds use 0 and so compare equal among themselves.
 */
#include "MurvelStore/StoreError.hpp"

namespace murvel {

StoreError StoreError::secretStore(int status, const std::string& detail) {
    std::string message = "The Secret Service failed (status " + std::to_string(status) + ")";
    // An empty detail adds no dangling colon. Status 2 with "locked" reads "The Secret Service
    // failed (status 2): locked".
    if (!detail.empty()) message += ": " + detail;
    return StoreError(Kind::secretStore, status, message);
}

StoreError StoreError::encoding() {
    return StoreError(Kind::encoding, 0, "A personal data entry could not be sealed.");
}

StoreError StoreError::undecryptable() {
    return StoreError(Kind::undecryptable, 0,
                      "A personal data entry could not be opened: it is damaged or was "
                      "sealed under another key.");
}

StoreError StoreError::invalidKey(std::size_t length) {
    return StoreError(Kind::invalidKey, static_cast<int>(length),
                      "The personal store key in the Secret Service is " + std::to_string(length) +
                          " bytes long instead of 32; it was left untouched.");
}

}  // namespace murvel

#pragma once

#include "MurvelStore/KeyProviding.hpp"
#include "MurvelStore/MemoryKeyProvider.hpp"

#include <exception>
#include <optional>

namespace murvel::testing {

// A MemoryKeyProvider that counts its calls and, when told to, throws a given error
// from every call, as a locked or absent keyring would.
class RecordingKeyProvider final : public KeyProviding {
public:
    SymmetricKey loadOrCreate() override {
        ++loadOrCreateCalls;
        rethrowFailure();
        return inner.loadOrCreate();
    }
    void deleteKey() override {
        ++deleteCalls;
        rethrowFailure();
        inner.deleteKey();
    }
    std::optional<SymmetricKey> load() override {
        ++loadCalls;
        rethrowFailure();
        return inner.load();
    }

    int calls() const { return loadOrCreateCalls + deleteCalls + loadCalls; }

    MemoryKeyProvider inner;
    std::exception_ptr failure;
    int loadOrCreateCalls = 0;
    int deleteCalls = 0;
    int loadCalls = 0;

private:
    void rethrowFailure() const {
        if (failure) std::rethrow_exception(failure);
    }
};

}  // namespace murvel::testing

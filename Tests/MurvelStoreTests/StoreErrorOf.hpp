#pragma once

#include "MurvelStore/StoreError.hpp"

#include <gtest/gtest.h>

namespace murvel::testing {

// The StoreError a call throws; a call that throws none fails the test.
template <typename Call>
StoreError storeErrorOf(Call call) {
    try {
        call();
    } catch (const StoreError& error) {
        return error;
    }
    ADD_FAILURE() << "no StoreError was thrown";
    return StoreError::encoding();
}

}  // namespace murvel::testing

/*
 * Requires the application identifier to begin with "app.murvel.", including the final dot.
 */
#include "MurvelCore/Version.hpp"

#include <gtest/gtest.h>

TEST(Version, IdentifierIsReverseDns) {
    EXPECT_EQ(murvel::kApplicationIdentifier.find("app.murvel."), 0u);
}

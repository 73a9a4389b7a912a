/*
 * Checks that a random UUID prints as 36 characters with version digit 4, parses back equal, and
 * that malformed text yields no value.
 */
#include "MurvelBase/Uuid.hpp"

#include <gtest/gtest.h>

#include <string>

namespace murvel {
namespace {

TEST(Uuid, RandomVersionFourRoundTripsThroughText) {
    const Uuid id = Uuid::random();
    const std::string text = id.toString();
    EXPECT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text), id);
    EXPECT_FALSE(Uuid::parse("not-a-uuid").has_value());
}

}  // namespace
}  // namespace murvel

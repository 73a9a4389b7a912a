/*
 * Checks that the buffer drops its oldest characters once past its limit, and that the limit, the
 * count and deletion all work in user-perceived characters, not bytes or code points.
 */
#include "ContextCapture/KeystrokeBuffer.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

TEST(KeystrokeBuffer, KeepsTheLatestCharactersUpToItsLength) {
    KeystrokeBuffer buffer;
    for (int i = 0; i < 2100; ++i) buffer.append(std::string(1, static_cast<char>('a' + i % 26)));
    EXPECT_EQ(buffer.count(), 2048u);
    EXPECT_EQ(buffer.text().front(), static_cast<char>('a' + 52 % 26));  // the first 52 are gone

    // A byte limit of 3 could not hold "cdé", as é alone takes more than one byte in UTF-8.
    KeystrokeBuffer small(3);
    small.append("abcdé");
    EXPECT_EQ(small.text(), "cdé");
}

TEST(KeystrokeBuffer, DeletesUserPerceivedCharacters) {
    KeystrokeBuffer buffer;
    buffer.deleteBackward();  // harmless when empty
    EXPECT_EQ(buffer.text(), "");
    buffer.append("ab👍🏽");
    buffer.append("e");
    buffer.append("\u0301");  // a combining accent typed after its letter joins it
    EXPECT_EQ(buffer.count(), 4u);
    buffer.deleteBackward();
    EXPECT_EQ(buffer.text(), "ab👍🏽");
    buffer.deleteBackward();
    EXPECT_EQ(buffer.text(), "ab");
    buffer.reset();
    EXPECT_EQ(buffer.count(), 0u);
}

}  // namespace
}  // namespace murvel

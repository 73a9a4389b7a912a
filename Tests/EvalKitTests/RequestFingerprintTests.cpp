/*
 * Pins how a generation request turns into the text that is hashed: a tag for its kind and then
 * its fields, joined by the byte 0x1f. The fingerprint is the SHA-256 of that text, so a request
 * field left out of it cannot change the fingerprint. Prompt length is tested separately and
 * counts characters as a reader sees them.
 */
#include "EvalKit/RequestFingerprint.hpp"

#include "MurvelBase/Sha256.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

using namespace RequestFingerprint;

GenerationRequest parts(std::string system, std::string user, std::string prefix) {
    return GenerationRequest::parts({std::move(system), std::move(user), std::move(prefix)});
}

GenerationRequest assembled(std::string text, std::string continued, std::int64_t tokens = 3) {
    AssembledPrompt prompt;
    prompt.text = std::move(text);
    prompt.continuedText = std::move(continued);
    SectionAllocation allocation;
    allocation.contentTokens = tokens;
    prompt.allocations = {allocation};
    return GenerationRequest::assembled(std::move(prompt));
}

TEST(RequestFingerprint, CanonicalForms) {
    // The literal is split because a hex escape swallows all hex digits that follow it, and a, b
    // and c are hex digits.
    EXPECT_EQ(canonicalForm(GenerationRequest::prompt("abc")),
              "prompt\x1f"
              "abc");
    EXPECT_EQ(canonicalForm(GenerationRequest::prompt("abc")).size(), 10u);
    EXPECT_EQ(canonicalForm(parts("", "", "")), "parts\x1f\x1f\x1f");
    EXPECT_EQ(canonicalForm(assembled("<s>Hi", "Hi")), "assembled\x1f<s>Hi\x1fHi");
    EXPECT_EQ(fingerprint(GenerationRequest::prompt("abc")), sha256Hex("prompt\x1f"
                                                                       "abc"));
}

TEST(RequestFingerprint, FieldsAreJoinedUnescaped) {
    // Both sides join to the same bytes, a, b, c and p with 0x1f between them, so a separator
    // inside a field makes two different requests share a fingerprint.
    EXPECT_EQ(fingerprint(parts("a\x1f"
                                "b",
                                "c", "p")),
              fingerprint(parts("a",
                                "b\x1f"
                                "c",
                                "p")));
    // Token allocations are not part of the hashed text, so 3 and 99 give the same result.
    EXPECT_EQ(fingerprint(assembled("text", "t", 3)), fingerprint(assembled("text", "t", 99)));
    EXPECT_NE(fingerprint(assembled("text", "t")), fingerprint(assembled("texT", "t")));
    EXPECT_NE(fingerprint(GenerationRequest::prompt("abc")), fingerprint(parts("", "", "abc")));
}

TEST(RequestFingerprint, PromptCharsCountUserPerceivedCharacters) {
    // The accent is a combining mark of two bytes: six bytes, five code points, four characters.
    EXPECT_EQ(promptChars(GenerationRequest::prompt("cafe\xcc\x81")), 4u);
    EXPECT_EQ(promptChars(GenerationRequest::prompt("\xf0\x9f\x87\xab\xf0\x9f\x87\xb7")), 1u);  // a flag
    EXPECT_EQ(promptChars(parts("ab", "cd", "e")), 5u);
    // Only the full text is counted, 3 + 5 = 8; the continued part is already inside it and is not
    // added again.
    EXPECT_EQ(promptChars(assembled("<s>Hello", "Hello")), 8u);
}

}  // namespace
}  // namespace murvel

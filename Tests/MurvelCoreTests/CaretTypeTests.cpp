/*
 * Checks how a caret position is classified from the text before it, and whether it follows a
 * function word. The classification has three entries: a whole prefix, a list of characters with
 * an offset, and a classifier built once for a list and then asked for many offsets. They have to
 * agree, so the last is compared with the second at each offset, then run on a very long list.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MurvelCore/CaretType.hpp"
#include "MurvelCore/FunctionWords.hpp"

namespace murvel {
namespace {

const std::string longText = "This is a long enough prefix";  // well over 10 characters

TEST(CaretTypeTests, ClassifiesTheCaretByTheTextBeforeIt) {
    struct Case {
        std::string prefix;
        CaretType expected;
    };
    // Too little text is decided first, whatever follows it. Then the white space at the end
    // counts: a line break in it wins, even with blanks after it. A sentence needs a full stop,
    // question mark or the like and a run ending in a space, so "?\t " qualifies but ".\t" does
    // not. Letters, digits, apostrophe and hyphen are inside a word; the rest starts one.
    const std::vector<Case> cases = {
        {"", CaretType::shortPrefix},
        {"  \n \n  ", CaretType::shortPrefix},
        {"  abcdefghij  ", CaretType::shortPrefix},  // exactly 10 after stripping
        {"  abcdefghijk", CaretType::midWord},       // 11: the later steps decide
        {longText + "\n", CaretType::afterNewline},
        {longText + "\n \t ", CaretType::afterNewline},
        {longText + "\r\n", CaretType::afterNewline},
        {longText + "\u2029", CaretType::afterNewline},
        {longText + ". ", CaretType::afterSentence},
        {longText + "?\t ", CaretType::afterSentence},
        {longText + ".\t", CaretType::wordStart},
        {longText + ".", CaretType::wordStart},
        {longText + "x", CaretType::midWord},
        {longText + "7", CaretType::midWord},
        {longText + "'", CaretType::midWord},
        {longText + "-", CaretType::midWord},
        {longText + ", ", CaretType::wordStart},
        {longText + "\u2026 ", CaretType::wordStart},
        {"Über die Brücke gehen", CaretType::midWord},
    };
    for (const Case& c : cases) EXPECT_EQ(CaretTypes::classify(c.prefix), c.expected) << '"' << c.prefix << '"';
}

TEST(CaretTypeTests, CharacterListOnlyLooksBeforeTheOffset) {
    std::vector<std::string> chars;
    for (char c : longText + ". Next") chars.emplace_back(1, c);
    // The prefix has 28 characters, so the caret is at 30, just before "Next". The text behind it
    // must not matter.
    std::size_t caret = longText.size() + 2;  // after ". "
    EXPECT_EQ(CaretTypes::classify(chars, caret), CaretType::afterSentence);
    EXPECT_EQ(CaretTypes::classify(chars, chars.size()), CaretType::midWord);
    EXPECT_EQ(CaretTypes::classify(chars, 0), CaretType::shortPrefix);
}

// One character per entry, as the corpus slicer splits its documents (CR LF is one character).
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> chars;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        // compare clips at the end of the text, so a final lone CR is simply unequal and is taken
        // as one character.
        if (text.compare(i, 2, "\r\n") == 0)
            length = 2;
        else if (static_cast<unsigned char>(text[i]) >= 0xC0)
            while (i + length < text.size() && (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80) ++length;
        chars.push_back(text.substr(i, length));
        i += length;
    }
    return chars;
}

TEST(CaretTypeTests, ClassifierAgreesWithOneCallPerOffset) {
    const std::string texts[] = {
        "",
        "   \t\n  ",
        "  abcdefghij  more words follow. Then \t \n\t  a new line?\t  and so on",
        "\n\n\t  Leading white space, then text.  \r\n  \u2029 Über die Brücke \u2026 \t",
        "short. ",
        longText + "!" + std::string(40, ' ') + "\t\tx",
    };
    for (const std::string& text : texts) {
        const auto chars = characters(text);
        const CaretTypes::Classifier classifier(chars);
        // The offset equal to the size is valid too: it is the caret at the end of the text.
        for (std::size_t k = 0; k <= chars.size(); ++k)
            ASSERT_EQ(classifier(k), CaretTypes::classify(std::span<const std::string_view>(chars), k))
                << '"' << text << "\" at " << k;
    }
}

// One call per offset walked back over the run before each caret: this list took minutes.
TEST(CaretTypeTests, ClassifierIsLinearOverLongRunsOfWhiteSpace) {
    // The long run of tabs comes first, so carets within it have no text to go by, and the long
    // run of spaces follows a full stop, so carets within it must look back to it.
    const std::string text = std::string(300'000, '\t') + longText + ". " + std::string(300'000, ' ') + "end";
    const auto chars = characters(text);
    const CaretTypes::Classifier classifier(chars);
    std::size_t sentences = 0;
    for (std::size_t k = 0; k <= chars.size(); ++k) sentences += classifier(k) == CaretType::afterSentence;
    EXPECT_EQ(classifier(300'000), CaretType::shortPrefix);
    EXPECT_EQ(classifier(chars.size() - 3), CaretType::afterSentence);
    EXPECT_EQ(classifier(chars.size()), CaretType::midWord);
    // One space from ". " and 300,000 more: a caret behind any of them is after a sentence. The
    // caret right behind the full stop is not.
    EXPECT_EQ(sentences, 300'001u);
}

TEST(CaretTypeTests, RawValuesRoundTripAndUnknownNamesFail) {
    for (CaretType type : CaretTypes::allCases) {
        nlohmann::json json = type;
        EXPECT_EQ(json.get<CaretType>(), type);
    }
    EXPECT_EQ(nlohmann::json(CaretType::afterSentence).get<std::string>(), "afterSentence");
    EXPECT_THROW(nlohmann::json("after_sentence").get<CaretType>(), nlohmann::json::exception);
    // Raw values are compared with their letter case, so a capital M makes the name unknown.
    EXPECT_FALSE(CaretTypes::fromRawValue("MidWord"));
}

TEST(FunctionWordsTests, SetHoldsTheFiftyThreeWords) {
    EXPECT_EQ(FunctionWords::set().size(), 53u);
    EXPECT_TRUE(FunctionWords::set().contains("over"));
    // The set itself holds lower-case words and is case-sensitive, yet "The " is accepted below,
    // so the caret check has to fold case before it looks a word up.
    EXPECT_FALSE(FunctionWords::set().contains("The"));
}

TEST(FunctionWordsTests, CaretFollowsAFunctionWordAndItsSeparator) {
    struct Case {
        std::string text;
        bool expected;
    };
    // The word must be complete and followed by a separator on the same line. Without one the
    // caret may still be inside it, as in "the" on the way to "them". Only the last word counts,
    // so "the cat " fails.
    const std::vector<Case> cases = {
        {"I went to the ", true},
        {"The ", true},
        {"read the,", true},
        {"the", false},
        {"the\n", false},
        {"", false},
        {"the\r\n", false},  // a CR LF ends the line just like a line
                             // feed
        {"the cat ", false},
        {"Ask them ", false},
    };
    for (const Case& c : cases) EXPECT_EQ(FunctionWords::caretFollows(c.text), c.expected) << '"' << c.text << '"';
}

}  // namespace
}  // namespace murvel

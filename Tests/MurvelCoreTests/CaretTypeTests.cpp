#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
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
    std::size_t caret = longText.size() + 2;  // after ". "
    EXPECT_EQ(CaretTypes::classify(chars, caret), CaretType::afterSentence);
    EXPECT_EQ(CaretTypes::classify(chars, chars.size()), CaretType::midWord);
    EXPECT_EQ(CaretTypes::classify(chars, 0), CaretType::shortPrefix);
}

TEST(CaretTypeTests, RawValuesRoundTripAndUnknownNamesFail) {
    for (CaretType type : CaretTypes::allCases) {
        nlohmann::json json = type;
        EXPECT_EQ(json.get<CaretType>(), type);
    }
    EXPECT_EQ(nlohmann::json(CaretType::afterSentence).get<std::string>(), "afterSentence");
    EXPECT_THROW(nlohmann::json("after_sentence").get<CaretType>(), nlohmann::json::exception);
    EXPECT_FALSE(CaretTypes::fromRawValue("MidWord"));
}

TEST(FunctionWordsTests, SetHoldsTheFiftyThreeWords) {
    EXPECT_EQ(FunctionWords::set().size(), 53u);
    EXPECT_TRUE(FunctionWords::set().contains("over"));
    EXPECT_FALSE(FunctionWords::set().contains("The"));
}

TEST(FunctionWordsTests, CaretFollowsAFunctionWordAndItsSeparator) {
    struct Case {
        std::string text;
        bool expected;
    };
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

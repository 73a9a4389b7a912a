#include "X11Window/FocusedWindow.hpp"

#include <gtest/gtest.h>

#include <string>

namespace murvel {
namespace {

using namespace std::string_literals;

TEST(WindowClass, InstanceThenClassEmptyPartsAreNothing) {
    struct Case {
        std::string value;
        X11Window::WindowClass expected;
    };
    const Case cases[] = {
        {"mousepad\0Mousepad\0"s, {"mousepad", "Mousepad"}},
        {"kwrite\0kwrite"s, {"kwrite", "kwrite"}},  // no closing NUL
        {"\0Firefox-esr\0"s, {std::nullopt, "Firefox-esr"}},
        {"navigator\0\0"s, {"navigator", std::nullopt}},
        {"solo"s, {"solo", std::nullopt}},  // no class part at all
        {""s, {std::nullopt, std::nullopt}},
        {"a\0b\0c\0"s, {"a", "b"}},  // anything after the class is not it
    };
    for (const Case& c : cases) EXPECT_EQ(X11Window::parseWindowClass(c.value), c.expected) << c.value.size();
}

}  // namespace
}  // namespace murvel

/*
 * Checks the plain-text report on the focused field of an accessibility tree, built here from
 * fakes. The report takes the object the desktop names as focused or, failing that, walks the tree
 * for one, leaving out the agent's own process. It then prints the field's roles, attribute names,
 * interfaces, length, selection, glyph boxes and children. The expected strings fix the exact
 * layout, and what the report holds back matters as much as what it prints: the field's text stays
 * out, and a password field loses its length and caret as well.
 */
#include "InputMethod/FieldDiagnostics.hpp"

#include "Support/FakeAccessibleTree.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace murvel::InputMethod {
namespace {

// Stands for our own process id; the walk for the focus skips objects that carry it.
constexpr std::int64_t kAgent = 7;

TEST(FieldDiagnostics, DescribesTheFocusedFieldWithoutItsText) {
    FakeDesktop desktop;
    auto& field = *desktop.field;
    field.localizedRole = "text";
    // Just the names reach the report, in sorted order; the values "GTK" and "Subject" must not
    // appear in it.
    field.objectAttributes = {{"toolkit", "GTK"}, {"placeholder-text", "Subject"}};
    // Names come with and without the bus prefix; the report cuts the prefix and sorts, so the
    // bare "EditableText" lines up with the rest.
    field.interfaceNames = std::vector<std::string>{"org.a11y.atspi.Text", "org.a11y.atspi.Accessible", "EditableText",
                                                    "org.a11y.atspi.Component"};
    // 26 scalars, 25 characters: the accent is a combining mark.
    field.value = "Dear Sam, see you at noo\u0301n";
    // The range is half open, so 10 to 15 prints as loc=10 len=5. The glyphs below sit on either
    // side of its end: 14 answers the "caret-1" line and 15 the "caret" line.
    field.selected = {{10, 15}};
    field.glyphs = {{14, {100.9, 200.2, 2.5, 17.99}}, {15, {103.4, 200.2, 7, 17.99}}};
    field.bounds = Rect{90, 195, 300, 28};
    for (const char* role : {"label", "text"}) {
        auto child = std::make_shared<FakeObject>();
        child->role = role;
        field.children.push_back(child);
    }
    EXPECT_EQ(FieldDiagnostics::report(desktop, "gedit", kAgent),
              "Murvel AT-SPI field diagnostics\n"
              "frontmost: gedit\n"
              "[focused] role=text subrole=- desc=text\n"
              "  attrs: placeholder-text, toolkit\n"
              "  param: Accessible, Component, EditableText, Text\n"
              "  value.len: 25\n"
              "  selRange: loc=10 len=5\n"
              "  boundsForRange(caret-1,1): (100,200 2\u00d717)\n"
              "  boundsForRange(caret,0):   (103,200 7\u00d717)\n"
              "  Component: yes \u2192 extents: (90,195 300\u00d728)\n"
              "children (2):\n"
              "  [0] role=label subrole=-\n"
              "  [1] role=text subrole=-\n");
}

TEST(FieldDiagnostics, EdgesOfTheFieldBlock) {
    FakeDesktop desktop;
    auto& field = *desktop.field;

    // A caret at the very start asks for the range at 0 on the "caret-1" line too;
    // no readable attributes or interfaces leave their lines out.
    field.value = "hi";
    field.caret = 0;
    field.glyphs = {{0, {5, 6, 7, 8}}};
    std::string text = FieldDiagnostics::report(desktop, std::nullopt, kAgent);
    // No program name was passed in, so this one comes from the desktop itself.
    EXPECT_NE(text.find("frontmost: gedit\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  selRange: loc=0 len=0\n  boundsForRange(caret-1,1): (5,6 7\u00d78)\n"
                        "  boundsForRange(caret,0):   (5,6 7\u00d78)\n  Component: no \u2192 extents: nil\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("attrs:"), std::string::npos);
    EXPECT_EQ(text.find("param:"), std::string::npos);

    // 25 children: all counted, ten listed.
    for (int i = 0; i < 25; ++i) field.children.push_back(std::make_shared<FakeObject>());
    text = FieldDiagnostics::report(desktop, std::nullopt, kAgent);
    EXPECT_NE(text.find("children (25):\n"), std::string::npos);
    EXPECT_NE(text.find("  [9] role=text subrole=-\n"), std::string::npos);
    // Indexes start at 0, so [9] is the tenth and last child listed while the heading still says
    // 25.
    EXPECT_EQ(text.find("  [10]"), std::string::npos);

    // No text interface: no length line.
    field.textInterface = false;
    EXPECT_EQ(FieldDiagnostics::report(desktop, std::nullopt, kAgent).find("value.len"), std::string::npos);
}

TEST(FieldDiagnostics, APasswordFieldShowsNeitherItsLengthNorItsCaret) {
    FakeDesktop desktop;
    desktop.field->role = "password text";
    desktop.field->value = "hunter2";
    desktop.field->caret = 7;
    // Index 6 is the glyph just before the caret, which an ordinary field would report. The check
    // below expects "Component:" directly after "selRange: nil", which proves that both glyph
    // lines are gone.
    desktop.field->glyphs = {{6, {1, 2, 3, 4}}};
    const std::string text = FieldDiagnostics::report(desktop, "firefox", kAgent);
    EXPECT_NE(text.find("[focused] role=password text subrole=AXSecureTextField desc=-\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("value.len"), std::string::npos);
    EXPECT_NE(text.find("  selRange: nil\n  Component:"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

TEST(FieldDiagnostics, WithoutAFocusThereIsOneExplanatoryLine) {
    FakeDesktop desktop;
    desktop.hasFocus = false;
    // Clearing the desktop's focus is not enough: the report would then walk the tree and find
    // this field by its focused state.
    desktop.field->focusedState = false;
    EXPECT_EQ(FieldDiagnostics::report(desktop, std::nullopt, kAgent),
              "Murvel AT-SPI field diagnostics\n"
              "frontmost: ?\n"
              "No focused UI element (Accessibility not granted, or the menu kept focus).\n");
}

TEST(FieldDiagnostics, TheWalkFindsTheFocusInAnotherApplicationAndNeverInOurOwn) {
    // desktop → {our agent's menu (focused), an editor with an inactive and an active window}.
    struct Tree final : AccessibleDesktop {
        std::shared_ptr<FakeObject> desktop = std::make_shared<FakeObject>();
        // A null answer here is what forces the search through root().
        std::shared_ptr<Accessible> focused() override { return nullptr; }  // no focus event seen
        std::shared_ptr<Accessible> root() override { return desktop; }
    } tree;
    // Returns the fake type rather than the interface, so that the states can still be set after
    // the node is built.
    auto node = [](const char* role, std::int64_t pid, std::vector<std::shared_ptr<Accessible>> children = {}) {
        auto o = std::make_shared<FakeObject>();
        o->role = role;
        o->pid = pid;
        o->children = std::move(children);
        return o;
    };
    auto menuItem = node("menu item", kAgent);
    // A decoy: this item has the focused state and comes first in the tree, so a walk that did not
    // skip our process id would return it instead of the entry.
    menuItem->focusedState = true;
    auto field = node("entry", 42);
    field->focusedState = true;
    auto idle = node("frame", 42, {node("text", 42)});
    auto active = node("frame", 42, {node("panel", 42, {node("label", 42), field})});
    active->activeState = true;
    tree.desktop->children = {node("application", kAgent, {node("window", kAgent, {menuItem})}),
                              node("application", 42, {idle, active})};
    EXPECT_EQ(FieldDiagnostics::focusedObject(tree, kAgent), field);
    EXPECT_NE(FieldDiagnostics::report(tree, std::nullopt, kAgent).find("[focused] role=entry"), std::string::npos);
    // The walk is bounded.
    EXPECT_EQ(FieldDiagnostics::focusedObject(tree, kAgent, 3), nullptr);
}

// Figures are cut towards zero, not rounded: 17.99 gives 17 and -3.7 gives -3, while -0.2 must
// print as 0 without a sign. NaN, the infinities and 1e30 fit no integer, and converting them
// would be undefined behaviour in C++, so a question mark takes their place.
TEST(FieldDiagnostics, RectanglesPrintWholeFigures) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::optional<Rect> rect;
        const char* text;
    } cases[] = {
        {Rect{100.9, 200.2, 2.5, 17.99}, "(100,200 2\u00d717)"},
        {Rect{-3.7, -0.2, 0, 0}, "(-3,0 0\u00d70)"},
        {Rect{std::nan(""), inf, -inf, 1e30}, "(?,? ?\u00d7?)"},
        {std::nullopt, "nil"},
    };
    for (const Case& c : cases) EXPECT_EQ(FieldDiagnostics::rectText(c.rect), c.text);
}

}  // namespace
}  // namespace murvel::InputMethod

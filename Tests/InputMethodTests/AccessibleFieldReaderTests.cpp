#include "InputMethod/AccessibleFieldReader.hpp"
#include "InputMethod/AccessibleTextInserter.hpp"
#include "InputMethod/ImeFieldReader.hpp"
#include "InputMethod/ImeTextInserter.hpp"

#include "MurvelCore/FieldClassification.hpp"
#include "Support/FakeAccessibleTree.hpp"

#include <gtest/gtest.h>

#include <map>

namespace murvel::InputMethod {
namespace {

TEST(AccessibleFieldReader, MapsRolesAndTheirSecrets) {
    struct Case {
        const char* role;
        bool multiLine;
        const char* captured;
        bool secure;
    } cases[] = {
        {"text", false, "AXTextField", false},         {"text", true, "AXTextArea", false},
        {"password text", false, "AXTextField", true}, {"combo box", false, "AXComboBox", false},
        {"push button", false, "push button", false},
        // A mail body and a page's contenteditable.
        {"document web", false, "AXTextArea", false},  {"section", false, "AXTextArea", false},
    };
    auto desktop = std::make_shared<FakeDesktop>();
    AccessibleFieldReader reader(desktop);
    for (const Case& c : cases) {
        desktop->field->role = c.role;
        desktop->field->multiLine = c.multiLine;
        desktop->field->value = "hunter2";
        EXPECT_EQ(reader.role(), c.captured) << c.role;
        EXPECT_EQ(FieldClassification::isSecure(reader.subrole()), c.secure) << c.role;
        // Toolkits that hand a hidden entry's text out get no reader for it.
        EXPECT_EQ(reader.value().has_value(), !c.secure) << c.role;
    }
    // A page's own content is no field.
    desktop->field->editable = false;
    desktop->field->role = "document web";
    EXPECT_EQ(reader.role(), "document web");
    desktop->hasFocus = false;
    EXPECT_FALSE(reader.hasFocusedElement());
    EXPECT_FALSE(reader.role());
}

TEST(AccessibleFieldReader, ThePagesAddressFromGeckoOrChromium) {
    auto desktop = std::make_shared<FakeDesktop>();
    AccessibleFieldReader reader(desktop);
    EXPECT_FALSE(reader.documentURL());
    desktop->window->documentAttributes["URI"] = "http://127.0.0.1:8000/page.html";  // Chromium
    EXPECT_EQ(reader.documentURL(), "http://127.0.0.1:8000/page.html");
    desktop->field->documentAttributes["DocURL"] = "http://127.0.0.1:8000/other.html";  // Gecko, nearer
    EXPECT_EQ(reader.documentURL(), "http://127.0.0.1:8000/other.html");
}

TEST(AccessibleFieldReader, LabelTitleAndStyle) {
    auto desktop = std::make_shared<FakeDesktop>();
    AccessibleFieldReader reader(desktop);
    auto& f = *desktop->field;
    f.nameValue = "GtkEntry";  // GTK 4's class name for an unnamed widget: no label
    auto label = std::make_shared<FakeObject>();
    label->nameValue = " Subject: ";
    f.labels = {label};
    EXPECT_EQ(reader.fieldLabel(), "Subject:");
    f.descriptionValue = "   ";  // blank: skipped
    f.objectAttributes["placeholder-text"] = "Search mail";
    EXPECT_EQ(reader.fieldLabel(), "Search mail");
    EXPECT_EQ(reader.windowTitle(), "Draft — Mail");
    EXPECT_EQ(reader.frontmostApplication()->bundleID, "gedit");

    f.runAttributes = {{"family-name", "DejaVu Sans"}, {"size", "10.5"}, {"fg-color", "65535,0,32768"}};
    TextStyle style = reader.textStyle(0);
    EXPECT_EQ(style.fontName, "DejaVu Sans");
    EXPECT_EQ(style.fontSize, 10.5);
    ASSERT_TRUE(style.color);
    EXPECT_DOUBLE_EQ(style.color->red, 1);
    EXPECT_NEAR(style.color->blue, 0.5, 0.001);
    // Qt quotes the family as CSS does.
    f.runAttributes = {{"family-name", "\"Monospace\""}, {"size", "9"}};
    EXPECT_EQ(reader.textStyle(0).fontName, "Monospace");
    // Weight and slant by ATK's names (GTK, LibreOffice) and Gecko's.
    struct Face {
        std::map<std::string, std::string> attributes;
        std::optional<int> weight;
        bool italic;
    } faces[] = {
        {{{"weight", "700"}, {"style", "italic"}}, 700, true},
        {{{"font-weight", "300"}, {"font-style", "oblique 10deg"}}, 300, true},
        {{{"weight", "bold"}, {"style", "normal"}}, 700, false},
        {{{"weight", "9000"}, {"style", "slanted?"}}, std::nullopt, false},
    };
    for (const Face& face : faces) {
        f.runAttributes = face.attributes;
        style = reader.textStyle(0);
        EXPECT_EQ(style.fontWeight, face.weight) << face.attributes.begin()->second;
        EXPECT_EQ(style.italic, face.italic) << face.attributes.begin()->second;
    }
    // GTK 4 names its sizes in pixels: GNOME Text Editor's 11-point text is "14".
    f.version = "4.8.3";
    f.runAttributes = {{"size", "14"}};
    EXPECT_EQ(reader.textStyle(0).fontSize, 10.5);
    f.version = "3.24.38";
    EXPECT_EQ(reader.textStyle(0).fontSize, 14);
    f.runAttributes = {{"size", "huge"}, {"fg-color", "1,2"}};
    EXPECT_TRUE(reader.textStyle(0).isEmpty());
    EXPECT_FALSE(parseAtspiColor("1,2,3,4"));
    EXPECT_FALSE(parseAtspiColor("70000,0,0"));

    // Qt writes 8-bit channels: its near-black text must not come out as black
    // read as 16-bit, nor its white as near-black.
    f.toolkit = "Qt";
    f.runAttributes = {{"fg-color", "255,128,0"}};
    style = reader.textStyle(0);
    ASSERT_TRUE(style.color);
    EXPECT_DOUBLE_EQ(style.color->red, 1);
    EXPECT_NEAR(style.color->green, 0.502, 0.001);
    f.runAttributes = {{"fg-color", "256,0,0"}};
    EXPECT_FALSE(reader.textStyle(0).color);
}

TEST(AccessibleFieldReader, ColorChannelsFollowTheToolkit) {
    struct Case {
        const char* toolkit;
        const char* value;
        double red;  // < 0: nothing
    };
    const Case cases[] = {
        {"GTK", "65535,0,0", 1},     {"gtk", "32768,0,0", 0.5}, {"GAIL", "255,0,0", 255 / 65535.0},
        {"Qt", "255,0,0", 1},        {"QT", "51,0,0", 0.2},     {"Qt", "65535,0,0", -1},
        {"", "65535,0,0", 1},        {"Qt", "255,0", -1},       {"Qt", "-1,0,0", -1},
        {"Qt", " 1,2,3", -1},
    };
    for (const auto& c : cases) {
        auto color = parseAtspiColor(c.value, atspiColorMaximum(c.toolkit));
        SCOPED_TRACE(std::string(c.toolkit) + " " + c.value);
        if (c.red < 0) {
            EXPECT_FALSE(color);
        } else {
            ASSERT_TRUE(color);
            EXPECT_NEAR(color->red, c.red, 1e-4);
            EXPECT_DOUBLE_EQ(color->alpha, 1);
        }
    }
}

TEST(AccessibleFieldReader, CaretCountsUtf16AndPrefersGlyphExtents) {
    auto desktop = std::make_shared<FakeDesktop>();
    AccessibleFieldReader reader(desktop);
    auto& f = *desktop->field;
    f.value = "a\U0001F600b";  // the emoji is one scalar, two UTF-16 units
    f.caret = 2;
    EXPECT_EQ(reader.caretIndex(), 3);
    f.selected = std::pair{0, 2};
    EXPECT_EQ(reader.selectedText(), "a\U0001F600");
    f.bounds = Rect{100, 50, 300, 30};
    f.glyphs[1] = Rect{110, 55, 16, 18};  // the emoji, before the caret
    f.glyphs[2] = Rect{126, 55, 8, 18};
    auto caret = reader.caretRect(3);
    ASSERT_TRUE(caret);
    EXPECT_EQ(caret->source, CaretSource::glyphBefore);
    EXPECT_EQ(caret->rect, (Rect{126, 55, 1, 18}));
    f.glyphs[1].height = 0;  // a line break: the glyph after the caret
    EXPECT_EQ(reader.caretRect(3)->source, CaretSource::glyphAfter);
    f.glyphs.clear();
    caret = reader.caretRect(3);
    ASSERT_TRUE(caret);
    EXPECT_EQ(caret->source, CaretSource::frame);
    EXPECT_EQ(caret->rect, (Rect{104, 53, 1, 16}));
}

// Qt names KTextEditor's view focused, a container whose focus proxy is the
// text area below it.
TEST(AccessibleFieldReader, AFocusedContainerLeadsToTheTextItsProxyHolds) {
    auto view = std::make_shared<FakeObject>(), ruler = std::make_shared<FakeObject>(),
         area = std::make_shared<FakeObject>();
    view->role = "filler";
    view->textInterface = false;
    view->focusedState = true;
    ruler->textInterface = true;  // text, but not the focus
    area->focusedState = true;
    view->children = {ruler, area};
    int budget = 64;
    EXPECT_EQ(focusedTextWithin(view, budget), area);
    budget = 64;
    EXPECT_EQ(focusedTextWithin(area, budget), area);
    // Nothing focused with text below: the container itself.
    area->focusedState = false;
    budget = 64;
    EXPECT_EQ(focusedTextWithin(view, budget), view);
}

TEST(AccessibleTextInserter, InsertsAtTheCaretAndMovesItAfterTheText) {
    auto desktop = std::make_shared<FakeDesktop>();
    AccessibleTextInserter inserter(desktop);
    auto& f = *desktop->field;
    f.value = "I need  now";
    f.caret = 7;
    AppPolicy policy;
    EXPECT_FALSE(inserter.insert("", policy));
    ASSERT_TRUE(inserter.insert("h\u00e9lp", policy));
    EXPECT_EQ(f.value, "I need h\u00e9lp now");
    EXPECT_EQ(f.caret, 11);
    f.selected = std::pair{0, 1};  // insertion would not replace it
    EXPECT_FALSE(inserter.insert("x", policy));
    f.selected.reset();
    f.role = "password text";
    EXPECT_FALSE(inserter.insert("x", policy));
    f.role = "text";
    f.editable = false;
    EXPECT_FALSE(inserter.insert("x", policy));
    EXPECT_EQ(f.inserted.size(), 1u);
}

// The reader over the input method: the tree's snapshot, taken once per focus.
struct ImeWithTree : ::testing::Test {
    EngineHandle handle;
    ImeSession session{handle};
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<InlineAccessibilityRunner> runner = std::make_shared<InlineAccessibilityRunner>(desktop);
};

TEST_F(ImeWithTree, PasswordRoleMakesTheFieldSecretOnTheKeyPathToo) {
    ImeFieldReader reader(session, runner);
    desktop->field->role = "password text";
    session.focusIn("gtk4-im:app");
    session.surroundingText("ab", 2, 2);
    EXPECT_EQ(reader.subrole(), "AXSecureTextField");
    // A key in progress: the tree is not asked again, the snapshot answers.
    desktop->field->calls = 0;
    bool secretDuringKey = false;
    session.onKey = [&](const KeyPress&) {
        secretDuringKey = FieldClassification::isSecure(reader.subrole());
        return false;
    };
    session.processKey('a', 30, 0);
    EXPECT_TRUE(secretDuringKey);
    EXPECT_EQ(desktop->field->calls, 0);

    // The next field is a plain one: a new snapshot.
    desktop->field->role = "text";
    session.focusIn("gtk4-im:app");
    EXPECT_FALSE(reader.subrole());
    EXPECT_EQ(reader.windowTitle(), "Draft — Mail");
}

TEST_F(ImeWithTree, TreeFocusNotYetOnTheFieldIsAskedAgain) {
    ImeFieldReader reader(session, runner);
    desktop->field->focusedState = false;  // accessibility's focus event still on its way
    session.focusIn("gtk3-im:app");
    EXPECT_FALSE(reader.windowTitle());
    desktop->field->focusedState = true;
    EXPECT_EQ(reader.windowTitle(), "Draft — Mail");
}

TEST_F(ImeWithTree, Gtk4CaretFromTheCursorXAndTheFrameInTheWindow) {
    ImeFieldReader reader(session, runner, [] { return std::optional<Point>(Point{100, 300}); });
    desktop->field->bounds = Rect{25, 45, 470, 32};  // relative to the window
    session.focusIn("gtk4-im:app");
    session.cursorLocation({101, 32, 50, 200});  // x inside the text; the rest made up
    auto caret = reader.caretRect(0);
    ASSERT_TRUE(caret);
    EXPECT_EQ(caret->source, gtk4CaretSource);
    EXPECT_EQ(caret->rect, (Rect{100 + 25 + gtk4TextInset + 101, 345 + 6, 1, 20}));
    // Without the window's origin (Wayland) the frame cannot be placed: the
    // ghost still goes to the preedit, the caret says it places nothing else.
    ImeFieldReader blind(session, runner);
    session.focusIn("gtk4-im:app");
    caret = blind.caretRect(0);
    ASSERT_TRUE(caret);
    EXPECT_EQ(caret->source, CaretSource::clientPreedit);
    // A client whose ghost is an overlay gets only the frame's estimate.
    session.focusIn("QIBusInputContext");
    caret = blind.caretRect(0);
    ASSERT_TRUE(caret);
    EXPECT_EQ(caret->source, CaretSource::frame);
}

TEST_F(ImeWithTree, AccessibilityInsertionFallsBackToTheCommit) {
    auto pasted = std::make_shared<int>(0);
    struct Paste final : TextInserting {
        std::shared_ptr<int> n;
        bool insert(std::string_view, const AppPolicy&) override { return ++*n > 0; }
    };
    auto paste = std::make_shared<Paste>();
    paste->n = pasted;
    ImeTextInserter inserter(session, runner, paste);
    AppPolicy policy;
    policy.insertion = AppPolicy::InsertionStrategy::accessibility;
    session.focusIn("gtk3-im:app");
    desktop->field->value = "ab";
    desktop->field->caret = 2;
    // No engine object here: the insertion cannot be sure of its fallback.
    EXPECT_FALSE(inserter.insert("c", policy));
    EXPECT_TRUE(desktop->field->inserted.empty());
}

}  // namespace
}  // namespace murvel::InputMethod

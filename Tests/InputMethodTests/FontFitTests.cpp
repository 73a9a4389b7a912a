#include "InputMethod/FontFit.hpp"
#include "InputMethod/ImeFieldReader.hpp"
#include "InputMethod/ImeSession.hpp"

#include "Support/FakeAccessibleTree.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace murvel::InputMethod {
namespace {

// Two made-up fonts at 96 dpi: "Mono" 0.6 em a character, "Sans" narrow for
// i, l, t, the space and punctuation and wide for m and w.
double emOf(const std::string& family, char c) {
    if (family == "Mono") return 0.6;
    if (family != "Sans") return -1;
    if (std::string_view("ilt ,.'").find(c) != std::string_view::npos) return 0.3;
    if (c == 'm' || c == 'w') return 0.9;
    return 0.55;
}
const FontMeasure measure{
    [] { return std::vector<std::string>{"Sans", "Mono"}; },
    [](const std::string& family, double points, std::string_view text) -> std::optional<double> {
        double em = 0;
        for (char c : text) {
            const double w = emOf(family, c);
            if (w < 0) return std::nullopt;
            em += w;
        }
        return em * points * 96 / 72;
    },
};

// The run as a toolkit reports it: whole pixels from the line's start at x.
GlyphRun laidOut(const std::string& text, const std::string& family, double points, double x = 100, double y = 40) {
    GlyphRun run;
    double edge = 0;
    for (char c : text) {
        const double left = std::round(x + edge);
        edge += emOf(family, c) * points * 96 / 72;
        run.characters.emplace_back(1, c);
        run.extents.push_back(Rect{left, y, std::round(x + edge) - left, 15});
    }
    return run;
}

TEST(FontFit, NamesTheFamilyAndSizeTheGlyphsFollow) {
    struct Case {
        const char* family;
        double points;
    } cases[] = {{"Mono", 9}, {"Mono", 10.5}, {"Sans", 9}, {"Sans", 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.family) + " " + std::to_string(c.points));
        auto fit = fitFont(laidOut("Dear team, please come tomo", c.family, c.points), measure.families(), measure);
        ASSERT_TRUE(fit);
        EXPECT_EQ(fit->family, c.family);
        EXPECT_NEAR(fit->points, c.points, 0.26);
        EXPECT_LT(fit->error, 1);
    }
}

TEST(FontFit, NoFitFromTooFewOrUnfollowedGlyphs) {
    EXPECT_FALSE(fitFont(laidOut("Dear te", "Mono", 9), measure.families(), measure));
    // Widths no family gives (every glyph 3 px, then 20 px).
    GlyphRun odd = laidOut("aaaaaaaaaaaa", "Mono", 9);
    for (std::size_t i = 0; i < odd.extents.size(); ++i) odd.extents[i] = Rect{100.0 + 3 * double(i), 40, 3, 15};
    odd.extents.back() = Rect{133, 40, 20, 15};
    EXPECT_FALSE(fitFont(odd, measure.families(), measure));
    // A family the desktop cannot measure is no candidate.
    EXPECT_FALSE(fitFont(laidOut("Dear team, please", "Mono", 9), {"Unknown"}, measure));
}

TEST(FontFit, OnlyTheUnbrokenTailOfTheLineCounts) {
    // A tab, a wrapped line above and a glyph out of order each cut the run.
    GlyphRun run = laidOut("ab\tcdefghijkl", "Mono", 9);
    EXPECT_EQ(usableTail(run).characters.size(), 10u);
    GlyphRun wrapped = laidOut("abcd", "Mono", 9, 100, 20);
    GlyphRun line = laidOut("efghijklmn", "Mono", 9, 4, 40);
    wrapped.characters.insert(wrapped.characters.end(), line.characters.begin(), line.characters.end());
    wrapped.extents.insert(wrapped.extents.end(), line.extents.begin(), line.extents.end());
    EXPECT_EQ(usableTail(wrapped).characters.size(), 10u);
    EXPECT_TRUE(fitFont(wrapped, measure.families(), measure));
    GlyphRun back = laidOut("abcdefghijkl", "Mono", 9);
    back.extents[2].x += 40;
    EXPECT_EQ(usableTail(back).characters.size(), 9u);
    EXPECT_TRUE(usableTail(GlyphRun{}).characters.empty());
}

TEST(FontFit, FillsOnlyWhatTheFieldLeftOpen) {
    const FittedFont fit{"Mono", 9, 0.3};
    TextStyle named;
    named.fontName = "Hack";
    EXPECT_EQ(withFittedFont(named, fit).fontName, "Hack");
    EXPECT_EQ(withFittedFont(named, fit).fontSize, 9);
    TextStyle none = withFittedFont({}, fit);
    EXPECT_EQ(none.fontName, "Mono");
    EXPECT_FALSE(none.color);
}

// The tree answers on its own thread, later: jobs wait until the test runs them.
struct QueuedRunner final : AccessibilityRunner {
    explicit QueuedRunner(std::shared_ptr<AccessibleDesktop> d) : desktop(std::move(d)) {}
    void submit(Job job) override { jobs.push_back(std::move(job)); }
    void runAll() {
        while (!jobs.empty()) {
            auto batch = std::move(jobs);
            jobs.clear();
            for (auto& job : batch)
                if (auto then = job(*desktop)) then();
        }
    }
    std::shared_ptr<AccessibleDesktop> desktop;
    std::vector<Job> jobs;
};

// A field whose tree gives no text attributes (KTextEditor): once the line has
// enough characters, the reader's style carries the font its glyphs follow,
// worked out as the text moves, so that the first ghost that asks has it.
TEST(FontFit, TheReaderNamesTheFontOfAFieldThatGivesNone) {
    EngineHandle handle;
    ImeSession session{handle};
    auto desktop = std::make_shared<FakeDesktop>();
    auto runner = std::make_shared<QueuedRunner>(desktop);
    ImeFieldReader reader(session, runner);
    reader.setFontMeasure(measure);
    const std::string text = "Dear team, please come tomo";
    GlyphRun run = laidOut(text, "Mono", 9);
    for (std::size_t i = 0; i < run.extents.size(); ++i) desktop->field->glyphs[int(i)] = run.extents[i];
    desktop->field->toolkit = "Qt";
    session.focusIn("QIBusInputContext");
    desktop->field->value = "Dear";
    desktop->field->caret = 4;
    session.surroundingText("Dear", 4, 4);
    reader.noteCaretMoved();
    runner->runAll();
    EXPECT_FALSE(reader.textStyle(4).fontName);  // four letters tell nothing yet
    runner->runAll();
    EXPECT_FALSE(reader.textStyle(4).fontName);
    desktop->field->value = text;
    desktop->field->caret = int(text.size());
    session.processKey('o', 24, 0);  // typed: no secret field that bypasses the input method
    session.surroundingText(text, std::uint32_t(text.size()), std::uint32_t(text.size()));
    reader.noteCaretMoved();
    runner->runAll();
    TextStyle style = reader.textStyle(int(text.size()));
    EXPECT_EQ(style.fontName, "Mono");
    ASSERT_TRUE(style.fontSize);
    EXPECT_NEAR(*style.fontSize, 9, 0.26);
    // A field that names its font keeps it.
    desktop->field->runAttributes = {{"family-name", "Sans"}, {"size", "12"}};
    session.focusIn("QIBusInputContext");
    session.surroundingText(text, std::uint32_t(text.size()), std::uint32_t(text.size()));
    reader.noteCaretMoved();
    runner->runAll();
    EXPECT_EQ(reader.textStyle(int(text.size())).fontName, "Sans");
    EXPECT_EQ(reader.textStyle(int(text.size())).fontSize, 12);

    // A document that names no font at the focus, its page empty (Writer's),
    // names it at the caret once its line holds text: that font, not a fit.
    desktop->field->runAttributes = {};
    desktop->field->toolkit = "VCL";
    session.focusIn("gtk3-im:soffice.bin");
    desktop->field->value = "";
    desktop->field->caret = 0;
    session.surroundingText("", 0, 0);
    reader.noteCaretMoved();
    runner->runAll();
    EXPECT_FALSE(reader.textStyle(0).fontName);
    desktop->field->runAttributes = {{"family-name", "Liberation Serif"}, {"size", "12"}, {"weight", "700"}};
    desktop->field->value = text;
    desktop->field->caret = int(text.size());
    session.surroundingText(text, std::uint32_t(text.size()), std::uint32_t(text.size()));
    reader.noteCaretMoved();
    runner->runAll();
    style = reader.textStyle(int(text.size()));
    EXPECT_EQ(style.fontName, "Liberation Serif");
    EXPECT_EQ(style.fontSize, 12);
    EXPECT_EQ(style.fontWeight, 700);
}

}  // namespace
}  // namespace murvel::InputMethod

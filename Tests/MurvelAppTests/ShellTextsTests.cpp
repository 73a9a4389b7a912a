/*
 * Pins the exact wording and layout of the debug panel and the resource report. Records are filled
 * by hand and turned into text, then compared as a whole or searched for single lines. The cases
 * cover missing values, rounding, shortening of long titles and the removal of the user's words
 * before a record is shown elsewhere.
 */
#include <gtest/gtest.h>

#include "MurvelApp/Shell/ShellTexts.hpp"

namespace murvel {
namespace {

TEST(ShellTextsTest, DebugPanelWaitsThenShowsTheRecord) {
    EXPECT_EQ(ShellTexts::debugPanelText(std::nullopt, std::nullopt, std::nullopt),
              "Murvel debug \u2014 waiting for input\u2026");
    ResourceSample sample;
    EXPECT_EQ(ShellTexts::debugPanelText(std::nullopt, std::nullopt, sample),
              std::string("Murvel debug \u2014 waiting for input\u2026\n") + sample.hudLine());

    DebugInfo d;
    d.appName = "gedit";
    // One character over the limit: the panel keeps 40 and puts an ellipsis in place of the rest.
    d.windowTitle = std::string(41, 'w');
    d.contextSource = ContextSource::accessibility;
    d.prefix = "hel";
    d.caretSource = "ibus";
    // Coordinates and times are rounded, not cut: 100.4 and 200.6 print as 100 and 201, and below
    // 1.4 ms and 12.6 ms print as 1 and 13.
    d.caretRect = Rect{100.4, 200.6, 2, 17};
    d.captureMillis = 1.4;
    d.predictMillis = 12.6;
    d.endToEndMillis = 95;
    d.shown = true;
    EXPECT_EQ(ShellTexts::debugPanelText(d, std::nullopt, std::nullopt),
              "Murvel debug\n"
              "app:      gedit (?)\n"
              "field:    \u2014   win: \"" +
                  std::string(40, 'w') +
                  "\u2026\"\n"
                  "url:      \u2014\n"
                  "ctx:      clip 0   screen 0   voice \u2014\n"
                  "source:   accessibility   prefix: \"hel\"\n"
                  "caret:    ibus   (100,201 2\u00d717)\n"
                  "suggest:  ?   shown: yes\n"
                  "capture:  1ms   predict: 13ms\n"
                  "end\u2192end:  95ms (incl. debounce)");

    // An empty record shows dashes for what is unknown. Its suggestion source reads "none" because
    // nothing was shown, whereas the record above was shown without a source and reads "?".
    DebugInfo bare;
    const auto text = ShellTexts::debugPanelText(bare, std::nullopt, std::nullopt);
    EXPECT_NE(text.find("app:      \u2014\n"), std::string::npos);
    EXPECT_NE(text.find("caret:    \u2014   \n"), std::string::npos);
    EXPECT_NE(text.find("suggest:  none   shown: no"), std::string::npos);
    EXPECT_NE(text.find("source:   \u2014   prefix"), std::string::npos);

    // The stored source name "mlx" is the language model here.
    DebugInfo fromModel;
    fromModel.suggestionSource = "mlx";
    fromModel.shown = true;
    EXPECT_NE(ShellTexts::debugPanelText(fromModel, std::nullopt, std::nullopt).find("suggest:  model   shown: yes"),
              std::string::npos);
}

// What the desktop tests read over the bus: the record's facts, never the
// user's words.
TEST(ShellTextsTest, TheRecordWithoutUserTextKeepsOnlyLengthsOfTheirWords) {
    EXPECT_FALSE(ShellTexts::withoutUserText(std::nullopt));
    DebugInfo d;
    d.bundleID = "org.gnome.gedit";
    // The accented letter takes two bytes in UTF-8, so the expected 6 proves that characters are
    // counted, not the 7 bytes.
    d.prefix = "secr\u00e9t";
    d.windowTitle = "Letter to Ann";
    d.documentURL = "file:///home/ann/letter.txt";
    d.clipboardChars = 16;
    const auto text = ShellTexts::debugPanelText(ShellTexts::withoutUserText(d), std::nullopt, std::nullopt);
    // The search is case-sensitive; the lower-case "ann" catches the folder name in the document
    // address.
    for (const char* word : {"secr", "Letter", "ann"}) EXPECT_EQ(text.find(word), std::string::npos) << word;
    EXPECT_NE(text.find("app:      org.gnome.gedit\n"), std::string::npos);
    EXPECT_NE(text.find("prefix: \"[6 characters]\""), std::string::npos);
    EXPECT_NE(text.find("win: \"[13 characters]\""), std::string::npos);
    EXPECT_NE(text.find("ctx:      clip 16 "), std::string::npos);
    d.appInstructionChars = 14;
    EXPECT_NE(ShellTexts::debugPanelText(d, std::nullopt, std::nullopt).find("   voice 14\n"), std::string::npos);
    // A title that was absent stays absent and does not turn into a count of zero characters.
    EXPECT_FALSE(ShellTexts::withoutUserText(DebugInfo{})->windowTitle);
}

TEST(ShellTextsTest, ResourceReportAppendsStatisticsOnlyWithAPipeline) {
    ResourceSample sample;
    const auto plain = ShellTexts::resourceReport(8ull << 30, "Model: Tiny \u2014 idle", sample, std::nullopt);
    EXPECT_EQ(plain, "Murvel resource report\nmachine RAM: " + ResourceSample::formatBytes(8ull << 30) +
                         "   Model: Tiny \u2014 idle\n" + sample.report());
    SessionStats stats;
    // The report without statistics must reappear unchanged as the start of the longer one, with a
    // blank line between the two parts.
    EXPECT_EQ(ShellTexts::resourceReport(8ull << 30, "Model: Tiny \u2014 idle", sample, stats),
              plain + "\n\n" + stats.report());
}

}  // namespace
}  // namespace murvel

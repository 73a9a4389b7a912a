/*
 * Tests how the text of a window is captured, recognised, tidied and kept. The fixture joins a
 * ScreenTextProvider to a hand-driven loop, a counting capture function and a fake recognizer, so
 * the capture count becomes the image width and then the text. The other tests call the Tesseract
 * recognizer, the tidying and the size calculation directly.
 */
#include "ScreenText/ScreenTextProvider.hpp"
#include "ScreenText/TesseractRecognizer.hpp"

#include "MurvelAppCore/ManualMainLoop.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace murvel::ScreenText {
namespace {

// Puts the image width into the text, so "text 2" shows that the result came from the second
// capture.
struct NamedRecognizer final : TextRecognizing {
    std::optional<std::string> recognize(const Image& image) const override {
        return "text " + std::to_string(image.width);
    }
    std::optional<std::string> recognizeFile(const std::filesystem::path&) const override { return std::nullopt; }
};

struct Provider : ::testing::Test {
    std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>();
    std::atomic<int> captures{0};
    // Serves as both the captured window's application and the one reported as in front; changing
    // it after a capture makes the kept text foreign.
    std::string frontmost = "editor";
    std::unique_ptr<ScreenTextProvider> provider;

    void SetUp() override {
        provider = std::make_unique<ScreenTextProvider>(
            loop,
            [this]() -> std::optional<CapturedWindow> {
                // Capture n is n pixels wide and 1 high, with four bytes a pixel: capture 2 holds
                // 8 bytes.
                int n = ++captures;
                return CapturedWindow{frontmost, Image{n, 1, std::vector<std::uint8_t>(std::size_t(n) * 4)}};
            },
            std::make_shared<NamedRecognizer>(), [this] { return std::optional<std::string>(frontmost); });
        provider->setEnabled(true);
    }
    // Runs posted work until no capture is in flight. A wait that fails after 5 seconds ends only
    // this helper, not the calling test.
    void settle() {
        while (provider->inFlight()) ASSERT_TRUE(loop->waitForPosted(std::chrono::seconds(5)));
    }
};

TEST_F(Provider, ARefreshDuringACaptureIsQueuedNotDropped) {
    provider->refresh(true);
    provider->refresh(true);  // while the first runs
    provider->refresh(true);  // folds into the same queued one
    settle();
    EXPECT_EQ(captures, 2);
    EXPECT_EQ(provider->latestText(), "text 2");
}

TEST_F(Provider, UnforcedRefreshesWithinTheTimeToLiveCaptureOnce) {
    provider->refresh(false);
    settle();
    loop->advance(std::chrono::seconds(1));
    provider->refresh(false);
    EXPECT_FALSE(provider->inFlight());
    EXPECT_EQ(captures, 1);
    loop->advance(std::chrono::seconds(2));
    // The clock is now 3 seconds past the first capture, against 1 second for the refresh that was
    // ignored.
    provider->refresh(false);
    settle();
    EXPECT_EQ(captures, 2);
}

TEST_F(Provider, TextOfOneApplicationIsNeverHandedToTheNext) {
    provider->refresh(true);
    settle();
    EXPECT_TRUE(provider->latestText());
    frontmost = "terminal";
    EXPECT_FALSE(provider->latestText());
    provider->setEnabled(false);
    provider->refresh(true);
    EXPECT_FALSE(provider->inFlight());
}

TEST(TesseractRecognizer, BadImagesGiveNothing) {
    TesseractRecognizer recognizer;
    EXPECT_FALSE(recognizer.recognize(Image{}));
    EXPECT_FALSE(recognizer.recognize(Image{100000, 100000, {}}));
    // Four pixels of four bytes need 16 bytes; 3 are given.
    EXPECT_FALSE(recognizer.recognize(Image{2, 2, std::vector<std::uint8_t>(3)}));
    EXPECT_FALSE(recognizer.recognizeFile("/nonexistent/shot.png"));
    EXPECT_EQ(tidyRecognizedText("  hello\n"), "hello");
    EXPECT_FALSE(tidyRecognizedText(" \n\t"));
    EXPECT_EQ(tidyRecognizedText(std::string(1500, 'a'))->size(), 1000u);
    EXPECT_EQ(tidyRecognizedText("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
    // The cap counts characters as a person sees them, never cutting one apart:
    // a letter with a combining accent, a family emoji of five scalars.
    EXPECT_EQ(tidyRecognizedText("e\u0301e\u0301e\u0301", 2), "e\u0301e\u0301");
    // Two families and the "x" are eleven scalars but three visible characters, so a cap of 2
    // drops just the "x".
    const std::string family = "\U0001F469\u200D\U0001F469\u200D\U0001F467";
    EXPECT_EQ(tidyRecognizedText(family + family + "x", 2), family + family);
}

}  // namespace
}  // namespace murvel::ScreenText

namespace murvel::ScreenText {
namespace {

TEST(TesseractRecognizer, ReadsAStoredScreenshot) {
    TesseractRecognizer recognizer;
    auto text =
        recognizer.recognizeFile(std::filesystem::path(MURVEL_FIXTURES_DIR) / "screentext" / "quarterly-report.png");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "Quarterly report");
}

}  // namespace
}  // namespace murvel::ScreenText

#include "ScreenText/X11WindowCapture.hpp"

namespace murvel::ScreenText {
namespace {

TEST(X11WindowCapture, LongerSideAtMost1400Pixels) {
    EXPECT_EQ(captureSize(2800, 1400).width, 1400);
    EXPECT_EQ(captureSize(2800, 1400).height, 700);
    EXPECT_EQ(captureSize(1000, 600).width, 1000);
    EXPECT_EQ(captureSize(1000, 600).height, 600);
    // Scaling by 1400/100000 would leave a height of 0.14, so it is held at 1.
    EXPECT_EQ(captureSize(100000, 10).height, 1);
}

}  // namespace
}  // namespace murvel::ScreenText

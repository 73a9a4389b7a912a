/*
 * Runs ContextCapture against a fake focused field and a fake pasteboard, and checks which text,
 * caret rectangle and auxiliary details end up in the context. Most tests shape the field through
 * the reader's members, choose a policy or setting, and then call capture() or caretBounds(). The
 * keystroke buffer is state that lasts between captures: noteTyped fills it, while resetBuffer or
 * a secure field empties it. Read counters on both fakes show when a cache was used or the field's
 * text was left alone.
 */
#include "ContextCapture/ContextCapture.hpp"
#include "FakeFieldReader.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace murvel {
namespace {

using testing::FakeFieldReader;

// Access is unrestricted and the change count stays at 1 throughout, so a second read can only
// mean that the cached snippet was dropped.
class RecordingPasteboard final : public PasteboardReading {
public:
    std::int64_t count = 1;
    std::optional<std::string> text = "copied words";
    int reads = 0;
    std::int64_t changeCount() override { return count; }
    ClipboardAccessState accessState() override { return ClipboardAccessState::unrestricted; }
    std::vector<std::string> typeIdentifiers() override { return {"text/plain"}; }
    std::optional<std::string> plainText() override {
        ++reads;
        return text;
    }
};

// Members are built in the order they are declared: the clipboard needs the pasteboard, and the
// capture needs the reader and the clipboard, so the order must stay.
struct CaptureFixture : ::testing::Test {
    std::shared_ptr<FakeFieldReader> reader = std::make_shared<FakeFieldReader>();
    std::shared_ptr<RecordingPasteboard> pasteboard = std::make_shared<RecordingPasteboard>();
    ClipboardContext clipboard{pasteboard};
    ContextCapture capture{reader, AppPolicyStore(), clipboard};

    // The override is keyed by the identifier that FakeFieldReader reports by default. With
    // another identifier the strategy would not apply to the fake field.
    static AppPolicyStore storeWith(AppPolicy::CaptureStrategy strategy) {
        AppPolicyStore store;
        store.setOverride("org.example.Editor", AppPolicy{true, strategy, AppPolicy::InsertionStrategy::auto_});
        return store;
    }
};

TEST_F(CaptureFixture, ReadsTheFieldWithItsAuxiliaryContext) {
    // setText leaves the caret at the end, 9 units in. The next line swaps in a longer value, so
    // the same caret now splits it into "Hello wor" and "ld, again".
    reader->setText("Hello wor");
    reader->text = std::string("Hello world, again");
    reader->caret = 9;
    capture.setScreenTextSource([] { return std::optional<std::string>("on screen"); });
    const auto context = capture.capture();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->textBeforeCursor, "Hello wor");
    EXPECT_EQ(context->textAfterCursor, "ld, again");
    EXPECT_EQ(context->appBundleID, "org.example.Editor");
    EXPECT_EQ(context->appName, "Editor");
    EXPECT_EQ(context->fieldRole, "AXTextArea");
    EXPECT_EQ(context->fieldLabel, "Message");
    EXPECT_EQ(context->windowTitle, "Draft");
    EXPECT_EQ(context->clipboardText, std::nullopt);  // clipboard context is off by default
    EXPECT_EQ(context->screenText, "on screen");
    // The rectangle is the one for index 9, which shows that the caret's own index was passed on
    // to the reader.
    EXPECT_EQ(context->caretBounds, FakeFieldReader::rectAt(9));
    EXPECT_EQ(context->caretSource, "glyph⁻¹.maxX");
    EXPECT_EQ(context->style.fontName, "DejaVu Sans");
    EXPECT_EQ(context->source, ContextSource::accessibility);

    capture.setIncludeAppContext(false);
    capture.setIncludeClipboard(true);
    const auto bare = capture.capture();
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->appName, std::nullopt);
    EXPECT_EQ(bare->fieldLabel, std::nullopt);
    EXPECT_EQ(bare->windowTitle, std::nullopt);
    EXPECT_EQ(bare->appBundleID, "org.example.Editor");  // the identifier is not auxiliary
    EXPECT_EQ(bare->clipboardText, "copied words");
}

TEST_F(CaptureFixture, WindowsCountUTF16UnitsAroundTheCaret) {
    // A caret 100 units into a 10,000-unit value: 100 before, 512 after.
    reader->text = std::string(10'000, 'a');
    reader->caret = 100;
    auto context = capture.capture();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->textBeforeCursor.size(), 100u);
    EXPECT_EQ(context->textAfterCursor.size(), 512u);

    // Here 9,000 units stand before the caret and 1,000 after it, so both default limits cut: 2048
    // before and 512 after.
    reader->caret = 9'000;
    context = capture.capture();
    EXPECT_EQ(context->textBeforeCursor.size(), 2048u);
    EXPECT_EQ(context->textAfterCursor.size(), 512u);

    // Past the end: clamped, nothing after the caret, and the rectangle asked at the end.
    reader->text = std::string("short");
    reader->caret = 99;
    context = capture.capture();
    EXPECT_EQ(context->textBeforeCursor, "short");
    EXPECT_EQ(context->textAfterCursor, "");
    EXPECT_EQ(context->caretBounds, FakeFieldReader::rectAt(5));

    // A negative caret is clamped to 0, so the whole value counts as text after it.
    reader->caret = -4;
    context = capture.capture();
    EXPECT_EQ(context->textBeforeCursor, "");
    EXPECT_EQ(context->textAfterCursor, "short");
}

TEST_F(CaptureFixture, AWindowEdgeInsideASurrogatePairStillGivesValidText) {
    // "😀" is two UTF-16 units; a window of 3 units before the caret starts inside it.
    reader->text = std::string("😀ab");
    // The pair takes units 0 and 1, "a" is 2 and "b" is 3. The window starts at 4 - 3 = 1, between
    // the two halves. The checks leave open what becomes of the split character and ask only for
    // valid UTF-8 that ends in "ab".
    reader->caret = 4;
    capture.setWindows(3, 512);
    const auto context = capture.capture();
    ASSERT_TRUE(context);
    EXPECT_TRUE(Unicode::isValidUTF8(context->textBeforeCursor));
    EXPECT_TRUE(context->textBeforeCursor.ends_with("ab"));
}

TEST_F(CaptureFixture, SecureFieldsYieldNothingAndEmptyTheBuffer) {
    struct Case {
        const char* name;
        std::optional<std::string> subrole;
        ContentPurpose purpose;
    };
    const Case cases[] = {
        {"secure subrole", "AXSecureTextField", ContentPurpose::freeForm},
        {"password purpose", std::nullopt, ContentPurpose::password},
        {"PIN purpose", std::nullopt, ContentPurpose::pin},
    };
    for (const auto& c : cases) {
        // Both strategies are tried because the secure check has to win on the keystroke path as
        // well as on the path that reads the field.
        for (auto strategy : {AppPolicy::CaptureStrategy::auto_, AppPolicy::CaptureStrategy::keystrokeBuffer}) {
            SCOPED_TRACE(c.name);
            // Back to an ordinary field first: the row before left it secure, and noteTyped would
            // then add nothing for the secure step to clear.
            reader->subroleValue = std::nullopt;
            reader->purpose = ContentPurpose::freeForm;
            capture.setPolicyStore(storeWith(strategy));
            capture.noteTyped("abc");
            ASSERT_EQ(capture.buffer().text(), "abc");
            reader->subroleValue = c.subrole;
            reader->purpose = c.purpose;
            EXPECT_EQ(capture.caretBounds(), std::nullopt);
            EXPECT_EQ(capture.capture(), std::nullopt);
            EXPECT_EQ(capture.buffer().text(), "");
            // Typing a secret never adds to the buffer either.
            capture.noteTyped("secret");
            EXPECT_EQ(capture.buffer().text(), "");
        }
    }
}

TEST_F(CaptureFixture, NothingForADisabledApplicationOrWithoutAFocusedElement) {
    AppPolicyStore store;
    store.setOverride("org.example.Editor",
                      AppPolicy{false, AppPolicy::CaptureStrategy::auto_, AppPolicy::InsertionStrategy::auto_});
    capture.setPolicyStore(store);
    EXPECT_EQ(capture.capture(), std::nullopt);
    // The default policies come back before the focus is taken away, so the second half fails for
    // the missing focus and not for the disabled application.
    capture.setPolicyStore(AppPolicyStore());
    reader->focused = false;
    EXPECT_EQ(capture.capture(), std::nullopt);
    EXPECT_EQ(capture.caretBounds(), std::nullopt);
}

// When the capture takes the keystroke buffer instead of the field's text.
TEST_F(CaptureFixture, FallsBackToTheKeystrokeBuffer) {
    struct Case {
        const char* name;
        AppPolicy::CaptureStrategy strategy;
        bool exposesValue;
        bool exposesCaret;
        std::optional<std::string> role;
        bool expectBuffer;  // else the field's own text
        // Checked before expectBuffer, so a row that sets it says nothing about the source.
        bool expectNothing;
    };
    const Case cases[] = {
        {"policy keystrokeBuffer although the value is readable", AppPolicy::CaptureStrategy::keystrokeBuffer, true,
         true, "AXTextArea", true, false},
        {"policy accessibility without a value", AppPolicy::CaptureStrategy::accessibility, false, true, "AXTextField",
         true, false},
        {"policy auto without a caret", AppPolicy::CaptureStrategy::auto_, true, false, "AXTextField", true, false},
        {"policy auto with value and caret", AppPolicy::CaptureStrategy::auto_, true, true, "AXTextField", false,
         false},
        {"buffer path in a button", AppPolicy::CaptureStrategy::auto_, false, true, "AXButton", false, true},
        {"buffer path without a role", AppPolicy::CaptureStrategy::keystrokeBuffer, true, true, std::nullopt, false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture object outlives the rows. Without the reset a later row would find
        // "typedtyped" in the buffer.
        capture.resetBuffer();
        capture.setPolicyStore(storeWith(c.strategy));
        reader->roleValue = c.role;
        reader->setText("field text");
        // This has to follow setText, which sets both the text and the caret. An empty optional
        // stands for an application that does not expose the value; an empty string would be a
        // readable, empty field.
        if (!c.exposesValue) reader->text.reset();
        if (!c.exposesCaret) reader->caret.reset();
        capture.noteTyped("typed");
        const auto context = capture.capture();
        if (c.expectNothing) {
            EXPECT_EQ(context, std::nullopt);
            continue;
        }
        ASSERT_TRUE(context);
        if (c.expectBuffer) {
            EXPECT_EQ(context->source, ContextSource::keystrokeBuffer);
            EXPECT_EQ(context->textBeforeCursor, "typed");
            EXPECT_EQ(context->textAfterCursor, "");
            EXPECT_EQ(context->selectedText, "");
            EXPECT_TRUE(context->style.isEmpty());
            // The label still comes from the reader: the buffer replaces only the field's text,
            // selection and style, not its auxiliary context.
            EXPECT_EQ(context->fieldLabel, "Message");
        } else {
            EXPECT_EQ(context->source, ContextSource::accessibility);
            EXPECT_EQ(context->textBeforeCursor, "field text");
        }
    }
}

// One field loses its sources step by step: first the exact caret rectangle and the frame, then
// the caret index. After that a cursor location and text from the tree are added, to show which
// source is preferred at each point.
TEST_F(CaptureFixture, BufferContextCaretComesFromTheCaretOrTheFrame) {
    capture.setPolicyStore(storeWith(AppPolicy::CaptureStrategy::keystrokeBuffer));
    // An empty buffer still gives a context.
    auto context = capture.capture();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->textBeforeCursor, "");
    EXPECT_EQ(context->caretSource, "glyph⁻¹.maxX");

    // With neither an exact rectangle nor a frame the reader returns no caret at all. The context
    // is still made, without bounds, and its source reads "frame".
    reader->exposesCaretRect = false;
    reader->frameValue = std::nullopt;
    context = capture.capture();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->caretBounds, std::nullopt);
    EXPECT_EQ(context->caretSource, "frame");

    // Without a caret index the rectangle is derived from the frame: its left edge moves from 10
    // to 14 and its top from 20 to 23, with a thin caret 1 wide and 16 high.
    reader->caret.reset();
    reader->frameValue = Rect{10, 20, 300, 24};
    context = capture.capture();
    EXPECT_EQ(context->caretBounds, (Rect{14, 23, 1, 16}));
    EXPECT_EQ(context->caretSource, "frame");
    EXPECT_FALSE(context->canDrawInlineGhost() && !context->textBeforeCursor.empty());

    // A browser sends no text but its cursor location: the ghost can go there.
    reader->cursorLocation = Rect{151, 181, 1, 21};
    capture.noteTyped("See you tomo");
    context = capture.capture();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->caretBounds, (Rect{151, 181, 1, 21}));
    EXPECT_EQ(context->caretSource, "ibus.cursor-location");
    EXPECT_TRUE(context->canDrawInlineGhost());
    EXPECT_EQ(capture.caretBounds(), (Rect{151, 181, 1, 21}));

    // Its text before the caret from the tree, when that shows every typed key.
    reader->treeTextBefore = "Dear Ann,\nSee you tomo";
    // The tree's text ends with the typed "See you tomo", so it is accepted and adds the line
    // before it. One key behind, it no longer ends that way, and the buffer's text is used
    // instead.
    EXPECT_EQ(capture.capture()->textBeforeCursor, "Dear Ann,\nSee you tomo");
    reader->treeTextBefore = "Dear Ann,\nSee you tom";  // from before the last key
    EXPECT_EQ(capture.capture()->textBeforeCursor, "See you tomo");
    // The limit applies to text from the tree too: 4 units leave only "tomo".
    capture.setWindows(4, 0);
    reader->treeTextBefore = "Dear Ann,\nSee you tomo";
    EXPECT_EQ(capture.capture()->textBeforeCursor, "tomo");
}

TEST_F(CaptureFixture, CaretBoundsOnlyForAPreciseRectangle) {
    reader->setText("abc");
    // setText put the caret after the third unit, so index 3 is asked for.
    EXPECT_EQ(capture.caretBounds(), FakeFieldReader::rectAt(3));
    reader->exposesCaretRect = false;  // the reader can only estimate from the frame
    EXPECT_EQ(capture.caretBounds(), std::nullopt);
    reader->exposesCaretRect = true;
    // No index and no cursor location are left here, so nothing precise can be given even though
    // exact rectangles are on again.
    reader->caret.reset();
    EXPECT_EQ(capture.caretBounds(), std::nullopt);
    EXPECT_EQ(reader->captures, 0);  // the caret alone never reads the text
}

TEST_F(CaptureFixture, SwitchingTheClipboardOffForgetsTheCachedSnippet) {
    capture.setIncludeClipboard(true);
    EXPECT_EQ(capture.capture()->clipboardText, "copied words");
    EXPECT_EQ(pasteboard->reads, 1);
    // The result is dropped on purpose; only the read count after it matters.
    capture.capture();
    EXPECT_EQ(pasteboard->reads, 1);  // cached for the change count
    capture.setIncludeClipboard(false);
    EXPECT_EQ(capture.capture()->clipboardText, std::nullopt);
    capture.setIncludeClipboard(true);
    EXPECT_EQ(pasteboard->reads, 1);  // nothing read until the next capture
    EXPECT_EQ(capture.capture()->clipboardText, "copied words");
    // The change count never moved, so this second read proves that switching the clipboard off
    // cleared the cache.
    EXPECT_EQ(pasteboard->reads, 2);
}

}  // namespace
}  // namespace murvel

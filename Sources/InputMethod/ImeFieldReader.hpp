#pragma once

// Reads the focused field from what the input method knows (client, purpose,
// surrounding text, cursor location), and from the accessibility tree, when
// there is one, for what IBus cannot tell: role (the password role), label,
// window title, document, style, and the field's frame for clients whose
// cursor location is unusable (GTK 4).
//
// The tree is read once per focus change, on the accessibility thread; until
// that snapshot is back the reader answers from IBus alone.

#include "ContextCapture/FieldReader.hpp"
#include "InputMethod/AccessibilityThread.hpp"
#include "InputMethod/AppIdentity.hpp"
#include "InputMethod/FontFit.hpp"
#include "InputMethod/ImeSession.hpp"
#include "InputMethod/TreeTextScheduler.hpp"
#include "MurvelAppCore/MainLoop.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace murvel::InputMethod {

// The screen origin of the focused top-level window, for toolkits that report
// positions relative to it (GTK 4 on X11); nothing when unknown. Called on the
// accessibility thread.
using WindowOrigin = std::function<std::optional<Point>()>;

// What the tree says about the focused field.
struct FieldSnapshot {
    std::optional<FrontmostApplication> app;
    std::optional<std::string> role;
    bool secure = false;
    std::optional<std::string> label, title, document;
    std::optional<std::string> toolkit;  // as the application names it ("GTK", "Gecko")
    std::optional<Rect> frame;  // screen coordinates
    TextStyle style;
};
// Reads it; nothing while the tree's focus is on no object. `windowRelative`:
// the toolkit places objects relative to the window (GTK 4), so the frame
// needs the window's origin.
std::optional<FieldSnapshot> readFieldSnapshot(AccessibleDesktop& desktop, bool windowRelative,
                                               const WindowOrigin& windowOrigin);

class ImeFieldReader final : public FieldReader, private TreeTextSource {
public:
    // `loop` times the reads of the tree; null: the GLib main loop.
    ImeFieldReader(ImeSession& session, std::shared_ptr<AccessibilityRunner> accessibility = nullptr,
                   WindowOrigin windowOrigin = nullptr, std::shared_ptr<MainLoop> loop = nullptr);
    ~ImeFieldReader() override;
    ImeFieldReader(const ImeFieldReader&) = delete;
    ImeFieldReader& operator=(const ImeFieldReader&) = delete;

    // The application's desktop-file id once resolved for this focus, else
    // the one this client had before, else its program name.
    std::optional<FrontmostApplication> frontmostApplication() override;
    bool hasFocusedElement() override;
    std::optional<std::string> role() override;
    // Whether the field has several lines, once the tree has said; none until then.
    std::optional<bool> fieldIsMultiLine();
    std::optional<std::string> subrole() override;
    ContentPurpose contentPurpose() override;
    std::optional<std::string> fieldLabel() override;
    std::optional<std::string> windowTitle() override;
    std::optional<std::string> documentURL() override;
    std::optional<std::string> value() override;
    std::optional<std::int64_t> caretIndex() override;
    std::optional<std::string> selectedText() override;
    std::optional<CaretRect> caretRect(std::int64_t caret) override;
    // The IBus cursor location of a client that sends no surrounding text.
    std::optional<CaretRect> caretRectWithoutIndex() override;
    // From the tree, read after the caret's last move.
    std::optional<std::string> textBeforeCaretWithoutIndex() override;
    // Where a ghost window goes for `caret`, the pipeline's: for a client
    // whose text is read from the tree, the caret of the current text (the
    // tree's, read since the last key, or the client's own report, made
    // since then); nothing until one of them has come, since a browser's
    // report lags behind its keys (Chromium's stays at the line's start).
    // Other clients: `caret`.
    std::optional<Rect> overlayPlace(const Rect& caret);
    std::optional<Rect> frame() override;
    TextStyle textStyle(std::int64_t caret) override;

    // Resolves the application's identity once per focus change, off the
    // main loop when there is an accessibility thread. Null: program names.
    void setIdentityResolver(std::shared_ptr<AppIdentityResolver> resolver) { resolver_ = std::move(resolver); }
    // Whether one of this process's own windows has the keyboard focus, as
    // its toolkit knows it; consulted for Qt clients until the identity is in.
    void setOwnWindowFocused(std::function<bool()> focused) { ownWindowFocused_ = std::move(focused); }
    // Asks for the identity of the field just focused.
    void noteFocusChanged();
    // A key reached the pipeline: whatever the tree said of the text is old.
    void noteKey(const KeyPress& press);
    // A pointer button was pressed (a click may have moved the caret): the
    // keys typed since the focus are no longer known to end the text before
    // it, and what the tree said is old. The client's caret report is old
    // too until it changes (Gecko reports a clicked caret only with its next
    // key): the tree is read for the caret once the click has reached it.
    void noteClick();
    // Called when the caret of a field read from the tree moved with no key
    // before it (a click, a scroll): the keys typed since the focus are no
    // longer the text before it, and a ghost there continues nothing.
    void setOnCaretJumped(std::function<void()> jumped) { onCaretJumped_ = std::move(jumped); }
    // Called when a read of the tree brought a new text or caret (the ghost
    // moves there, or goes where the caret went elsewhere).
    void setOnTreeText(std::function<void()> changed) { tree_.setOnTreeText(std::move(changed)); }
    // The field's text or caret moved: a font fitted to its glyphs is worked
    // out as its line grows, ready before a ghost asks for the style.
    void noteCaretMoved();
    // The field belongs to one of Murvel's own windows: its keys are not ours.
    bool isOwnApplication();
    // How this desktop measures text, to name the font of a field whose tree
    // gives none from its glyphs' places. Unset: such a field has no font.
    void setFontMeasure(FontMeasure measure) { fontMeasure_ = std::move(measure); }
    // The width of text in the ghost's own font, for a field whose font is not known (yet).
    using TextWidth = std::function<double(std::string_view text, const Rect& caret, const TextStyle& style)>;
    void setGhostTextWidth(TextWidth width) { ghostTextWidth_ = std::move(width); }
    // Asks the tree for the caret's line (the glyph beside the caret and the
    // line's ends, in screen coordinates) and hands it to `done` on the main
    // loop: for GTK 4, whose caret rectangle is as tall as a text view, and for
    // a field whose text is not known. Nothing when the tree cannot tell;
    // `done` is not called when the reader is gone.
    void readCaretLine(std::function<void(std::optional<MeasuredLine>)> done);
    // The clock the pause after the last key is timed by (tests set their own).
    void setClock(std::function<std::chrono::steady_clock::time_point()> now) {
        tree_.setClock(now);
        now_ = std::move(now);
    }

private:
    void requestIdentity();
    // Asks the tree where the characters before the caret are, and fits the
    // font the snapshot lacks to them; a few times per focus at most, again
    // once a short first run has grown to a full one.
    void requestFontFit(const FieldSnapshot& snapshot);
    // The same, starting afresh for a new focus.
    void refreshFontFit(const FieldSnapshot& snapshot);

    // The text around the caret and the caret's place, read from the tree
    // (TreeTextScheduler), for the clients whose IBus report of them cannot
    // be trusted or is missing.
    bool readsTextFromTree() override;
    void treeTextWanted() override;
    bool treeReadsLoseFastKeys() override;
    std::uint64_t focusGeneration() override;
    void readTreeText(std::function<void(TreeTextRead)> done) override;
    // The tree's text, read since the caret's last move, of a field whose text may be used.
    const TreeTextScheduler::Text* freshTreeText();
    std::function<std::chrono::steady_clock::time_point()> now_ = [] { return std::chrono::steady_clock::now(); };
    std::optional<Rect> lastCursor_;
    // Keys whose caret report has not come yet.
    int keysSinceCursor_ = 0;
    bool clickSinceCursor_ = false;
    // The client's text changes since its caret report last changed (a hash
    // of the text and caret tells them apart): a report that stays put while
    // the text changes is not where the caret is.
    std::size_t lastTextSeen_ = 0;
    int textChangesSinceCursor_ = 0;
    // GNOME Shell's path: the client's text before its latest change, and now.
    std::optional<FieldText> shellTextBefore_, shellTextNow_;
    // The screen caret of GNOME Shell's path, where it can be trusted.
    std::optional<Rect> shellCaret();
    std::function<void()> onCaretJumped_;

    // The snapshot of the current field, or null while there is none; asks
    // for one when the focus changed since the last request.
    const FieldSnapshot* snapshot();
    // Whether the snapshot's "secret" may be the field focused before.
    bool treeMayLagBehind() const;
    std::chrono::steady_clock::time_point snapshotAt_{};
    int secureRereads_ = 0;

    ImeSession& session_;
    std::shared_ptr<AccessibilityRunner> accessibility_;
    WindowOrigin windowOrigin_;
    bool pending_ = false;  // a request is out
    std::uint64_t snapshotFor_ = 0;
    std::optional<FieldSnapshot> snapshot_;
    FontMeasure fontMeasure_;
    TextWidth ghostTextWidth_;
    bool fitPending_ = false;
    std::uint64_t fitFor_ = 0;  // the focus the fit below belongs to
    int fitAttempts_ = 0;
    std::optional<FittedFont> fitted_;
    std::size_t fittedOver_ = 0;  // characters the fit measured
    std::shared_ptr<AppIdentityResolver> resolver_;
    std::function<bool()> ownWindowFocused_;
    std::uint64_t identityFor_ = 0;
    bool identityRequested_ = false, identityKnown_ = false;
    std::optional<FrontmostApplication> identity_;
    // The last identity of each GTK client (their names carry the program).
    std::map<std::string, FrontmostApplication> identityByClient_;
    // The program's entry, while the identity of this focus is not in yet.
    std::uint64_t provisionalFor_ = 0;
    std::optional<FrontmostApplication> provisional_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    // Last: its timer is stopped before the rest goes.
    TreeTextScheduler tree_;
};

// The tag of a caret placed from GTK 4's widget-relative IBus cursor location
// and the field's frame.
inline constexpr std::string_view gtk4CaretSource = "ibus.cursor-location+frame";
// GTK 4's cursor location: the caret's x inside the entry's text, which
// starts this far into the entry's frame.
inline constexpr double gtk4TextInset = 9;
std::optional<Rect> gtk4CaretRect(const Rect& cursorLocation, const Rect& screenFrame);

// The tree's focused text around the caret, at most `before` and `after`
// characters each side, and the caret's place (readCaretGlyph); nothing for a
// password field or without a caret.
std::optional<TextAroundCaret> readTextAroundCaret(AccessibleDesktop& desktop, int before, int after);

// The characters before the caret of the tree's focused text, at most
// `limit`, with their screen extents; an empty run when the tree gives none.
GlyphRun readGlyphsBeforeCaret(AccessibleDesktop& desktop, int limit);

// The caret's line in the tree's focused text: the glyph before the caret
// (after it at a line's start), 1 wide at the caret's side, in screen
// coordinates or, `windowRelative`, its window's; nothing when it has no height.
std::optional<Rect> readCaretGlyph(AccessibleDesktop& desktop, bool windowRelative);
// The caret's line in the tree's focused text (readCaretGlyph), and where its
// first character begins and its last ends, where they lie on the caret's
// line; nothing without the glyph.
std::optional<MeasuredLine> readCaretLineExtents(AccessibleDesktop& desktop, bool windowRelative);

}  // namespace murvel::InputMethod

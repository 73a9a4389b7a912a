#include "InputMethod/ImeFieldReader.hpp"

#include "InputMethod/AccessibleFieldReader.hpp"
#include "InputMethod/GLibMainLoop.hpp"
#include "InputMethod/ImeTrace.hpp"

#include "MurvelBase/Unicode.hpp"
#include "MurvelCore/FieldClassification.hpp"
#include "MurvelCore/Version.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace murvel::InputMethod {

ImeFieldReader::ImeFieldReader(ImeSession& session, std::shared_ptr<AccessibilityRunner> accessibility,
                               WindowOrigin windowOrigin, std::shared_ptr<MainLoop> loop)
    : session_(session),
      accessibility_(std::move(accessibility)),
      windowOrigin_(std::move(windowOrigin)),
      tree_(*this, loop ? std::move(loop) : std::make_shared<GLibMainLoop>()) {}

ImeFieldReader::~ImeFieldReader() = default;

std::optional<FieldSnapshot> readFieldSnapshot(AccessibleDesktop& desktop, bool windowRelative,
                                               const WindowOrigin& windowOrigin) {
    // A shared pointer that does not own: the reader lives only for this call.
    AccessibleFieldReader reader(std::shared_ptr<AccessibleDesktop>(&desktop, [](AccessibleDesktop*) {}));
    // Accessibility's focus events may come after the IBus focus change.
    if (!reader.hasFocusedElement()) return std::nullopt;
    FieldSnapshot s;
    s.app = reader.frontmostApplication();
    if (s.app && !s.app->bundleID) s.app.reset();
    s.role = reader.role();
    s.secure = FieldClassification::isSecure(reader.subrole());
    s.label = reader.fieldLabel();
    s.title = reader.windowTitle();
    s.document = reader.documentURL();
    if (auto object = desktop.focused()) s.toolkit = object->toolkitName();
    s.frame = reader.frame();
    if (s.frame && windowRelative) {
        auto origin = windowOrigin ? windowOrigin() : std::nullopt;
        if (origin) {
            s.frame->x += origin->x;
            s.frame->y += origin->y;
        } else {
            s.frame.reset();
        }
    }
    if (auto caret = reader.caretIndex()) s.style = reader.textStyle(*caret);
    return s;
}

const FieldSnapshot* ImeFieldReader::snapshot() {
    const FieldState& f = session_.field();
    if (!accessibility_ || !f.hasField()) return nullptr;
    const std::uint64_t generation = session_.focusGeneration();
    if (snapshot_ && snapshotFor_ == generation && !treeMayLagBehind()) return &*snapshot_;
    // One request at a time; again when the last one found the tree's focus
    // not there yet.
    if (pending_) return snapshot_ && snapshotFor_ == generation ? &*snapshot_ : nullptr;
    if (snapshot_ && snapshotFor_ == generation) {
        ++secureRereads_;
        imeTrace("accessibility snapshot: read again, the tree said secret where IBus did not");
    }
    pending_ = true;
    std::weak_ptr<int> alive = alive_;
    const bool windowRelative = f.profile().treeWindowRelative;
    WindowOrigin origin = windowOrigin_;
    const auto submitted = std::chrono::steady_clock::now();
    accessibility_->submit([this, alive, generation, windowRelative, origin, submitted](AccessibleDesktop& desktop) {
        const auto started = std::chrono::steady_clock::now();
        auto found = readFieldSnapshot(desktop, windowRelative, origin);
        const auto read = std::chrono::steady_clock::now();
        return std::function<void()>([this, alive, generation, found = std::move(found), submitted, started, read] {
            if (!alive.lock()) return;
            pending_ = false;
            auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
            if (!found) imeTrace("accessibility snapshot: no focused field (waited %lld ms, read in %lld ms)", ms(started - submitted), ms(read - started));
            if (!found || session_.focusGeneration() != generation) return;
            if (snapshotFor_ != generation) secureRereads_ = 0;
            snapshotFor_ = generation;
            snapshot_ = std::move(found);
            snapshotAt_ = now_();
            session_.focusedClient().treeNamed(generation, snapshot_->toolkit,
                                               snapshot_->app ? snapshot_->app->name : std::nullopt);
            imeTrace("accessibility snapshot role %s secure %d frame %s font %s %.1f weight %d italic %d (waited %lld ms, read in %lld ms)",
                     snapshot_->role.value_or("-").c_str(), int(snapshot_->secure), snapshot_->frame ? "yes" : "no",
                     snapshot_->style.fontName.value_or("-").c_str(), snapshot_->style.fontSize.value_or(0),
                     snapshot_->style.fontWeight.value_or(0), int(snapshot_->style.italic), ms(started - submitted),
                     ms(read - started));
        });
    });
    if (snapshot_ && snapshotFor_ == generation) return &*snapshot_;  // an inline runner answers at once
    return nullptr;
}

bool ImeFieldReader::treeMayLagBehind() const {
    // The tree's focus event can come after IBus's: read right after the focus
    // moved from a password field, it names that one. Where IBus says the
    // field holds no secret, a secret from the tree is asked again a few times.
    constexpr int mostRereads = 5;
    constexpr std::chrono::milliseconds rereadAfter{150};
    return snapshot_ && snapshot_->secure && !session_.field().isSecure() && secureRereads_ < mostRereads &&
           now_() - snapshotAt_ >= rereadAfter;
}

std::optional<Rect> gtk4CaretRect(const Rect& location, const Rect& frame) {
    if (!(location.x >= 0) || location.x > frame.width) return std::nullopt;
    const double height = std::max(frame.height - 12, 10.0);
    return Rect{frame.x + gtk4TextInset + location.x, frame.y + (frame.height - height) / 2, 1, height};
}

void ImeFieldReader::noteFocusChanged() {
    requestIdentity();
    lastCursor_.reset();
    lastTextSeen_ = 0;
    textChangesSinceCursor_ = 0;
    shellTextBefore_.reset();
    shellTextNow_.reset();
    keysSinceCursor_ = 0;
    clickSinceCursor_ = false;
    tree_.noteFocusChanged();
}

std::optional<TextAroundCaret> readTextAroundCaret(AccessibleDesktop& desktop, int before, int after) {
    auto object = desktop.focused();
    if (!object || !object->hasState(AccessibleState::focused) || !object->hasText()) return std::nullopt;
    if (auto role = object->roleName(); !role || isSecureRoleName(*role)) return std::nullopt;
    auto caret = object->caretOffset();
    if (!caret || *caret < 0) return std::nullopt;
    TextAroundCaret found;
    auto head = object->text(std::max(0, *caret - before), *caret);
    if (!head) return std::nullopt;
    found.before = std::move(*head);
    // Gecko gives nothing for a range that reaches past the text's end.
    const auto count = object->characterCount();
    const int end = count && *count >= *caret ? std::min(*count, *caret + after) : *caret + after;
    found.after = object->text(*caret, end).value_or("");
    found.caret = readCaretGlyph(desktop, false);
    return found;
}

namespace {

// What the capture reads around the caret of a field read from the tree.
constexpr int treeTextBefore = 2048, treeTextAfter = 512;

}  // namespace

bool ImeFieldReader::readsTextFromTree() {
    const FieldState& f = session_.field();
    if (!accessibility_ || !f.hasField() || f.isSecure() || f.profile().sendsTextUnasked) return false;
    if (!f.haveSurroundingText) return true;
    return session_.focusedClient().textFromTree();
}

void ImeFieldReader::noteKey(const KeyPress& press) {
    // Escape and a modifier alone change neither the text nor the caret.
    if (press.key.kind != KeyKind::escape && press.key.kind != KeyKind::modifierOnly) {
        // Where a report may stand for several keys (Chromium's comes late,
        // or not at all), the next one is taken for all of them.
        const int mostKeysAwaited = session_.focusedClient().reportsCaretEachKey() ? 16 : 1;
        keysSinceCursor_ = std::min(keysSinceCursor_ + 1, mostKeysAwaited);
    }
    tree_.noteKey(press.key);
}

void ImeFieldReader::noteClick() {
    // The client reports the clicked caret only with its next key (Gecko):
    // its tree knows it at once.
    clickSinceCursor_ = true;
    tree_.noteClick();
}

void ImeFieldReader::treeTextWanted() {
    snapshot();  // its role says whether the text may be used at all
}

bool ImeFieldReader::treeReadsLoseFastKeys() {
    return session_.focusedClient().treeReadsLoseFastKeys();
}

std::uint64_t ImeFieldReader::focusGeneration() {
    return session_.focusGeneration();
}

void ImeFieldReader::readTreeText(std::function<void(TreeTextRead)> done) {
    const auto submitted = std::chrono::steady_clock::now();
    accessibility_->submit([done = std::move(done), submitted](AccessibleDesktop& desktop) {
        const auto started = std::chrono::steady_clock::now();
        auto found = readTextAroundCaret(desktop, treeTextBefore, treeTextAfter);
        const auto read = std::chrono::steady_clock::now();
        return std::function<void()>([done, found = std::move(found), submitted, started, read]() mutable {
            done(TreeTextRead{std::move(found), started - submitted, read - started});
        });
    });
}

const TreeTextScheduler::Text* ImeFieldReader::freshTreeText() {
    if (!readsTextFromTree()) return nullptr;
    const TreeTextScheduler::Text* t = tree_.current();
    if (!t) return nullptr;
    if (const FieldSnapshot* s = snapshot(); !s || s->secure) return nullptr;
    return t;
}

std::optional<std::string> ImeFieldReader::textBeforeCaretWithoutIndex() {
    const TreeTextScheduler::Text* t = freshTreeText();
    return t ? std::optional<std::string>(t->before) : std::nullopt;
}

void ImeFieldReader::requestIdentity() {
    const FieldState& f = session_.field();
    if (!resolver_ || !f.hasField()) return;
    const std::uint64_t generation = session_.focusGeneration();
    if (identityRequested_ && identityFor_ == generation) return;
    identityFor_ = generation;
    identityRequested_ = true;
    identityKnown_ = false;
    identity_.reset();
    IdentityQuery query;
    if (std::string program = clientProgramName(f.clientName); !program.empty()) query.programName = program;
    const std::string client = f.profile().nameIsShared ? std::string() : f.clientName;
    std::weak_ptr<int> alive = alive_;
    auto resolver = resolver_;
    auto job = [this, alive, generation, client, query, resolver](AccessibleDesktop* desktop) mutable {
        if (desktop) {
            // Only a tree focus that is really there names the process.
            if (auto focused = desktop->focused(); focused && focused->hasState(AccessibleState::focused)) {
                query.accessiblePid = focused->processID();
                query.accessibleName = focused->applicationName();
            }
        }
        auto found = resolver->resolve(query);
        return std::function<void()>([this, alive, generation, client, found = std::move(found)] {
            if (!alive.lock() || identityFor_ != generation) return;
            identityKnown_ = true;
            identity_ = found;
            session_.focusedClient().identityNamed(generation, found ? found->bundleID : std::nullopt);
            if (found && !client.empty()) identityByClient_[client] = *found;
            imeTrace("application %s", found && found->bundleID ? found->bundleID->c_str() : "-");
        });
    };
    if (accessibility_) {
        accessibility_->submit([job](AccessibleDesktop& desktop) mutable { return job(&desktop); });
    } else if (auto then = job(nullptr)) {
        then();
    }
}

bool ImeFieldReader::isOwnApplication() {
    const FieldState& f = session_.field();
    if (!f.hasField()) return false;
    requestIdentity();
    if (identityKnown_ && identityFor_ == session_.focusGeneration())
        return identity_ && identity_->bundleID == kApplicationIdentifier;
    return f.profile().nameIsShared && ownWindowFocused_ && ownWindowFocused_();
}

std::optional<FrontmostApplication> ImeFieldReader::frontmostApplication() {
    if (session_.field().hasField() && resolver_) {
        requestIdentity();
        if (identityKnown_ && identityFor_ == session_.focusGeneration() && identity_) return identity_;
        if (auto known = identityByClient_.find(session_.field().clientName); known != identityByClient_.end())
            return known->second;
        // Meanwhile the program's installed entry, so that the first keys of
        // a field already meet that application's switch and voice.
        if (provisionalFor_ != session_.focusGeneration()) {
            provisionalFor_ = session_.focusGeneration();
            IdentityQuery query;
            if (std::string program = clientProgramName(session_.field().clientName); !program.empty())
                query.programName = program;
            provisional_ = resolver_->resolveFromReadEntries(query);
        }
        if (provisional_) return provisional_;
    }
    if (const FieldSnapshot* s = snapshot(); s && s->app) return s->app;
    std::string program = clientProgramName(session_.field().clientName);
    if (program.empty()) return std::nullopt;
    return FrontmostApplication{program, program};
}

bool ImeFieldReader::hasFocusedElement() {
    return session_.field().hasField();
}

std::optional<std::string> ImeFieldReader::role() {
    if (!session_.field().hasField()) return std::nullopt;
    if (const FieldSnapshot* s = snapshot(); s && s->role) return s->role;
    // IBus attaches only to text inputs.
    return std::string(FieldClassification::textEntryRoles[0]);
}

std::optional<bool> ImeFieldReader::fieldIsMultiLine() {
    if (!session_.field().hasField()) return std::nullopt;
    const FieldSnapshot* s = snapshot();
    if (!s || !s->role) return std::nullopt;
    return *s->role == FieldClassification::textEntryRoles[1];
}

std::optional<std::string> ImeFieldReader::subrole() {
    if (!session_.field().hasField()) return std::nullopt;
    if (session_.field().isSecure()) return std::string(FieldClassification::secureSubrole);
    if (const FieldSnapshot* s = snapshot(); s && s->secure) return std::string(FieldClassification::secureSubrole);
    return std::nullopt;
}

ContentPurpose ImeFieldReader::contentPurpose() {
    switch (session_.field().purpose) {
        case 0:
            return ContentPurpose::freeForm;
        case purposePassword:
            return ContentPurpose::password;
        case purposePin:
            return ContentPurpose::pin;
        default:
            return ContentPurpose::other;
    }
}

std::optional<std::string> ImeFieldReader::fieldLabel() {
    const FieldSnapshot* s = snapshot();
    return s ? s->label : std::nullopt;
}

std::optional<std::string> ImeFieldReader::windowTitle() {
    const FieldSnapshot* s = snapshot();
    return s ? s->title : std::nullopt;
}

std::optional<std::string> ImeFieldReader::documentURL() {
    const FieldSnapshot* s = snapshot();
    return s ? s->document : std::nullopt;
}

std::optional<std::string> ImeFieldReader::value() {
    const FieldState& f = session_.field();
    if (!f.hasField()) return std::nullopt;
    if (readsTextFromTree()) {
        const TreeTextScheduler::Text* t = freshTreeText();
        return t ? std::optional<std::string>(t->before + t->after) : std::nullopt;
    }
    if (f.haveSurroundingText) return f.surrounding.text;
    return std::nullopt;
}

std::optional<std::int64_t> ImeFieldReader::caretIndex() {
    const FieldState& f = session_.field();
    // A reset says the caret may be elsewhere; the client's next text says where.
    if (!f.hasField()) return std::nullopt;
    if (readsTextFromTree()) {
        const TreeTextScheduler::Text* t = freshTreeText();
        return t ? std::optional<std::int64_t>(static_cast<std::int64_t>(Unicode::utf16Length(t->before))) : std::nullopt;
    }
    if (f.surroundingStale) return std::nullopt;
    if (f.haveSurroundingText) return utf16Offset(f.surrounding.text, f.surrounding.cursor);
    return std::nullopt;
}

std::optional<std::string> ImeFieldReader::selectedText() {
    const FieldState& f = session_.field();
    if (!f.hasField()) return std::nullopt;
    if (readsTextFromTree()) return freshTreeText() ? std::optional<std::string>("") : std::nullopt;
    if (f.haveSurroundingText) return scalarSlice(f.surrounding.text, f.surrounding.anchor, f.surrounding.cursor);
    return std::nullopt;
}

std::optional<CaretRect> ImeFieldReader::caretRect(std::int64_t) {
    const FieldState& f = session_.field();
    if (!f.hasField()) return std::nullopt;
    if (const TreeTextScheduler::Text* t = freshTreeText(); t && t->caret) {
        if (auto sane = saneCaretRect(*t->caret, session_.screen))
            return CaretRect{*sane, std::string(CaretSource::glyphBefore)};
    }

    if (f.profile().screenCaretOnWayland) {
        // The tree's places are the window's there: only the shell's report is on the screen.
        if (auto cursor = shellCaret()) return CaretRect{*cursor, std::string(CaretSource::ibusCursor)};
        return std::nullopt;
    }
    // The clients IBus places well (GTK 3, Qt).
    if (auto cursor = session_.cursorCaret()) return CaretRect{*cursor, std::string(CaretSource::ibusCursor)};
    const FieldSnapshot* s = snapshot();
    if (!s) return std::nullopt;
    std::optional<Rect> anchor;
    if (s->frame) {
        if (f.profile().cursor == CursorReport::fieldRelative && f.cursorLocation) {
            if (auto rect = gtk4CaretRect(*f.cursorLocation, *s->frame)) {
                if (auto sane = saneCaretRect(*rect, session_.screen))
                    return CaretRect{*sane, std::string(gtk4CaretSource)};
            }
        }
        anchor = saneCaretRect(FieldReading::anchorFromFrame(*s->frame), session_.screen);
    }
    // GTK's IBus modules on Wayland send their caret relative to the window,
    // which reaches no engine, and GTK 4's frame cannot be placed there: no
    // caret at all. A preedit needs none; the client draws it at its caret
    // (not where the preedit would join the text: that client gets none).
    if (chooseGhostSurface(f.kind, false) == GhostSurface::preedit && !session_.focusedClient().preeditMayJoinText())
        return CaretRect{anchor.value_or(Rect{0, 0, 1, 16}), std::string(CaretSource::clientPreedit)};
    if (anchor) return CaretRect{*anchor, std::string(CaretSource::frame)};
    return std::nullopt;
}

std::optional<Rect> ImeFieldReader::shellCaret() {
    // GTK clients report their caret with every change, a moment before or
    // after their text; the browsers and office suites only now and then
    // (Firefox on focus and at its first key), so theirs lags behind the
    // typing. Until the tree has named the application, it may be one of them.
    const FocusedClient& client = session_.focusedClient();
    if (!client.shellCaretFollowsText()) return std::nullopt;
    const bool current = client.shellCaretIsCurrent();
    // After a reset (a click) the caret is not known until the client's next
    // text; a caret that is the current text's comes after it, and until it
    // has, the one there is of the text before.
    if (textChangesSinceCursor_ > (current ? 0 : 1) || session_.field().surroundingStale) return std::nullopt;
    std::optional<Rect> caret = session_.cursorCaret();
    if (current) return caret;
    // No change since the focus: the report is of the text as it is.
    if (!caret || !shellTextBefore_ || !shellTextNow_) return caret;
    const TextStyle style = textStyle(0);
    const std::optional<double> shift =
        caretShiftSinceReport(*shellTextBefore_, *shellTextNow_, [&](std::string_view text) -> std::optional<double> {
            if (fontMeasure_.advance && style.fontName && style.fontSize)
                return fontMeasure_.advance(*style.fontName, *style.fontSize, text);
            if (ghostTextWidth_) return ghostTextWidth_(text, *caret, style);
            return std::nullopt;
        });
    if (!shift) return std::nullopt;
    caret->x += *shift;
    return saneCaretRect(*caret, session_.screen);
}

std::optional<Rect> ImeFieldReader::overlayPlace(const Rect& caret) {
    if (!readsTextFromTree()) return caret;
    if (const TreeTextScheduler::Text* t = freshTreeText(); t && t->caret) return saneCaretRect(*t->caret, session_.screen);
    if (keysSinceCursor_ == 0 && !clickSinceCursor_) return session_.cursorCaret();
    return std::nullopt;
}

std::optional<CaretRect> ImeFieldReader::caretRectWithoutIndex() {
    const FieldState& f = session_.field();
    // A field that sends its text has a caret index; without one its caret is
    // not known (after a reset, until the text comes again).
    if (!f.hasField() || (f.haveSurroundingText && !readsTextFromTree())) return std::nullopt;
    // The client's report from before a click is not where the caret is.
    if (clickSinceCursor_ && readsTextFromTree()) return std::nullopt;
    if (auto cursor = session_.cursorCaret()) return CaretRect{*cursor, std::string(CaretSource::ibusCursor)};
    return std::nullopt;
}

std::optional<Rect> ImeFieldReader::frame() {
    const FieldSnapshot* s = snapshot();
    return s ? s->frame : std::nullopt;
}

GlyphRun readGlyphsBeforeCaret(AccessibleDesktop& desktop, int limit) {
    GlyphRun run;
    auto object = desktop.focused();
    if (!object || !object->hasState(AccessibleState::focused) || !object->hasText()) return run;
    auto caret = object->caretOffset();
    if (!caret || *caret <= 0) return run;
    const int from = std::max(0, *caret - limit);
    auto text = object->text(from, *caret);
    if (!text) return run;
    int offset = from;
    for (std::size_t i = 0; i < text->size() && offset < *caret; ++offset) {
        const std::size_t start = i;
        Unicode::decodeScalar(*text, i);
        auto extents = object->characterExtents(offset);
        if (!extents) {
            // A gap: only what follows it is one unbroken run.
            run = {};
            continue;
        }
        run.characters.emplace_back(text->substr(start, i - start));
        run.extents.push_back(*extents);
    }
    return run;
}

std::optional<Rect> readCaretGlyph(AccessibleDesktop& desktop, bool windowRelative) {
    auto object = desktop.focused();
    if (!object || !object->hasState(AccessibleState::focused) || !object->hasText()) return std::nullopt;
    auto caret = object->caretOffset();
    if (!caret) return std::nullopt;
    auto sane = [](const std::optional<Rect>& r) {
        return r && std::isfinite(r->x) && std::isfinite(r->y) && std::isfinite(r->height) && r->height > 0;
    };
    if (*caret > 0 && object->text(*caret - 1, *caret) != "\n") {
        auto before = windowRelative ? object->characterExtentsInWindow(*caret - 1) : object->characterExtents(*caret - 1);
        if (sane(before)) return Rect{before->maxX(), before->y, 1, before->height};
    }
    auto after = windowRelative ? object->characterExtentsInWindow(*caret) : object->characterExtents(*caret);
    if (sane(after)) return Rect{after->x, after->y, 1, after->height};
    return std::nullopt;
}

namespace {

// How far each side of the caret a line's ends are looked for.
constexpr int lineEndsWithin = 512;

std::size_t scalarsIn(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

std::optional<MeasuredLine> readCaretLineExtents(AccessibleDesktop& desktop, bool windowRelative) {
    auto glyph = readCaretGlyph(desktop, windowRelative);
    if (!glyph) return std::nullopt;
    MeasuredLine line{*glyph, std::nullopt, std::nullopt};
    auto object = desktop.focused();
    if (!object) return line;
    auto caret = object->caretOffset();
    auto count = object->characterCount();
    if (!caret || !count || *caret < 0 || *caret > *count) return line;
    const int from = std::max(0, *caret - lineEndsWithin), to = std::min(*count, *caret + lineEndsWithin);
    auto head = object->text(from, *caret);
    auto tail = object->text(*caret, to);
    if (!head || !tail) return line;
    // The line's first and last characters, found only where a break or the
    // text's end bounds it within what was read.
    std::optional<int> first, last;
    if (const auto nl = head->rfind('\n'); nl != std::string::npos) {
        first = *caret - static_cast<int>(scalarsIn(std::string_view(*head).substr(nl + 1)));
    } else if (from == 0) {
        first = 0;
    }
    if (const auto nl = tail->find('\n'); nl != std::string::npos) {
        last = *caret + static_cast<int>(scalarsIn(std::string_view(*tail).substr(0, nl))) - 1;
    } else if (to == *count) {
        last = *count - 1;
    }
    auto onCaretLine = [&](int offset) -> std::optional<Rect> {
        auto r = windowRelative ? object->characterExtentsInWindow(offset) : object->characterExtents(offset);
        if (!r || !std::isfinite(r->x) || !std::isfinite(r->width) || r->height <= 0) return std::nullopt;
        // A wrapped line's ends lie on other lines of the view.
        if (r->midY() < glyph->minY() || r->midY() > glyph->maxY()) return std::nullopt;
        return r;
    };
    if (first) {
        if (*first >= *caret) {
            line.start = glyph->x;
        } else if (auto r = onCaretLine(*first)) {
            line.start = r->x;
        }
    }
    if (last) {
        if (*last < *caret) {
            line.end = glyph->x;
        } else if (auto r = onCaretLine(*last)) {
            line.end = std::max(glyph->x, r->maxX());
        }
    }
    return line;
}

void ImeFieldReader::readCaretLine(std::function<void(std::optional<MeasuredLine>)> done) {
    // Not among keys the reads would disturb: the text read after them places the button.
    if (!accessibility_ || !session_.field().hasField() || tree_.untilTreeMayBeRead().count() > 0) {
        done(std::nullopt);
        return;
    }
    const bool windowRelative = session_.field().profile().treeWindowRelative;
    WindowOrigin origin = windowOrigin_;
    std::weak_ptr<int> alive = alive_;
    accessibility_->submit([alive, windowRelative, origin, done = std::move(done)](AccessibleDesktop& desktop) {
        std::optional<MeasuredLine> line = readCaretLineExtents(desktop, windowRelative);
        if (line && windowRelative) {
            auto at = origin ? origin() : std::nullopt;
            if (at) {
                line->caret.x += at->x;
                line->caret.y += at->y;
                if (line->start) *line->start += at->x;
                if (line->end) *line->end += at->x;
            } else {
                line.reset();
            }
        }
        return std::function<void()>([alive, done, line] {
            if (alive.lock()) done(line);
        });
    });
}

namespace {

// Characters the field's text has on the caret's line before it, after the
// last tab: what a fit can measure.
std::size_t charactersOnLineBeforeCaret(const FieldState& f) {
    if (!f.haveSurroundingText) return 0;
    const std::string_view text = f.surrounding.text;
    const std::size_t end = Unicode::byteOffsetForScalarOffset(text, f.surrounding.cursor);
    std::size_t count = 0;
    for (std::size_t i = end; i > 0;) {
        --i;
        const char c = text[i];
        if (c == '\n' || c == '\t' || c == '\r') break;
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

// The run a fit reads: long enough to tell fonts apart, short enough to stay
// a handful of requests.
constexpr int fontFitCharacters = 24;
constexpr int fontFitAttemptsPerFocus = 3;

}  // namespace

TextStyle ImeFieldReader::textStyle(std::int64_t) {
    const FieldSnapshot* s = snapshot();
    if (!s) return TextStyle{};
    if (s->style.fontName && s->style.fontSize) return s->style;
    refreshFontFit(*s);
    return fitted_ ? withFittedFont(s->style, *fitted_) : s->style;
}

void ImeFieldReader::noteCaretMoved() {
    tree_.noteCaretMoved();
    const FieldState& f = session_.field();
    if (f.haveSurroundingText) {
        const std::size_t seen =
            std::hash<std::string_view>{}(f.surrounding.text) ^ (std::size_t(f.surrounding.cursor) * 0x9e3779b97f4a7c15u);
        if (seen != lastTextSeen_) {
            ++textChangesSinceCursor_;
            if (f.profile().screenCaretOnWayland) {
                shellTextBefore_ = std::move(shellTextNow_);
                shellTextNow_ = f.surrounding;
            }
        }
        lastTextSeen_ = seen;
    }
    if (const std::optional<Rect>& cursor = f.cursorLocation; cursor != lastCursor_) {
        if (f.profile().keys == KeyPath::batchedCommits && cursor && lastCursor_ &&
            session_.focusedClient().shellCaretIsCurrent())
            session_.shellPath().noteCurrentCaretMoved();
        const bool jumped = lastCursor_ && cursor && keysSinceCursor_ == 0 && readsTextFromTree();
        lastCursor_ = cursor;
        // Keys typed faster than the client handles them bring a report each,
        // one after the other: only the last one's is where the caret is.
        if (keysSinceCursor_ > 0) --keysSinceCursor_;
        clickSinceCursor_ = false;
        textChangesSinceCursor_ = 0;
        if (jumped) tree_.noteCaretJumped();
        if (jumped && onCaretJumped_) {
            imeTrace("caret moved with no key");
            onCaretJumped_();
        }
    }
    tree_.request();
    // Asked only from the style, a fit would trail the ghost it is for: the
    // answer comes after the capture that asked.
    const FieldSnapshot* s = snapshot();
    if (s && !(s->style.fontName && s->style.fontSize)) refreshFontFit(*s);
}

void ImeFieldReader::refreshFontFit(const FieldSnapshot& snapshot) {
    const std::uint64_t generation = session_.focusGeneration();
    if (fitFor_ != generation) {
        fitFor_ = generation;
        fitAttempts_ = 0;
        fitted_.reset();
        fittedOver_ = 0;
    }
    requestFontFit(snapshot);
}

void ImeFieldReader::requestFontFit(const FieldSnapshot& snapshot) {
    if (!fontMeasure_.advance || !accessibility_ || fitPending_ || snapshot.secure) return;
    // Dozens of requests into the application: not while its keys come (the
    // next read of the text, once they pause, asks again).
    if (tree_.untilTreeMayBeRead().count() > 0) return;
    // A fit over a full run is final: the keys after it cost nothing here.
    if (fitAttempts_ >= fontFitAttemptsPerFocus || (fitted_ && fittedOver_ >= std::size_t(fontFitCharacters))) return;
    const std::size_t available = charactersOnLineBeforeCaret(session_.field());
    if (available < fontFitMinimumCharacters) return;
    // A fit over a short run is refined once the line holds a full one.
    if (fitted_ && available < std::size_t(fontFitCharacters)) return;
    ++fitAttempts_;
    fitPending_ = true;
    const std::uint64_t generation = fitFor_;
    std::vector<std::string> families;
    if (snapshot.style.fontName) {
        families.push_back(*snapshot.style.fontName);
    } else if (fontMeasure_.families) {
        families = fontMeasure_.families();
    }
    // A field that named no font at the focus (an empty document: Writer's)
    // may name it now, at the caret, where the text is. Not Qt's: its text
    // attributes name the document's font, not the one its view draws
    // (FeatherPad's), and the glyphs tell better.
    const std::string_view toolkit = snapshot.toolkit ? std::string_view(*snapshot.toolkit) : std::string_view();
    const bool askNamed = !(toolkit.size() >= 2 && (toolkit[0] == 'Q' || toolkit[0] == 'q') && (toolkit[1] == 'T' || toolkit[1] == 't'));
    std::weak_ptr<int> alive = alive_;
    accessibility_->submit([this, alive, generation, families, askNamed](AccessibleDesktop& desktop) {
        TextStyle named;
        if (askNamed) {
            AccessibleFieldReader reader(std::shared_ptr<AccessibleDesktop>(&desktop, [](AccessibleDesktop*) {}));
            if (auto caret = reader.caretIndex()) named = reader.textStyle(*caret);
        }
        GlyphRun run;
        if (!(named.fontName && named.fontSize)) run = readGlyphsBeforeCaret(desktop, fontFitCharacters);
        return std::function<void()>([this, alive, generation, families, run = std::move(run), named] {
            if (!alive.lock()) return;
            fitPending_ = false;
            if (fitFor_ != generation || session_.focusGeneration() != generation) return;
            if (named.fontName && named.fontSize) {
                if (snapshot_ && snapshotFor_ == generation) {
                    TextStyle& style = snapshot_->style;
                    style.fontName = named.fontName;
                    style.fontSize = named.fontSize;
                    if (!style.color) style.color = named.color;
                    if (!style.fontWeight) style.fontWeight = named.fontWeight;
                    style.italic = style.italic || named.italic;
                }
                imeTrace("font at the caret: %s %.1f pt", named.fontName->c_str(), *named.fontSize);
                return;
            }
            auto fit = fitFont(run, families, fontMeasure_);
            imeTrace("font fit over %zu characters: %s %.2f pt, misfit %.2f px", run.characters.size(),
                     fit ? fit->family.c_str() : "-", fit ? fit->points : 0.0, fit ? fit->error : 0.0);
            if (!fit) return;
            fitted_ = std::move(fit);
            fittedOver_ = usableTail(run).characters.size();
        });
    });
}

}  // namespace murvel::InputMethod

#pragma once

// The IBus engine object: one GObject that the daemon drives for every field
// of the session, and the C++ faces on both sides of it. No IBus or GLib
// header leaks out of this file.

#include "MurvelCore/Geometry.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace murvel::InputMethod {

// A key the engine may answer "pass" for at once, on the bus's own thread,
// while the main loop is busy with other work. Called on that thread: it may
// read only what it holds itself.
using PassesAtOnce = std::function<bool(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state)>;

// What the daemon tells the engine, handed on unchanged. Everything arrives on
// the GLib main loop.
class EngineListener {
public:
    virtual ~EngineListener() = default;
    // True swallows the key. Must return within a few ms: slow answers reorder
    // keys in some clients.
    virtual bool processKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) = 0;
    // Whether keys of the focused field may be answered "pass" before the
    // main loop sees them (those PassesAtOnce lets through): the client
    // applies every key the listener does not take, in the order they come.
    virtual bool keysMayPassAtOnce() { return false; }
    // Whether the release of a press it answered is the listener's too (it
    // took or forwarded the press); else the release passes at once.
    virtual bool releaseIsOurs(std::uint32_t /*evdevCode*/) { return true; }
    // A key answered "pass" that way, handed on in its turn among the other
    // calls: the listener notes it, and can no longer take it.
    virtual void passedKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) {
        processKey(keysym, evdevCode, state);
    }
    // True while the key is better answered later: the engine then holds it
    // (and every key after it, keeping their order) until this turns false,
    // some text arrives, or a short time passed.
    virtual bool keyMustWait(std::uint32_t /*keysym*/, std::uint32_t /*evdevCode*/, std::uint32_t /*state*/) {
        return false;
    }
    // True while the key, answered now, would have to be passed though a
    // moment later it could be committed: even one that waited its longest
    // waits for that.
    virtual bool keyCommitBlocked(std::uint32_t /*keysym*/, std::uint32_t /*evdevCode*/, std::uint32_t /*state*/) {
        return false;
    }
    // Whether the engine composes dead keys and Compose sequences for the
    // focused client (keys the listener did not take).
    virtual bool engineComposes() { return false; }
    // Around the held keys answered together (processKey for each, in order),
    // and before one that waited its longest.
    virtual void heldKeysBegin() {}
    virtual void heldKeysEnd() {}
    virtual void heldKeyOverdue() {}
    // Within such a run, after each key: true when the keys behind it wait
    // their own turn again, though one before them waited its longest.
    virtual bool heldRunBroken() { return false; }
    virtual void focusIn(std::string_view clientName) = 0;
    // The same, with the daemon's object path of the input context (unique
    // while the daemon runs; empty when unknown).
    virtual void focusInContext(std::string_view clientName, std::string_view /*contextPath*/) {
        focusIn(clientName);
    }
    // Whether the field that has the focus is asked for its surrounding text.
    // Once asked, GTK's IBus module has the application fetch it around every
    // key for as long as its window lives; one whose text is read from the
    // tree is spared that.
    virtual bool wantsSurroundingText() { return true; }
    virtual void focusOut() = 0;
    virtual void reset() = 0;
    virtual void contentType(std::uint32_t purpose, std::uint32_t hints) = 0;
    // A new engine object: the daemon keeps a fresh record of what it sent it.
    virtual void engineObjectCreated() {}
    // `cursor` and `anchor` count Unicode scalars of `text`.
    virtual void surroundingText(std::string_view text, std::uint32_t cursor, std::uint32_t anchor) = 0;
    virtual void cursorLocation(const Rect& rect) = 0;
    virtual void disabled() = 0;
};

// What the engine can do to the focused field. Every call is a no-op while no
// engine object exists.
class EngineActions {
public:
    virtual ~EngineActions() = default;
    // Whether there is an engine object for the calls below to reach.
    virtual bool attached() const = 0;
    // Grey preedit with the caret before it; CLEAR mode, so a focus change or a
    // click drops it instead of committing it.
    virtual void showGhostPreedit(std::string_view text) = 0;
    virtual void hidePreedit() = 0;
    // Hides and shows the ghost preedit again, which makes GTK send its
    // surrounding text at once.
    virtual void refreshGhostPreedit() = 0;
    virtual void commit(std::string_view text) = 0;
    // Deletes `count` scalars starting `offset` scalars from the caret.
    virtual void deleteSurroundingText(std::int32_t offset, std::uint32_t count) = 0;
    // Asks the client to send its surrounding text now (GTK sends it after a
    // preedit is shown, not after widget-side edits).
    virtual void requestSurroundingText() = 0;
    virtual void forwardKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) = 0;
};

// Opaque handle of the GObject; created by the factory on the daemon's request.
struct EngineObject;

class EngineHandle;

// Creates the engine object for the daemon; `listener` and `handle` must
// outlive it. The handle follows the engine object that last got focus.
EngineObject* createEngineObject(void* dbusConnection, const char* engineName, const char* objectPath,
                                 EngineListener* listener, EngineHandle* handle);

// The actions on the engine object in use now.
class EngineHandle final : public EngineActions {
public:
    void attach(EngineObject* engine);
    // Called when the engine object is destroyed.
    void detach(EngineObject* engine);
    bool attached() const override { return engine_ != nullptr; }

    void showGhostPreedit(std::string_view text) override;
    void hidePreedit() override;
    void refreshGhostPreedit() override;
    void commit(std::string_view text) override;
    void deleteSurroundingText(std::int32_t offset, std::uint32_t count) override;
    void requestSurroundingText() override;
    void forwardKey(std::uint32_t keysym, std::uint32_t evdevCode, std::uint32_t state) override;

    // False where any preedit, even an empty one shown for a moment, would
    // reach the client's text (a browser's page sees composition events for
    // it): then no preedit is shown at all. Unset: everywhere.
    void setPreeditAllowed(std::function<bool()> allowed) { preeditAllowed_ = std::move(allowed); }
    // Which keys the engine answers "pass" for at once (where the listener
    // lets it); unset: none. Called on the bus's thread, so it must hold all
    // it reads.
    static void setPassesAtOnce(PassesAtOnce passes);

private:
    bool preeditAllowed() const { return !preeditAllowed_ || preeditAllowed_(); }
    EngineObject* engine_ = nullptr;
    bool preeditShown_ = false;
    std::function<bool()> preeditAllowed_;
};

// The ghost's colour in the preedit: mid grey, readable on light and dark.
inline constexpr std::uint32_t ghostPreeditColor = 0x808080;

}  // namespace murvel::InputMethod

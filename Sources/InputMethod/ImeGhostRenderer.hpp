#pragma once

// The ghost as the input method shows it: grey preedit in GTK fields, our own
// overlay window in Qt and other clients (Qt's IBus plugin commits any
// preedit on a click) and in browsers, mail and office (their preedit becomes
// part of the page or the document), nothing where neither is safe.

#include "InputMethod/FieldRules.hpp"
#include "InputMethod/ImeSession.hpp"
#include "MurvelAppCore/GhostRendering.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace murvel::InputMethod {

class ImeGhostRenderer final : public GhostRendering {
public:
    // `overlay` may be null (no X display): then Qt clients get no ghost.
    // From a Wayland session (through Xwayland) it serves only the clients
    // whose caret is known on the screen there.
    ImeGhostRenderer(ImeSession& session, std::shared_ptr<GhostRendering> overlay,
                     OverlayReach reach = OverlayReach::x11)
        : session_(session), overlay_(std::move(overlay)), reach_(reach) {}

    void show(std::string_view text, const Rect& caret, const TextStyle& style) override;
    void hide() override;
    // An overlay that lost its display (Xwayland gone) shows nothing, whatever was asked of it.
    bool isVisible() const override {
        return !shownText_.empty() && !waiting_ && (last_ != GhostSurface::overlay || overlay_->isVisible());
    }

    // Where the ghost window may go now, given the caret the pipeline has:
    // the caret reported for the field's current text, which may be newer
    // than the pipeline's; nothing while no report of it has come, and the
    // ghost waits for one (the pipeline shows it again on the next caret
    // report). Unset: the pipeline's caret.
    using OverlayPlace = std::function<std::optional<Rect>(const Rect& caret)>;
    void setOverlayPlace(OverlayPlace place) { overlayPlace_ = std::move(place); }

    // A ghost waiting for its caret counts as the overlay's.
    GhostSurface lastSurface() const { return last_; }
    // The ghost's text on screen now; empty when none shows.
    const std::string& shownText() const { return waiting_ ? noText_ : shownText_; }
    // An overlay ghost waits for the caret of the current text.
    bool waitsForCaret() const { return waiting_; }
    // Called after every show and hide (the accessory keeps clear of the ghost).
    void setOnChanged(std::function<void()> onChanged) { onChanged_ = std::move(onChanged); }
    const std::function<void()>& onChanged() const { return onChanged_; }

private:
    ImeSession& session_;
    std::shared_ptr<GhostRendering> overlay_;
    OverlayReach reach_;
    GhostSurface last_ = GhostSurface::none;
    std::string shownText_;
    bool waiting_ = false;
    const std::string noText_;
    OverlayPlace overlayPlace_;
    std::function<void()> onChanged_;
};

}  // namespace murvel::InputMethod

#include "InputMethod/ImeGhostRenderer.hpp"

#include "InputMethod/ImeTrace.hpp"

namespace murvel::InputMethod {

void ImeGhostRenderer::show(std::string_view text, const Rect& caret, const TextStyle& style) {
    const FieldState& field = session_.field();
    const bool overlay = overlay_ && overlayServes(field.kind, reach_);
    GhostSurface surface = field.isSecure() ? GhostSurface::none : chooseGhostSurface(field.kind, overlay);
    if (text.empty()) surface = GhostSurface::none;
    // Where the preedit would (or may) become part of the text, the ghost is
    // never one.
    const FocusedClient& client = session_.focusedClient();
    const bool joinsText = client.preeditMayJoinText();
    if (surface == GhostSurface::preedit && joinsText) surface = overlay ? GhostSurface::overlay : GhostSurface::none;
    // Behind GNOME Shell the browsers' caret reports lag behind the typing: a
    // window there would stand over the text (Writer's follows it).
    if (surface == GhostSurface::overlay && field.profile().screenCaretOnWayland && joinsText &&
        !client.shellCaretFollowsText())
        surface = GhostSurface::none;
    std::optional<Rect> placed;
    bool waiting = false;
    if (surface == GhostSurface::overlay) {
        placed = saneCaretRect(caret, session_.screen);
        if (!placed) {
            surface = GhostSurface::none;
        } else if (overlayPlace_) {
            placed = overlayPlace_(*placed);
            waiting = !placed;
        }
    }
    if (surface != GhostSurface::preedit) session_.engine().hidePreedit();
    session_.noteGhostPreedit(surface == GhostSurface::preedit);
    if ((surface != GhostSurface::overlay || waiting) && overlay_) overlay_->hide();
    switch (surface) {
        case GhostSurface::preedit:
            // The client draws the preedit at its own caret; the rectangle is not needed.
            session_.engine().showGhostPreedit(text);
            session_.ghostPreeditDrawn();
            break;
        case GhostSurface::overlay:
            if (waiting) {
                imeTrace("overlay waits for the caret of the current text");
                break;
            }
            imeTrace("show overlay at %.0f,%.0f", placed->x, placed->y);
            overlay_->show(text, *placed, style);
            break;
        case GhostSurface::none:
            break;
    }
    last_ = surface;
    waiting_ = waiting;
    shownText_ = surface == GhostSurface::none ? std::string() : std::string(text);
    if (onChanged_) onChanged_();
}

void ImeGhostRenderer::hide() {
    session_.engine().hidePreedit();
    session_.noteGhostPreedit(false);
    if (overlay_) overlay_->hide();
    last_ = GhostSurface::none;
    waiting_ = false;
    const bool had = !shownText_.empty();
    shownText_.clear();
    if (had && onChanged_) onChanged_();
}

}  // namespace murvel::InputMethod

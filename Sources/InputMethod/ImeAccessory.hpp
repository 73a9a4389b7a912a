#pragma once

// The accessory button beside the caret's line, inside the field and never
// over the text typed or the ghost: the coordinator gives the caret, this
// measures the line around it (its text as the field reports it, in the
// field's font) and the ghost shown, and places the button by
// accessoryBesideLine. It follows the ghost as it grows or goes, a moment
// later: moving a window over the editor makes it repaint, and a repaint
// just before the ghost arrives holds the ghost back by a frame.

#include "ContextCapture/FieldReader.hpp"
#include "InputMethod/FieldRules.hpp"
#include "MurvelAppCore/AccessoryPresenting.hpp"
#include "MurvelAppCore/MainLoop.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace murvel::InputMethod {

// The width in pixels of a text drawn in a style at a caret (as the overlay
// draws a ghost).
using TextWidth = std::function<double(std::string_view text, const Rect& caret, const TextStyle& style)>;
// Measures the caret's line where the caret rectangle gives none (GTK 4's is as
// tall as the text view) or the field's text is not known (a browser's after a
// click), and hands it to the callback later, on the main loop.
using CaretLineSource = std::function<void(std::function<void(std::optional<MeasuredLine>)>)>;

class ImeAccessory final : public AccessoryPresenting {
public:
    // How long the button waits after the latest change before it moves.
    static constexpr std::chrono::milliseconds settleDelay{50};

    // `ghostText` gives the ghost shown now (empty: none); without
    // `textWidth` widths are estimated from the caret's height. Without a
    // `loop` the button moves at once.
    ImeAccessory(std::shared_ptr<AccessoryPresenting> button, std::shared_ptr<FieldReader> reader,
                 std::function<std::string()> ghostText = nullptr, TextWidth textWidth = nullptr,
                 CaretLineSource caretLine = nullptr, std::shared_ptr<MainLoop> loop = nullptr)
        : button_(std::move(button)),
          reader_(std::move(reader)),
          ghostText_(std::move(ghostText)),
          textWidth_(std::move(textWidth)),
          caretLine_(std::move(caretLine)),
          loop_(std::move(loop)) {}
    ~ImeAccessory() override;

    void setOnClick(std::function<void()> onClick) override { button_->setOnClick(std::move(onClick)); }
    void show(const Rect& caret) override;
    void hide() override;
    // The ghost changed: a shown button moves clear of it.
    void ghostChanged();
    // False where the field's frame is in its window's coordinates (the tree
    // on Wayland): the button then goes by the line's text alone, right of it.
    void setFieldFrameOnScreen(bool onScreen) { fieldFrameOnScreen_ = onScreen; }

private:
    void place();
    void placeNow();
    void cancelPending();
    // `forCaret`: the measured glyph stands for a caret rectangle that gives
    // no line; else only the line's ends are wanted.
    void measureLine(bool forCaret);
    double width(std::string_view text, const Rect& caret, const TextStyle& style) const;

    std::shared_ptr<AccessoryPresenting> button_;
    std::shared_ptr<FieldReader> reader_;
    std::function<std::string()> ghostText_;
    TextWidth textWidth_;
    CaretLineSource caretLine_;
    std::shared_ptr<MainLoop> loop_;
    MainLoop::TimerID pending_ = 0;  // a deferred place(), 0: none
    std::optional<Rect> caret_;         // set while shown
    std::optional<MeasuredLine> measuredLine_;  // the line measured for caret_
    bool lineUnknown_ = false;                  // the tree could not measure it
    bool lineStandsForCaret_ = false;
    bool fieldFrameOnScreen_ = true;
    std::uint64_t lineRequest_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Where the overlay reaches only some clients' carets (Xwayland: those the
// compositor reports on the screen), the button stands for those alone; the
// others' carets are in their window's coordinates. `client`: the focused
// field's client, none when not known.
class ReachedButton final : public AccessoryPresenting {
public:
    ReachedButton(std::shared_ptr<AccessoryPresenting> button, std::function<std::optional<ClientKind>()> client,
                  OverlayReach reach)
        : button_(std::move(button)), client_(std::move(client)), reach_(reach) {}
    void setOnClick(std::function<void()> onClick) override { button_->setOnClick(std::move(onClick)); }
    void show(const Rect& caret) override;
    void hide() override { button_->hide(); }

private:
    std::shared_ptr<AccessoryPresenting> button_;
    std::function<std::optional<ClientKind>()> client_;
    OverlayReach reach_;
};

// The rectangle to hand a button that places itself by the accessory rule
// (its width and `gap` left of the rectangle, centred on it) so that it lands
// on `frame`.
Rect accessoryAnchorFor(const Rect& frame, double gap);

}  // namespace murvel::InputMethod

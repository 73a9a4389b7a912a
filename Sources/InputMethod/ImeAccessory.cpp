#include "InputMethod/ImeAccessory.hpp"

#include "InputMethod/FieldRules.hpp"
#include "InputMethod/ImeTrace.hpp"
#include "MurvelBase/Unicode.hpp"

#include <cmath>

namespace murvel::InputMethod {

namespace {

// The button's side and its distance from what it sits beside.
constexpr double buttonSide = 22;
constexpr double buttonGap = 8;

// Tabs stand for this many blanks when a line is measured.
constexpr std::string_view tabAsBlanks = "        ";

std::string measurable(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\t') {
            out += tabAsBlanks;
        } else if (c != '\r') {
            out += c;
        }
    }
    return out;
}

}  // namespace

Rect accessoryAnchorFor(const Rect& frame, double gap) {
    return Rect{frame.x + frame.width + gap, frame.y, 1, frame.height};
}

void ReachedButton::show(const Rect& caret) {
    const std::optional<ClientKind> client = client_();
    if (client && overlayServes(*client, reach_)) {
        button_->show(caret);
    } else {
        button_->hide();
    }
}

void ImeAccessory::show(const Rect& caret) {
    if (caret_ != caret) {
        measuredLine_.reset();
        lineUnknown_ = false;
    }
    caret_ = caret;
    place();
}

ImeAccessory::~ImeAccessory() {
    cancelPending();
}

void ImeAccessory::cancelPending() {
    if (pending_ && loop_) loop_->cancelTimer(pending_);
    pending_ = 0;
}

void ImeAccessory::hide() {
    cancelPending();
    caret_.reset();
    measuredLine_.reset();
    lineUnknown_ = false;
    button_->hide();
}

void ImeAccessory::measureLine(bool forCaret) {
    const std::uint64_t ask = ++lineRequest_;
    lineStandsForCaret_ = forCaret;
    const Rect caret = *caret_;
    std::weak_ptr<int> alive = alive_;
    caretLine_([this, alive, ask, caret](std::optional<MeasuredLine> line) {
        if (!alive.lock() || ask != lineRequest_ || caret_ != caret) return;
        if (!line) {
            imeTrace("accessory: the caret's line is not known");
            lineUnknown_ = true;
            button_->hide();
            return;
        }
        measuredLine_ = line;
        place();
    });
}

void ImeAccessory::ghostChanged() {
    if (caret_) place();
}

double ImeAccessory::width(std::string_view text, const Rect& caret, const TextStyle& style) const {
    if (text.empty()) return 0;
    if (textWidth_) return textWidth_(text, caret, style);
    // About an average letter's width in a font that fills the caret's height.
    return double(Unicode::utf16Length(text)) * caret.height * 0.45;
}

void ImeAccessory::place() {
    if (!loop_) {
        placeNow();
        return;
    }
    // Changes come in bursts (the caret after a key, then the ghost): the
    // button moves once they have settled.
    cancelPending();
    std::weak_ptr<int> alive = alive_;
    pending_ = loop_->startTimer(settleDelay, [this, alive] {
        if (!alive.lock()) return;
        pending_ = 0;
        if (caret_) placeNow();
    });
}

void ImeAccessory::placeNow() {
    const Rect caret = measuredLine_ && lineStandsForCaret_ ? measuredLine_->caret : *caret_;
    CaretLine line;
    line.caret = caret;
    if (reader_) {
        if (fieldFrameOnScreen_) line.field = reader_->frame();
        auto value = reader_->value();
        auto index = reader_->caretIndex();
        if (value && index) {
            const std::string_view text = *value;
            const std::size_t at =
                Unicode::byteOffsetForUTF16Offset(text, static_cast<std::size_t>(std::max<std::int64_t>(*index, 0)));
            // The caret's line is what lies between the line breaks around it.
            auto lineStartBefore = [&](std::size_t end) -> std::size_t {
                const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
                return nl == std::string_view::npos ? 0 : nl + 1;
            };
            const std::size_t lineStart = lineStartBefore(at);
            std::size_t lineEnd = text.find('\n', at);
            if (lineEnd == std::string_view::npos) lineEnd = text.size();
            const TextStyle style = reader_->textStyle(*index);
            line.before = width(measurable(text.substr(lineStart, at - lineStart)), caret, style);
            line.after = width(measurable(text.substr(at, lineEnd - at)), caret, style);
            if (ghostText_) line.after += width(measurable(ghostText_()), caret, style);
            if (lineStart > 0) {
                const std::size_t from = lineStartBefore(lineStart - 1);
                line.above = width(measurable(text.substr(from, lineStart - 1 - from)), caret, style);
            }
            if (lineEnd < text.size()) {
                std::size_t next = text.find('\n', lineEnd + 1);
                if (next == std::string_view::npos) next = text.size();
                line.below = width(measurable(text.substr(lineEnd + 1, next - lineEnd - 1)), caret, style);
            }
            // The tree's ends, where it measured the line, stand for the font
            // the widths above can only guess (a monospaced editor's is wider).
            if (measuredLine_ && std::abs(measuredLine_->caret.midY() - caret.midY()) <= caret.height / 2) {
                if (measuredLine_->start) line.before = std::max(line.before, caret.x - *measuredLine_->start);
                if (measuredLine_->end) {
                    double after = std::max(0.0, *measuredLine_->end - caret.x);
                    if (ghostText_) after += width(measurable(ghostText_()), caret, style);
                    line.after = std::max(line.after, after);
                }
            }
        } else if (measuredLine_ && measuredLine_->end &&
                   std::abs(measuredLine_->caret.midY() - caret.midY()) <= caret.height / 2) {
            // The line's text is not known (a browser's after a click, until
            // its tree is read again): its ends as the tree lays them out.
            const double start = measuredLine_->start.value_or(line.field ? line.field->minX() : caret.x);
            line.before = std::max(0.0, caret.x - start);
            line.after = std::max(0.0, *measuredLine_->end - caret.x);
            if (ghostText_) line.after += width(measurable(ghostText_()), caret, {});
        } else if (caretLine_ && !measuredLine_ && !lineUnknown_) {
            // Text may stand right of the caret: hidden until the line is measured.
            button_->hide();
            measureLine(false);
            return;
        } else {
            // Where the line's text cannot be told, the button could stand on it.
            imeTrace("accessory: the caret's line is not known: hidden");
            button_->hide();
            return;
        }
    }
    auto frame = accessoryBesideLine(line, buttonSide, buttonGap);
    imeTrace("accessory: caret %.0f,%.0f h %.0f, field %s, before %.0f after %.0f: %s", caret.x, caret.y, caret.height,
             line.field ? "yes" : "no", line.before, line.after, frame ? "shown" : "no place");
    if (frame) {
        button_->show(accessoryAnchorFor(*frame, buttonGap));
    } else if (caretLine_ && !measuredLine_ && !lineUnknown_) {
        // No line in the caret rectangle: ask for it; the button stays where
        // it was until the answer places it.
        measureLine(true);
    } else {
        button_->hide();
    }
}

}  // namespace murvel::InputMethod

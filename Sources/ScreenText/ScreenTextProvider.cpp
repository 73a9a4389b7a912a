/*
 * Captures and recognises on a worker thread, then posts the result to the main loop, where
 * finish() stores it. The worker uses copies of the callables and pointers it needs and leaves the
 * flags, text and timestamp to the loop's side, which is why they carry no lock.
 */
#include "ScreenText/ScreenTextProvider.hpp"

namespace murvel::ScreenText {

ScreenTextProvider::ScreenTextProvider(std::shared_ptr<MainLoop> loop, Capture capture,
                                       std::shared_ptr<const TextRecognizing> recognizer, FrontmostApp frontmost,
                                       std::chrono::milliseconds ttl)
    : loop_(std::move(loop)),
      capture_(std::move(capture)),
      recognizer_(std::move(recognizer)),
      frontmost_(std::move(frontmost)),
      ttl_(ttl) {}

ScreenTextProvider::~ScreenTextProvider() {
    // Must come before the join: a result still waiting in the loop then fails alive.lock() and
    // never reaches finish() on a destroyed object.
    alive_.reset();
    if (worker_.joinable()) worker_.join();
}

void ScreenTextProvider::refresh(bool force) {
    if (!enabled_ || !capture_ || !recognizer_) return;
    if (inFlight_) {
        // Several calls during one capture collapse into a single follow-up, which is forced if
        // one of them was.
        queued_ = true;
        queuedForce_ = queuedForce_ || force;
        return;
    }
    if (!force && lastCaptureAt_ && loop_->now() - *lastCaptureAt_ < ttl_) return;
    inFlight_ = true;
    if (worker_.joinable()) worker_.join();  // the last one has delivered already
    std::weak_ptr<int> alive = alive_;
    worker_ = std::thread([this, alive, loop = loop_, capture = capture_, recognizer = recognizer_] {
        std::optional<std::string> text;
        std::string appID;
        if (auto window = capture()) {
            appID = window->appID;
            text = recognizer->recognize(window->image);
        }
        loop->post([this, alive, text = std::move(text), appID = std::move(appID)]() mutable {
            if (alive.lock()) finish(std::move(text), std::move(appID));
        });
    });
}

void ScreenTextProvider::finish(std::optional<std::string> text, std::string appID) {
    // Without new text the previous one stays, but the time is stamped either way, so the ttl also
    // spaces out unforced attempts after a failure.
    if (text) {
        text_ = std::move(text);
        textApp_ = std::move(appID);
    }
    lastCaptureAt_ = loop_->now();
    inFlight_ = false;
    if (queued_) {
        bool force = queuedForce_;
        queued_ = queuedForce_ = false;
        // inFlight_ has to be false by now, or this call would only queue itself again.
        refresh(force);
    }
}

void ScreenTextProvider::clear() {
    text_.reset();
    textApp_.clear();
    lastCaptureAt_.reset();
}

std::optional<std::string> ScreenTextProvider::latestText() {
    if (!text_) return std::nullopt;
    auto app = frontmost_ ? frontmost_() : std::nullopt;
    if (!app || *app != textApp_) return std::nullopt;
    return text_;
}

}  // namespace murvel::ScreenText

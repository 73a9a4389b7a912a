#pragma once

// The last text recognised in the frontmost application's window, captured
// and recognised off the main thread, one capture at a time. A refresh asked
// for while one runs is queued, not dropped; text is handed out only while
// the application it was captured from is still the frontmost one.

#include "MurvelAppCore/MainLoop.hpp"
#include "MurvelAppCore/ScreenTextProviding.hpp"
#include "ScreenText/TextRecognizing.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace murvel::ScreenText {

struct CapturedWindow {
    std::string appID;  // the application the window belongs to
    Image image;
};

class ScreenTextProvider final : public ScreenTextProviding {
public:
    using Capture = std::function<std::optional<CapturedWindow>()>;  // runs off the main thread
    using FrontmostApp = std::function<std::optional<std::string>()>;

    ScreenTextProvider(std::shared_ptr<MainLoop> loop, Capture capture,
                       std::shared_ptr<const TextRecognizing> recognizer, FrontmostApp frontmost,
                       std::chrono::milliseconds ttl = std::chrono::milliseconds(2500));
    ~ScreenTextProvider() override;

    void setEnabled(bool enabled) override { enabled_ = enabled; }
    void refresh(bool force) override;
    void clear() override;
    std::optional<std::string> latestText() override;
    bool inFlight() const { return inFlight_; }

private:
    void finish(std::optional<std::string> text, std::string appID);

    std::shared_ptr<MainLoop> loop_;
    Capture capture_;
    std::shared_ptr<const TextRecognizing> recognizer_;
    FrontmostApp frontmost_;
    std::chrono::milliseconds ttl_;
    bool enabled_ = false;
    bool inFlight_ = false;
    bool queued_ = false;
    bool queuedForce_ = false;
    std::optional<std::string> text_;
    std::string textApp_;
    std::optional<MainLoop::TimePoint> lastCaptureAt_;
    std::thread worker_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace murvel::ScreenText

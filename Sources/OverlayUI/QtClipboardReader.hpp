#pragma once

// The desktop's clipboard as the clipboard context reads it, through Qt's
// QClipboard (X11 and Wayland alike). Its change count moves with every
// change Qt reports. Contents this process put there itself (the paste
// inserter's text, copied reports) are never read as context. Main thread
// only, while the QGuiApplication lives.
//
// Reading another application's clipboard on X11 waits for that
// application. While the capture is in use, each new clipboard is read
// shortly after it is announced, when its owner has just set it and is done
// with the keys that copied, so a capture never waits on an application that
// may itself be waiting for a key's answer.

#include "ContextCapture/PasteboardReading.hpp"

#include <QMetaObject>

#include <chrono>
#include <memory>

class QObject;

namespace murvel::OverlayUI {

class QtClipboardReader final : public PasteboardReading {
public:
    QtClipboardReader();
    ~QtClipboardReader() override;
    QtClipboardReader(const QtClipboardReader&) = delete;
    QtClipboardReader& operator=(const QtClipboardReader&) = delete;

    std::int64_t changeCount() override { return changeCount_; }
    // Unrestricted where the clipboard follows every application (X11);
    // denied where it reaches only the window in front (a Wayland session
    // that Qt serves natively).
    ClipboardAccessState accessState() override;
    std::vector<std::string> typeIdentifiers() override;
    std::optional<std::string> plainText() override;
    // Drops the held copy and reads nothing more until asked again.
    void forget() override;

    // The same rule for a platform plug-in's name.
    static ClipboardAccessState accessStateFor(std::string_view platformName);

private:
    struct Held {
        std::vector<std::string> types;
        std::optional<std::string> text;  // never held for sensitive or own contents
    };
    const Held& held();
    void read();

    std::int64_t changeCount_ = 0;
    bool following_ = false;
    std::optional<Held> held_;
    QMetaObject::Connection changed_;
    std::unique_ptr<QObject> context_;  // its end drops the reads still planned
    static constexpr std::chrono::milliseconds readDelay{150};
};

}  // namespace murvel::OverlayUI

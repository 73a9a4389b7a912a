#include "OverlayUI/QtClipboardReader.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QTimer>

namespace murvel::OverlayUI {

namespace {

QClipboard* clipboard() {
    return QGuiApplication::instance() ? QGuiApplication::clipboard() : nullptr;
}

}  // namespace

QtClipboardReader::QtClipboardReader() {
    if (QClipboard* board = clipboard()) {
        // Not read at once: the owner has just copied in answer to a key
        // (Ctrl+C), and a client that waits for the engine's answer to each
        // key (IBus's sync mode) would wait for this process, which would wait
        // for the owner's answer: nothing comes back in time, and the empty
        // read would be kept. A moment later both are free.
        context_ = std::make_unique<QObject>();
        changed_ = QObject::connect(board, &QClipboard::dataChanged, context_.get(), [this] {
            ++changeCount_;
            held_.reset();
            if (!following_) return;
            const std::int64_t count = changeCount_;
            QTimer::singleShot(readDelay, context_.get(), [this, count] {
                if (count == changeCount_ && following_ && !held_) read();
            });
        });
    }
}

QtClipboardReader::~QtClipboardReader() {
    QObject::disconnect(changed_);
}

ClipboardAccessState QtClipboardReader::accessStateFor(std::string_view platformName) {
    if (platformName.starts_with("wayland")) return ClipboardAccessState::denied;
    return ClipboardAccessState::unrestricted;
}

ClipboardAccessState QtClipboardReader::accessState() {
    if (!clipboard()) return ClipboardAccessState::denied;
    return accessStateFor(QGuiApplication::platformName().toStdString());
}

void QtClipboardReader::read() {
    Held h;
    QClipboard* board = clipboard();
    const QMimeData* data = board ? board->mimeData(QClipboard::Clipboard) : nullptr;
    if (data) {
        for (const QString& format : data->formats()) h.types.push_back(format.toStdString());
        const bool sensitive = ClipboardPolicy::containsSensitiveType(h.types);
        if (!sensitive && !board->ownsClipboard() && data->hasText()) h.text = data->text().toStdString();
    }
    held_ = std::move(h);
}

const QtClipboardReader::Held& QtClipboardReader::held() {
    following_ = true;
    if (!held_) read();
    return *held_;
}

std::vector<std::string> QtClipboardReader::typeIdentifiers() {
    return held().types;
}

std::optional<std::string> QtClipboardReader::plainText() {
    return held().text;
}

void QtClipboardReader::forget() {
    following_ = false;
    held_.reset();
}

}  // namespace murvel::OverlayUI

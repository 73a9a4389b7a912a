#include "OverlayUI/QtClipboardReader.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace murvel::OverlayUI {

namespace {

QClipboard* clipboard() {
    return QGuiApplication::instance() ? QGuiApplication::clipboard() : nullptr;
}

}  // namespace

QtClipboardReader::QtClipboardReader() {
    if (QClipboard* board = clipboard()) {
        changed_ = QObject::connect(board, &QClipboard::dataChanged, [this] {
            ++changeCount_;
            held_.reset();
            if (following_) read();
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

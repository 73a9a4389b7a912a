/*
 * Swaps the user's clipboard for the inserted text, asks for a paste, and puts the saved formats
 * back from a timer. saved_ ties the steps together: insert() fills it, restore() empties it, and
 * while it is set a restore is still owed.
 */
#include "OverlayUI/QtPasteboardInserter.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace murvel::OverlayUI {

QtPasteboardInserter::QtPasteboardInserter(std::function<bool()> sendPaste) : sendPaste_(std::move(sendPaste)) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [this] { restore(); });
}

QtPasteboardInserter::~QtPasteboardInserter() {
    // timer_ ends with this object, so a restore still pending has to happen now.
    if (saved_) restore();
}

bool QtPasteboardInserter::insert(std::string_view text, const AppPolicy&) {
    if (text.empty() || !QGuiApplication::instance() || !sendPaste_) return false;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!saved_) {
        Formats formats;
        if (const QMimeData* data = clipboard->mimeData()) {
            for (const QString& format : data->formats()) formats.append({format, data->data(format)});
        }
        saved_ = std::move(formats);
    }
    clipboard->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    if (!sendPaste_()) {
        timer_.stop();
        restore();
        return false;
    }
    // Starting a running timer begins the delay again: a second insertion after 100 ms moves the
    // restore to 250 ms after the first.
    timer_.start(restoreDelayMs);
    return true;
}

void QtPasteboardInserter::restore() {
    if (!saved_) return;
    Formats formats = std::move(*saved_);
    saved_.reset();
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (formats.isEmpty()) {
        clipboard->clear();
        return;
    }
    auto* data = new QMimeData;
    for (const auto& [format, bytes] : formats) data->setData(format, bytes);
    clipboard->setMimeData(data);  // the clipboard owns it
}

}  // namespace murvel::OverlayUI

#pragma once

// Insertion by paste: the text goes on the clipboard, the paste shortcut is
// sent to the field, and the user's clipboard comes back 0.15 s later with
// every format it held (rich text, images, files), not only its plain text.

#include "MurvelAppCore/TextInserting.hpp"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace murvel::OverlayUI {

class QtPasteboardInserter final : public TextInserting {
public:
    static constexpr int restoreDelayMs = 150;

    // `sendPaste` delivers Ctrl+V to the focused field; false when it could not.
    explicit QtPasteboardInserter(std::function<bool()> sendPaste);
    ~QtPasteboardInserter() override;

    // True only when the paste was sent. A failed send restores at once.
    bool insert(std::string_view text, const AppPolicy& policy) override;
    bool restorePending() const { return saved_.has_value(); }

private:
    using Formats = QList<QPair<QString, QByteArray>>;
    void restore();

    std::function<bool()> sendPaste_;
    // The user's clipboard while a restore is pending. A second insertion
    // within the delay keeps it, so the user's contents come back, never the
    // first insertion's text.
    std::optional<Formats> saved_;
    QTimer timer_;
};

}  // namespace murvel::OverlayUI

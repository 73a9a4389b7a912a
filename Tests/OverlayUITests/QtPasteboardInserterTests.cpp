/*
 * Checks that inserting text by way of the clipboard gives the user's own clipboard back. The
 * fixture loads it with plain text and HTML before each test, a lambda stands in for the paste
 * itself, and the tests then pump Qt events past the restore delay before comparing both formats.
 */
#include "OverlayUI/QtPasteboardInserter.hpp"
#include "OffscreenApplication.hpp"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMimeData>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace murvel::OverlayUI {
namespace {

QGuiApplication& app() {
    return offscreenApplication();
}

// Pumps events instead of sleeping: a blocked thread would deliver no timer events, so a delayed
// restore could not run.
void spin(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

struct Pasteboard : ::testing::Test {
    void SetUp() override {
        app();
        auto* data = new QMimeData;
        data->setText("user's text");
        data->setHtml("<b>user's text</b>");
        QGuiApplication::clipboard()->setMimeData(data);
    }
    static void expectUsersClipboard() {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->text(), "user's text");
        EXPECT_EQ(data->html(), "<b>user's text</b>");
    }
};

TEST_F(Pasteboard, EveryFormatComesBackAfterThePaste) {
    QString seenAtPaste;
    QtPasteboardInserter inserter([&] {
        // Read from inside the paste step, because this is the text a target application would
        // receive.
        seenAtPaste = QGuiApplication::clipboard()->text();
        return true;
    });
    EXPECT_TRUE(inserter.insert("world", {}));
    EXPECT_EQ(seenAtPaste, "world");
    spin(QtPasteboardInserter::restoreDelayMs + 100);
    expectUsersClipboard();
}

TEST_F(Pasteboard, TwoQuickInsertionsRestoreTheUsersClipboard) {
    QtPasteboardInserter inserter([] { return true; });
    EXPECT_TRUE(inserter.insert("one", {}));
    spin(50);
    EXPECT_TRUE(inserter.insert("two", {}));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "two");
    spin(QtPasteboardInserter::restoreDelayMs + 100);
    expectUsersClipboard();
}

TEST_F(Pasteboard, AFailedPasteReportsFalseAndRestoresAtOnce) {
    QtPasteboardInserter inserter([] { return false; });
    EXPECT_FALSE(inserter.insert("world", {}));
    // No events are pumped before these checks, so the restore must already have happened inside
    // insert.
    EXPECT_FALSE(inserter.restorePending());
    expectUsersClipboard();
    EXPECT_FALSE(inserter.insert("", {}));
}

}  // namespace
}  // namespace murvel::OverlayUI

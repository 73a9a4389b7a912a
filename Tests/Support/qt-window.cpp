// Qt 6 test window of the desktop session tests; prints the same lines as the
// GTK 3 window ("geometry", "text", "ready"); MURVEL_TEST_FULLSCREEN=1 fills the
// screen (on Wayland a window cannot place itself). Ctrl+Shift+C copies the
// field's text as a password manager does (KeePassXC, KWalletManager): marked
// with the desktop's password-manager hint.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setCursorFlashTime(0);
    QWidget window;
    window.setWindowTitle("Murvel Qt test");
    auto* layout = new QVBoxLayout(&window);
    auto* label = new QLabel("Subject:");
    layout->addWidget(label);
    const char* names[3] = {"field", "other", "secret"};
    QLineEdit* edits[3];
    for (int i = 0; i < 3; ++i) {
        edits[i] = new QLineEdit;
        edits[i]->setObjectName(names[i]);
        layout->addWidget(edits[i]);
        const char* name = names[i];
        QObject::connect(edits[i], &QLineEdit::textChanged, [name](const QString& text) {
            std::printf("text %s %s\n", name, text.toUtf8().constData());
            std::fflush(stdout);
        });
    }
    label->setBuddy(edits[0]);
    edits[2]->setEchoMode(QLineEdit::Password);
    QObject::connect(new QShortcut(QKeySequence("Ctrl+Shift+C"), &window), &QShortcut::activated, [&] {
        auto* data = new QMimeData;
        data->setText(edits[0]->text());
        data->setData("x-kde-passwordManagerHint", "secret");
        QApplication::clipboard()->setMimeData(data);
        std::printf("copied as a secret\n");
        std::fflush(stdout);
    });
    window.resize(520, 200);
    window.move(100, 60);
    if (std::getenv("MURVEL_TEST_FULLSCREEN"))
        window.showFullScreen();
    else
        window.show();
    QTimer::singleShot(400, [&] {
        for (int i = 0; i < 3; ++i) {
            QPoint p = edits[i]->mapToGlobal(QPoint(0, 0));
            std::printf("geometry %s %d %d %d %d\n", names[i], p.x(), p.y(), edits[i]->width(), edits[i]->height());
        }
        std::printf("ready\n");
        std::fflush(stdout);
    });
    return app.exec();
}

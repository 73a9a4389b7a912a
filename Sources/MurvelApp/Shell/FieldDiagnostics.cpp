/*
 * Produces the focused field's diagnostics report and shows it in a read-only window. With a
 * runner, the report is built in a job on the tree's thread and handed back through a second
 * function; without one, it is built and delivered before the request returns. The window takes
 * finished text only, so requesting and showing are separate steps for the caller.
 */
#include "MurvelApp/Shell/FieldDiagnostics.hpp"

#include "InputMethod/AppIdentity.hpp"

#include <unistd.h>

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "InputMethod/FieldDiagnostics.hpp"
#include "X11Window/FocusedWindow.hpp"

namespace murvel {

namespace {

// A session without an accessibility bus: nothing has the focus.
struct NoTree final : InputMethod::AccessibleDesktop {
    std::shared_ptr<InputMethod::Accessible> focused() override { return nullptr; }
    std::shared_ptr<InputMethod::Accessible> root() override { return nullptr; }
};

// The application as the pipeline names it: its desktop id, else the
// window's class.
std::optional<std::string> frontmostName() {
    // An application found without a desktop id also falls through to the window's class. With a
    // runner this is called on the tree's thread, not the main one.
    if (auto app = InputMethod::focusedApplicationIdentity(); app && app->bundleID) return app->bundleID;
    return X11Window::focusedWindowClass();
}

}  // namespace

void requestFieldDiagnostics(const std::shared_ptr<InputMethod::AccessibilityRunner>& runner,
                             std::function<void(const std::string& report)> done) {
    const std::int64_t self = ::getpid();
    // Here `done` runs inside this call, so a caller must have everything it uses ready before
    // asking.
    if (!runner) {
        NoTree none;
        done(InputMethod::FieldDiagnostics::report(none, frontmostName(), self));
        return;
    }
    // Two stages: the job makes the report where the tree may be read, and the function it returns
    // carries the text to `done`. The process id is captured by value, and `done` is owned by the
    // job because this call returns before it runs.
    runner->submit([done = std::move(done), self](InputMethod::AccessibleDesktop& desktop) -> std::function<void()> {
        std::string report = InputMethod::FieldDiagnostics::report(desktop, frontmostName(), self);
        return [done, report = std::move(report)] { done(report); };
    });
}

FieldDiagnosticsWindow::FieldDiagnosticsWindow() : QWidget(nullptr, Qt::Window) {
    setWindowTitle(QStringLiteral("Field Diagnostics"));
    view_ = new QPlainTextEdit(this);
    view_->setReadOnly(true);
    view_->setLineWrapMode(QPlainTextEdit::NoWrap);
    view_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    auto* copy = new QPushButton(QStringLiteral("Copy"), this);
    // The text is read at the click, so the button copies the report shown at that moment. With
    // the window as context, the connection ends when the window does.
    connect(copy, &QPushButton::clicked, this, [this] {
        if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(view_->toPlainText());
    });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(copy);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(view_);
    layout->addLayout(buttons);
    resize(640, 420);
}

// Replaces the previous report and takes the focus. The report has to be made before this call, or
// the focused field would no longer be the one the user asked about.
void FieldDiagnosticsWindow::showReport(const std::string& report) {
    view_->setPlainText(QString::fromStdString(report));
    show();
    raise();
    activateWindow();
}

QString FieldDiagnosticsWindow::text() const {
    return view_->toPlainText();
}

}  // namespace murvel

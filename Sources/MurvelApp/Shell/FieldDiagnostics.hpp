#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "InputMethod/AccessibilityThread.hpp"

class QPlainTextEdit;

namespace murvel {

// The field-diagnostics report of whatever field has the focus now. It is made
// on the accessibility tree's thread (the tree's calls wait on other
// applications, and a client that waits for our answer to a key cannot answer
// them), and `done` gets it on the main thread; never, when the pipeline stops
// first. Without a runner (no accessibility bus) `done` gets, at once, the
// report that no focused field was found.
void requestFieldDiagnostics(const std::shared_ptr<InputMethod::AccessibilityRunner>& runner,
                             std::function<void(const std::string& report)> done);

// Shows the last report as plain text; it holds no field text (see
// InputMethod/FieldDiagnostics.hpp), so it may be copied and shared as is.
class FieldDiagnosticsWindow final : public QWidget {
public:
    FieldDiagnosticsWindow();
    void showReport(const std::string& report);
    QString text() const;

private:
    QPlainTextEdit* view_;
};

}  // namespace murvel

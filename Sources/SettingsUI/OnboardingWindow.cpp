/*
 * Builds the first-run window and manages its lifetime. The constructor creates all three pages
 * once, and render() then shows one of them and fills in its texts from the model. Control runs in
 * a loop: a button calls the model, the model updates itself and calls onChanged, and that calls
 * render(), which ends by fitting the window's height. The controller owns both model and window;
 * the model survives a closed window, so a later show() builds a new one at the same step. Since
 * the window holds a reference to the model, it must be destroyed first.
 */
#include "SettingsUI/OnboardingWindow.hpp"

#include "SettingsUI/FormControls.hpp"
#include "SettingsUI/Icons.hpp"
#include "SettingsUI/PersonaPromptEditor.hpp"

#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace murvel {

namespace {

// Text sizes in pixels, by role.
constexpr int kTitle2 = 20;
constexpr int kTitle3 = 16;
constexpr int kHeadline = 13;
constexpr int kCallout = 13;
constexpr int kSubheadline = 12;
constexpr int kFootnote = 11;
constexpr int kCaption = 11;

QColor orange(const QWidget* w) {
    return Form::isDark(w) ? QColor(0xff, 0x9f, 0x0a) : QColor(0xff, 0x95, 0x00);
}

QColor accent(const QWidget* w) {
    return w->palette().color(QPalette::Highlight);
}

QLabel* tertiaryLabel(const QString& text, int size) {
    QLabel* l = Form::label(text, size, false, true);
    Form::keepTone(l, 0.45f);
    return l;
}

// Margins are zeroed so that nested pages line up with each other; the window's outer layout adds
// the only 28-pixel border. Passing the widget to the layout's constructor installs it there, and
// the widget then owns it.
QVBoxLayout* column(QWidget* widget, int spacing) {
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QLabel* named(QLabel* l, const char* name) {
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

const QString kAccessibilityStuckHeading = QStringLiteral("Toggle is ON in Settings but still stuck here?");
const QString kAccessibilityStuckDetail = QStringLiteral(
    "The desktop may hand the accessibility bus only to programs started after it was turned on. If "
    "accessibility is already on in Settings, click Quit & Reopen — the check only refreshes on a "
    "fresh launch.");
const QString kInputStuckHeading = QStringLiteral("Added the IBus engine but still stuck?");
const QString kInputStuckDetail = QStringLiteral(
    "In Settings → Keyboard → Input Sources, add Murvel (start ibus-daemon first if it is not listed). "
    "Then quit and reopen.");

}  // namespace

// --- OnboardingWindow

OnboardingWindow::OnboardingWindow(OnboardingModel& model, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      model_(model) {
    setWindowTitle(QStringLiteral("Welcome to Murvel"));
    setObjectName(QStringLiteral("murvel.onboarding"));
    // Only a starting size: render() at the end of this constructor replaces the height with the
    // one the current page needs. Both names are the class's own constants, which hide QWidget's
    // width() and height().
    setFixedSize(width, height);
    QVBoxLayout* outer = column(this, 20);
    outer->setContentsMargins(28, 28, 28, 28);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    headerIcon_ = new QLabel;
    headerIcon_->setObjectName(QStringLiteral("headerIcon"));
    headerIcon_->setFixedSize(44, 44);
    header->addWidget(headerIcon_);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    names->addWidget(Form::label(QStringLiteral("Murvel"), kTitle2, false, false, QFont::Bold));
    names->addWidget(
        Form::label(QStringLiteral("On-device autocomplete, everywhere you type."), kSubheadline, true, false));
    header->addLayout(names, 1);
    outer->addLayout(header);
    // Created empty and hidden. It sits above the pages in the outer layout, so an error stays
    // visible when the persona step gives way to the permissions.
    saveError_ = Form::label(QString(), kSubheadline, false, true);
    saveError_->setObjectName(QStringLiteral("saveError"));
    saveError_->hide();
    outer->addWidget(saveError_);

    // The builders return widgets without a parent; adding them to the outer layout makes them
    // children of this window, which then deletes them.
    personaStep_ = buildPersonaStep();
    checklist_ = buildChecklist();
    readyState_ = buildReadyState();
    outer->addWidget(personaStep_);
    outer->addWidget(checklist_);
    outer->addWidget(readyState_);
    outer->addStretch(1);
    // Must follow buildChecklist(), which creates the relaunchSymbol_ label that this draws into.
    drawSymbols();

    // A window dropped by the controller lives until its deferred deletion; it must not render from the model then.
    model_.onChanged = [self = QPointer<OnboardingWindow>(this)] {
        if (self) self->render();
    };
    // The pages start with empty labels, so this first call gives them their texts. It needs all
    // three pages, because it writes to the hidden ones too.
    render();
    editor_->editor()->setFocus();
}

OnboardingWindow::~OnboardingWindow() = default;

QWidget* OnboardingWindow::buildPersonaStep() {
    auto* step = new QWidget;
    step->setObjectName(QStringLiteral("personaStep"));
    QVBoxLayout* layout = column(step, 14);
    layout->addWidget(Form::label(QStringLiteral("Tell Murvel how you write"), kTitle3, false, false, QFont::Bold));
    layout->addWidget(
        Form::label(QStringLiteral("Focus on adding information highly relevant to your writing, such as your "
                                   "occupation and the types of writing tasks you frequently perform. There's no "
                                   "strict limit, but a few hundred words is a good upper bound."),
                    kCallout, true, true));
    editor_ = new PersonaPromptEditor(QString::fromStdString(model_.personaDraft), 180);
    // Copies each edit into the model, so continuePersona() saves the current text without asking
    // the editor, and a window built later starts from the same draft.
    editor_->onEdited = [this](const QString& text) { model_.personaDraft = text.toStdString(); };
    layout->addWidget(editor_);
    layout->addWidget(Form::label(QStringLiteral("Stored only on this computer, in plain text, with your other "
                                                 "Murvel settings. It never leaves the device."),
                                  kFootnote, true, true));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    // The click does not switch pages itself: the model changes its step and calls onChanged, and
    // render() then hides this page.
    QPushButton* next = Form::prominentButton(QStringLiteral("Continue"), [this] { model_.continuePersona(); });
    next->setFont(Form::font(13));
    QPushButton* skip = Form::secondaryButton(QStringLiteral("Skip"), [this] { model_.skipPersona(); });
    skip->setFont(Form::font(13));
    buttons->addWidget(next);
    buttons->addWidget(skip);
    buttons->addStretch(1);
    layout->addSpacing(4);
    layout->addLayout(buttons);
    // Return continues; inside the editor it stays a line break (the editor claims it first).
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), step);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        // Goes through the button's click rather than straight to the model, so the key and the
        // mouse take the same path.
        connect(shortcut, &QShortcut::activated, next, &QPushButton::click);
    }
    return step;
}

QWidget* OnboardingWindow::buildChecklist() {
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("checklist"));
    QVBoxLayout* layout = column(list, 20);
    layout->addWidget(Form::label(QStringLiteral("Two quick permissions and you're set. Everything runs on-device — "
                                                 "Murvel never sends what you type anywhere."),
                                  kCallout, true, true));
    auto* rows = new QVBoxLayout;
    rows->setSpacing(12);
    // The row's callback only asks the model to act. The row changes when the model next reads the
    // permissions and render() calls setState().
    accessibilityRow_ = new PermissionRow(
        1, QStringLiteral("Accessibility"),
        QStringLiteral("Lets Murvel read the text around your caret and insert accepted suggestions."),
        [this] { model_.grantAccessibility(); });
    accessibilityRow_->setObjectName(QStringLiteral("accessibilityRow"));
    inputRow_ =
        new PermissionRow(2, QStringLiteral("IBus engine"),
                          QStringLiteral("Lets Murvel watch for keystrokes so it can suggest and accept with Tab."),
                          [this] { model_.grantInputMonitoring(); });
    inputRow_->setObjectName(QStringLiteral("inputMonitoringRow"));
    rows->addWidget(accessibilityRow_);
    rows->addWidget(inputRow_);
    layout->addLayout(rows);
    layout->addWidget(tertiaryLabel(QStringLiteral("After clicking a button, flip Murvel on in your desktop's "
                                                   "Settings. This window updates automatically."),
                                    kFootnote));

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setFixedHeight(1);
    Form::keepTone(divider, 0.15f);
    layout->addSpacing(2);
    layout->addWidget(divider);
    layout->addSpacing(2);

    auto* advice = new QHBoxLayout;
    advice->setSpacing(8);
    advice->setAlignment(Qt::AlignTop);
    relaunchSymbol_ = new QLabel;
    relaunchSymbol_->setFixedSize(16, 16);
    advice->addWidget(relaunchSymbol_, 0, Qt::AlignTop);
    auto* words = new QVBoxLayout;
    words->setSpacing(6);
    // Heading and detail stay empty here because their wording depends on which permission is
    // missing; render() picks it.
    relaunchHeading_ = named(Form::label(QString(), kFootnote, false, false, QFont::Bold), "relaunchHeading");
    relaunchDetail_ = named(Form::label(QString(), kFootnote, true, true), "relaunchDetail");
    words->addWidget(relaunchHeading_);
    words->addWidget(relaunchDetail_);
    words->addSpacing(2);
    QPushButton* relaunch =
        Form::prominentButton(QStringLiteral("Quit & Reopen Murvel"), [this] { model_.relaunchApp(); });
    relaunch->setAutoDefault(false);
    relaunch->setDefault(false);
    words->addWidget(relaunch, 0, Qt::AlignLeft);
    advice->addLayout(words, 1);
    layout->addLayout(advice);
    return list;
}

QWidget* OnboardingWindow::buildReadyState() {
    auto* ready = new QWidget;
    ready->setObjectName(QStringLiteral("readyState"));
    QVBoxLayout* layout = column(ready, 18);
    auto* title = new QHBoxLayout;
    title->setSpacing(10);
    readyIcon_ = named(new QLabel, "readyIcon");
    readyIcon_->setFixedSize(24, 24);
    readyTitle_ = named(Form::label(QString(), kTitle3, false, false, QFont::Bold), "readyTitle");
    title->addWidget(readyIcon_);
    title->addWidget(readyTitle_, 1);
    layout->addLayout(title);

    download_ = new QWidget;
    download_->setObjectName(QStringLiteral("download"));
    QVBoxLayout* downloadColumn = column(download_, 6);
    progress_ = new QProgressBar;
    // The bar counts in thousandths, so it moves in finer steps than the whole percentages in the
    // line below it.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(6);
    downloadColumn->addWidget(progress_);
    downloadLine_ = named(Form::label(QString(), kCaption, true), "downloadLine");
    downloadColumn->addWidget(downloadLine_);
    layout->addWidget(download_);

    readyDetail_ = named(Form::label(QString(), kCallout, true, true), "readyDetail");
    layout->addWidget(readyDetail_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    QPushButton* tryIt =
        Form::prominentButton(QStringLiteral("Try it in a Text Editor"), [this] { model_.openTextEditor(); });
    tryIt->setObjectName(QStringLiteral("tryTextEditor"));
    tryIt->setFont(Form::font(13));
    tryIt->setIcon(
        Icons::themed("document-edit-symbolic", Icons::Symbol::pencil, tryIt->palette().color(QPalette::ButtonText)));
    QPushButton* done = Form::secondaryButton(QStringLiteral("Done"), [this] { model_.finish(); });
    done->setFont(Form::font(13));
    buttons->addWidget(tryIt);
    buttons->addWidget(done);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    return ready;
}

// Redraws the two symbols that depend only on theme and pixel density. The ready icon also depends
// on the model's state, so render() draws that one.
void OnboardingWindow::drawSymbols() {
    const qreal dpr = devicePixelRatioF();
    QPixmap tile = Icons::canvas(44, dpr);
    {
        QPainter painter(&tile);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = accent(this);
        fill.setAlphaF(0.12f);
        QPainterPath square;
        square.addRoundedRect(QRectF(0, 0, 44, 44), 10, 10);
        painter.fillPath(square, fill);
        // The offset centres the glyph in the tile: 9 + 26 + 9 = 44.
        painter.drawPixmap(QPointF(9, 9), Icons::glyph(Icons::Symbol::textCursor, accent(this), 26, dpr));
    }
    headerIcon_->setPixmap(tile);
    relaunchSymbol_->setPixmap(Icons::glyph(Icons::Symbol::reload, Form::secondaryColor(this), 16, dpr));
}

void OnboardingWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The symbols are pictures in the theme's colours: a theme switch draws them anew.
    if (event->type() == QEvent::PaletteChange) {
        drawSymbols();
        // Needed besides drawSymbols(), since the ready icon's colour and the save error's style
        // sheet are also chosen from the theme, and render() is what sets them.
        render();
    }
}

void OnboardingWindow::render() {
    const bool persona = model_.step() == OnboardingModel::Step::persona;
    // The three conditions exclude each other, so exactly one page is shown. They are worked out
    // afresh from the model: with one permission present the checklist shows, with both the ready
    // page does, and if one is lost again the checklist returns.
    personaStep_->setVisible(persona);
    checklist_->setVisible(!persona && !model_.isReady());
    readyState_->setVisible(!persona && model_.isReady());
    renderSaveError();

    accessibilityRow_->setState(model_.hasAccessibility(), true);
    inputRow_->setState(model_.hasInputMonitoring(), model_.hasAccessibility());
    // The advice follows the first permission still missing: accessibility until it is present,
    // then the input engine.
    relaunchHeading_->setText(model_.hasAccessibility() ? kInputStuckHeading : kAccessibilityStuckHeading);
    relaunchDetail_->setText(model_.hasAccessibility() ? kInputStuckDetail : kAccessibilityStuckDetail);

    const ModelSetupState& state = model_.modelState();
    // The defaults serve every state other than failed and ready, so preparing and downloading
    // share the download symbol in the accent colour.
    Icons::Symbol symbol = Icons::Symbol::download;
    QColor color = accent(this);
    if (std::holds_alternative<ModelSetupState::Failed>(state.value())) {
        symbol = Icons::Symbol::warning;
        color = orange(this);
    } else if (std::holds_alternative<ModelSetupState::Ready>(state.value())) {
        symbol = Icons::Symbol::checkCircle;
        color = Form::successColor(this);
    }
    readyIcon_->setPixmap(Icons::glyph(symbol, color, 22, devicePixelRatioF()));
    readyTitle_->setText(QString::fromStdString(state.title()));
    readyDetail_->setText(QString::fromStdString(state.detail()));
    // Gives null unless the state is a download, so the pointer both decides whether the block is
    // visible and gives access to the fraction.
    const auto* downloading = std::get_if<ModelSetupState::Downloading>(&state.value());
    download_->setVisible(downloading != nullptr);
    if (downloading) {
        // The finite check comes first because clamp would let NaN through, and lround has no
        // defined result for it. The bar is more lenient than the percentage line: 0.4567 gives
        // 457 and "46%", while 1.2 fills the bar at 1000 and hides the line.
        const double fraction = std::isfinite(downloading->fraction) ? std::clamp(downloading->fraction, 0.0, 1.0) : 0;
        progress_->setValue(static_cast<int>(std::lround(fraction * 1000)));
        const auto percent = OnboardingModel::percentage(downloading->fraction);
        // A fraction with no sensible percentage keeps the bar and drops the line.
        downloadLine_->setVisible(percent.has_value());
        if (percent) {
            downloadLine_->setText(QString::number(*percent) + QStringLiteral("% of about 3.5 GB. This happens once."));
        }
    }
    // Measured after every text and part above is set: measured before, the window kept the previous
    // state's height and cut the download page's last paragraph off.
    fitHeight();
}

// Each step is as tall as its content: a fixed height left the shorter steps half empty.
void OnboardingWindow::fitHeight() {
    QLayout* outer = layout();
    if (!outer) return;
    // A layout keeps each child's measured size until that child asks anew; a part whose own content
    // changed (a row's button hidden, a paragraph replaced) would be measured at its old size.
    for (QWidget* part : findChildren<QWidget*>()) {
        if (part->layout() != nullptr) part->updateGeometry();
    }
    // Drops the layout's cached sizes and lays it out again at once, so that the measurement below
    // sees the current texts and visibility and not those of the last pass.
    outer->invalidate();
    outer->activate();
    // Height depends on width here because the paragraphs wrap, so it is asked for at the fixed
    // width of 480.
    const int fitted = outer->totalHeightForWidth(width);
    // A result of zero or less means there is no usable measurement, and the old size stays.
    // QWidget::height() must be qualified: plain height is the class's constant 600, not the
    // current height.
    if (fitted > 0 && fitted != QWidget::height()) setFixedSize(width, fitted);
}

void OnboardingWindow::renderSaveError() {
    const auto& error = model_.saveError();
    // Without an error the label is hidden and its old text left in place; the next error
    // overwrites the text.
    saveError_->setVisible(error.has_value());
    if (!error) return;
    saveError_->setText(QString::fromStdString(*error));
    // Set on every render with an error, not once at construction, so that the colours follow a
    // switch between light and dark.
    saveError_->setStyleSheet(Form::isDark(this)
                                  ? QStringLiteral("background: #5a1d1d; color: #ffd9d9; padding: 8px; border-radius: 6px;")
                                  : QStringLiteral("background: #fde8e8; color: #8a1c1c; padding: 8px; border-radius: 6px;"));
}

void OnboardingWindow::mousePressEvent(QMouseEvent* event) {
    // Asks the window system to do the dragging. There is no window handle before the native
    // window exists, and startSystemMove() returns false where the platform does not support it;
    // both cases fall through to the normal handling.
    if (event->button() == Qt::LeftButton && windowHandle() != nullptr && windowHandle()->startSystemMove()) {
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

// --- OnboardingController

OnboardingController::OnboardingController(std::string personaDraft,
                                           std::function<void(const std::string&)> onSavePersona,
                                           std::function<void()> onReady, OnboardingModel::Permissions permissions,
                                           OnboardingModel::Actions actions)
    : model_(std::move(personaDraft), std::move(onSavePersona), std::move(onReady), std::move(permissions),
             std::move(actions)) {}

// Deletes the window directly instead of through Later. A deferred deletion would run after model_
// is gone, or not at all once the event loop has ended, while the window still refers to the
// model. The callbacks are cleared first so that nothing reaches the window or this controller
// during the teardown.
OnboardingController::~OnboardingController() {
    model_.stopPolling();
    model_.onFinish = nullptr;
    model_.onChanged = nullptr;
    delete window_.release();
}

// Deleter for window_: the window vanishes from the screen at once, but the object lives until
// control returns to the event loop, so the button whose signal is still running is not destroyed
// under it.
void OnboardingController::Later::operator()(QWidget* window) const {
    // "Done" closes the window from inside its own button's signal.
    window->hide();
    window->deleteLater();
}

// An existing window is reused, including one the user closed from its title bar, which Qt only
// hides.
void OnboardingController::show() {
    if (!window_) {
        window_.reset(new OnboardingWindow(model_));
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            // Centres the largest size, 480 by 600, not the fitted one. A page 400 high therefore
            // has its middle 100 pixels above the centre of the area.
            window_->move(area.center() - QPoint(OnboardingWindow::width / 2, OnboardingWindow::height / 2));
        }
        // Runs from inside the model's finish(), so close() must leave this function in place
        // while it executes. The window is dropped before onFinished is told, so that callback
        // already sees no window.
        model_.onFinish = [this] {
            close();
            if (onFinished) onFinished();
        };
        // On the persona step, enterPermissions() starts the poll later. A window rebuilt on the
        // permissions step does not pass through there, and close() had stopped the timer.
        if (model_.step() == OnboardingModel::Step::permissions) model_.startPolling();
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void OnboardingController::close() {
    model_.stopPolling();
    if (window_) {
        // The window is deleted later; it must not render from the model until then.
        model_.onChanged = nullptr;
        // Hands the window to Later and leaves window_ null, which is how the next show() knows to
        // build a new one.
        window_.reset();
    }
}

// Works without a window too: the model keeps the state, and the next window reads it in its first
// render().
void OnboardingController::updateModelState(const ModelSetupState& state) {
    model_.setModelState(state);
}

}  // namespace murvel

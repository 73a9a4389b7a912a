/*
 * Builds the settings window and keeps it in step with the store. A click on a sidebar row goes to
 * the store as a pane change; the observer call that follows selects the row and builds the pane,
 * so a change made elsewhere takes the same path. Save errors reach their banner through that
 * observer too. A one-second timer, started on show and stopped on close, refreshes the data of
 * panes that can change from outside. The controller makes the window on first use and shows the
 * same object again later.
 */
#include "SettingsUI/SettingsWindow.hpp"

#include "SettingsUI/FormControls.hpp"
#include "SettingsUI/Icons.hpp"
#include "SettingsUI/Panes.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QScreen>
#include <QVBoxLayout>

namespace murvel {

SettingsWindow::SettingsWindow(SettingsStore& store, QWidget* parent) : QWidget(parent), store_(store) {
    setWindowTitle(QStringLiteral("Settings"));
    setObjectName(QStringLiteral("murvel.settings"));
    resize(820, 560);
    setMinimumSize(720, 480);
    auto* split = new QHBoxLayout(this);
    split->setContentsMargins(0, 0, 0, 0);
    split->setSpacing(0);

    sidebar_ = new QListWidget;
    sidebar_->setFixedWidth(sidebarWidth);
    sidebar_->setIconSize(QSize(22, 22));
    sidebar_->setFrameShape(QFrame::NoFrame);
    sidebar_->setFont(Form::font(13));
    sidebar_->setSpacing(1);
    sidebar_->setStyleSheet(QStringLiteral(
        "QListWidget { padding: 10px 8px; background: palette(alternate-base); }"
        "QListWidget::item { padding: 4px 6px; border-radius: 6px; }"
        "QListWidget::item:selected { background: palette(highlight); color: palette(highlighted-text); }"));
    const qreal dpr = devicePixelRatioF();
    for (std::size_t i = 0; i < SettingsPanes::all.size(); ++i) {
        const SettingsPane pane = SettingsPanes::all[i];
        // Statistics and About each sit in a section of their own.
        if (pane == SettingsPane::statistics || pane == SettingsPane::about) {
            auto* gap = new QListWidgetItem;
            gap->setFlags(Qt::NoItemFlags);
            gap->setSizeHint(QSize(sidebarWidth - 20, 10));
            sidebar_->addItem(gap);
        }
        // The tile keeps its colour on the selected row (the style would tint it with the highlight).
        const QPixmap tile = Icons::paneTile(static_cast<int>(i), 22, dpr);
        QIcon icon(tile);
        icon.addPixmap(tile, QIcon::Selected);
        auto* item = new QListWidgetItem(icon, QString::fromLatin1(SettingsPanes::title(pane).data()));
        // The row carries the enum value because the gap rows shift row numbers: a pane after a
        // gap no longer sits at its index in the pane list.
        item->setData(Qt::UserRole, static_cast<int>(pane));
        sidebar_->addItem(item);
    }
    split->addWidget(sidebar_);

    auto* detail = new QWidget;
    auto* detailColumn = new QVBoxLayout(detail);
    detailColumn->setContentsMargins(0, 0, 0, 0);
    detailColumn->setSpacing(0);
    errorBanner_ = Form::label(QString(), 12, false, true);
    errorBanner_->setObjectName(QStringLiteral("saveError"));
    errorBanner_->hide();
    detailColumn->addWidget(errorBanner_);
    // Settings lost to a damaged file or record: said for as long as the window lives.
    loadBanner_ = Form::label(QString::fromStdString(store_.loadNotice().value_or("")), 12, false, true);
    loadBanner_->setObjectName(QStringLiteral("loadNotice"));
    loadBanner_->setVisible(store_.loadNotice().has_value());
    detailColumn->addWidget(loadBanner_);
    scroll_ = new QScrollArea;
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    detailColumn->addWidget(scroll_);
    split->addWidget(detail, 1);

    // A null item (no current row) and a gap row name no pane, so both leave the store alone.
    connect(sidebar_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        if (item && item->flags() != Qt::NoItemFlags)
            store_.setPane(static_cast<SettingsPane>(item->data(Qt::UserRole).toInt()));
    });
    // The callback captures this, so the destructor has to remove it by the token.
    token_ = store_.addObserver([this](SettingsStore::Property property) {
        if (property == SettingsStore::Property::pane) showPane(store_.pane());
        if (property == SettingsStore::Property::saveError) showBanners();
    });
    // The observer hears of later changes, not of the present state, so the first banners and pane
    // are set by hand, once the widgets they use exist.
    showBanners();
    showPane(store_.pane());
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
}

// Reads the save error afresh on each call. The load notice gets just its colours here: its text
// was set in the constructor and has no property that announces a change.
void SettingsWindow::showBanners() {
    // Pale red on light windows, deep red on dark ones, each with a readable text colour.
    const QString style =
        Form::isDark(this) ? QStringLiteral("background: #5a1d1d; color: #ffd9d9; padding: 8px 28px;")
                           : QStringLiteral("background: #fde8e8; color: #8a1c1c; padding: 8px 28px;");
    errorBanner_->setText(QString::fromStdString(store_.saveError().value_or("")));
    errorBanner_->setStyleSheet(style);
    errorBanner_->setVisible(store_.saveError().has_value());
    loadBanner_->setStyleSheet(style);
}

SettingsWindow::~SettingsWindow() {
    store_.removeObserver(token_);
}

// Selects the pane's row, then builds the pane. Selecting a row emits currentItemChanged at once,
// which calls setPane again with the same value; the test for the current item and the one on
// shownPane_ keep that from looping or building twice.
void SettingsWindow::showPane(SettingsPane pane) {
    for (int row = 0; row < sidebar_->count(); ++row) {
        QListWidgetItem* item = sidebar_->item(row);
        if (item->flags() != Qt::NoItemFlags && item->data(Qt::UserRole).toInt() == static_cast<int>(pane) &&
            sidebar_->currentItem() != item) {
            sidebar_->setCurrentItem(item);
        }
    }
    if (shownPane_ == pane) return;
    shownPane_ = pane;
    // A pane is built afresh each time it is shown, as its drafts start from the stored values.
    auto* holder = new QWidget;
    auto* outer = new QHBoxLayout(holder);
    outer->setContentsMargins(28, 22, 28, 36);
    pane_ = makePane(pane, store_);
    // At the starting width of 820 the pane gets 820 - 196 for the sidebar - 56 for the margins =
    // 568, less any scroll bar; a window 1000 wide would offer 748, and the pane stops at 640.
    pane_->setMaximumWidth(paneMaxWidth);
    // Narrow windows shrink the pane; wide ones leave room on the right.
    pane_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    outer->addWidget(pane_, 1, Qt::AlignTop);
    outer->addStretch(0);
    scroll_->setWidget(holder);  // deletes the previous pane
}

// Permissions are granted in other programs, so the panes showing them have to ask again. The pane
// is read anew after a refresh, as an observer may have switched it meanwhile.
void SettingsWindow::tick() {
    const SettingsPane pane = store_.pane();
    if (pane == SettingsPane::setup) store_.refreshPermissions();
    if (store_.pane() == SettingsPane::statistics) store_.refreshStats();
    if (store_.pane() == SettingsPane::context) store_.refreshPermissions();
}

void SettingsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window can be shown many times; the full refresh runs on the first, and later ones leave
    // it to the tick.
    if (firstShow_) {
        firstShow_ = false;
        store_.refreshPermissions();
        store_.refreshStats();
    }
    timer_.start();
}

// Closing merely hides the window, as it is not set to delete itself; the controller's pointer
// stays valid and the next showEvent restarts the timer.
void SettingsWindow::closeEvent(QCloseEvent* event) {
    timer_.stop();
    event->accept();
    if (onClose) onClose();
}

void SettingsWindowController::show(std::optional<SettingsPane> pane) {
    // Set before the window is made, so a new window opens directly on this pane; an existing one
    // follows through its observer.
    if (pane) store_.setPane(*pane);
    if (!window_) {
        window_ = std::make_unique<SettingsWindow>(store_);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            // Centred once, at creation, so a window the user has moved stays where it was. On a
            // free area of 1920 by 1080 the centre is (959, 539), and 820 by 560 puts the corner
            // at (549, 259).
            const QRect area = screen->availableGeometry();
            window_->move(area.center() - QPoint(window_->width() / 2, window_->height() / 2));
        }
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

}  // namespace murvel

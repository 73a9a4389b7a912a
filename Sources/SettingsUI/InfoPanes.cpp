/*
 * Builds the two read-only panes, session statistics and About, out of the shared Form controls.
 * Both read their text from the SettingsStore when constructed; after that only the statistics
 * pane follows the store, rewriting its report when the store announces a change of sessionStats.
 * The classes are private to this file, so the two factory functions at the end are the way to
 * create them.
 */
#include "SettingsUI/FormControls.hpp"
#include "SettingsUI/Icons.hpp"
#include "SettingsUI/Panes.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace murvel {

namespace {

// A selectable text block that paints its own rounded background, as a plain QLabel has none.
class Report final : public QLabel {
public:
    Report() {
        setFont(Form::font(12, QFont::Normal, true));
        setTextInteractionFlags(Qt::TextSelectableByMouse);
        setContentsMargins(14, 14, 14, 14);
        setAlignment(Qt::AlignLeft | Qt::AlignTop);
        setWordWrap(true);
        // Vertically the size hint is a floor: the label may grow but is not squeezed until lines
        // of the report are cut off.
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
        setObjectName(QStringLiteral("statisticsReport"));
        Form::keepTone(this, 0.62f);
    }

protected:
    void paintEvent(QPaintEvent* e) override {
        {
            // The inner block destroys this painter before QLabel::paintEvent opens its own, since
            // a widget can have only one active painter. The background goes first, or it would
            // cover the text.
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            QPainterPath path;
            path.addRoundedRect(QRectF(rect()), 10, 10);
            painter.fillPath(path, Form::rowFill(this));
        }
        QLabel::paintEvent(e);
    }
};

// Keeps no counts of its own: refresh() formats whatever the store holds at that moment.
class StatisticsPane final : public StorePane {
public:
    explicit StatisticsPane(SettingsStore& s) : StorePane(s) {
        setObjectName(QStringLiteral("statisticsPane"));
        QVBoxLayout* column = Form::paneColumn(this, 22);
        auto* group = new Form::SettingsGroup;
        // The button only tells the store to reset. The text changes when the store reports
        // sessionStats to storeChanged(), so a reset made elsewhere shows up in the same way.
        group->addRow(new Form::SettingsRow(
            QStringLiteral("This session"),
            QStringLiteral("Counts reset when Murvel quits. Nothing here is written to disk."), false,
            Form::secondaryButton(QStringLiteral("Reset"), [this] { store().resetStats(); })));
        column->addWidget(group);
        // Must be set before refreshStats() below, because a change reported during that call
        // would reach refresh(), which uses report_.
        report_ = new Report;
        column->addWidget(report_);
        store().refreshStats();
        // Fills the report directly, so the first text does not depend on the store announcing a
        // change.
        refresh();
    }

protected:
    void storeChanged(SettingsStore::Property property) override {
        if (property == SettingsStore::Property::sessionStats) refresh();
    }

private:
    void refresh() { report_->setText(qs(store().sessionStats().report())); }
    QLabel* report_;
};

class AboutPane final : public StorePane {
public:
    explicit AboutPane(SettingsStore& s) : StorePane(s) {
        setObjectName(QStringLiteral("aboutPane"));
        QVBoxLayout* column = Form::paneColumn(this, 18);
        auto* line = new QHBoxLayout;
        line->setSpacing(14);
        auto* mark = new QLabel;
        // Drawn once, with the pixel ratio and highlight colour in force while the pane is
        // constructed.
        mark->setPixmap(productMark(52, devicePixelRatioF(), palette().color(QPalette::Highlight)));
        mark->setFixedSize(52, 52);
        line->addWidget(mark);
        auto* names = new QVBoxLayout;
        names->setSpacing(3);
        names->addWidget(Form::label(QStringLiteral("Murvel"), 20, false, false, QFont::DemiBold));
        QLabel* version = Form::label(QStringLiteral("Version ") + qs(store().version()) + QStringLiteral(" (") +
                                          qs(store().build()) + QStringLiteral(")"),
                                      12, true);
        version->setObjectName(QStringLiteral("versionLine"));
        names->addWidget(version);
        line->addLayout(names);
        // Takes up the spare width, which keeps the mark and the names together at the leading
        // edge.
        line->addStretch();
        column->addLayout(line);
        auto* group = new Form::SettingsGroup;
        group->addRow(new Form::SettingsRow(
            QStringLiteral("On-device autocomplete"),
            QStringLiteral("All processing stays on this computer. Completions never leave the device."), false));
        column->addWidget(group);
    }

    // Proportions are those of a 52-unit mark: radius 12 and a 28-unit glyph, which starts at (52
    // - 28) / 2 = 12.
    static QPixmap productMark(int size, qreal dpr, const QColor& accent) {
        QPixmap pixmap = Icons::canvas(size, dpr);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(0, 0, size, size), size * 12.0 / 52.0, size * 12.0 / 52.0);
        painter.fillPath(path, accent);
        const int inner = size * 28 / 52;
        painter.drawPixmap(QPointF((size - inner) / 2.0, (size - inner) / 2.0),
                           Icons::glyph(Icons::Symbol::textCursor, Qt::white, inner, dpr));
        return pixmap;
    }

protected:
    // Version and build are read once in the constructor, so no store change needs a redraw.
    void storeChanged(SettingsStore::Property) override {}
};

}  // namespace

// The pane is created without a parent, so the caller has to place it in a widget or delete it.
StorePane* makeStatisticsPane(SettingsStore& store) {
    return new StatisticsPane(store);
}
StorePane* makeAboutPane(SettingsStore& store) {
    return new AboutPane(store);
}

}  // namespace murvel

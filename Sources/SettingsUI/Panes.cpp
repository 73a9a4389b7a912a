/*
 * Ties a pane's subscription to the settings store to the pane's own lifetime, and maps each pane
 * value to the function that builds its widget.
 */
#include "SettingsUI/Panes.hpp"

namespace murvel {

StorePane::StorePane(SettingsStore& store, QWidget* parent) : QWidget(parent), store_(store) {
    // The callback captures this, so the destructor must give the token back, and the store must
    // outlive the pane.
    token_ = store_.addObserver([this](SettingsStore::Property property) { storeChanged(property); });
}

StorePane::~StorePane() {
    store_.removeObserver(token_);
}

StorePane* makePane(SettingsPane pane, SettingsStore& store) {
    switch (pane) {
        case SettingsPane::setup:
            return makeSetupPane(store);
        case SettingsPane::general:
            return makeGeneralPane(store);
        case SettingsPane::context:
            return makeContextPane(store);
        case SettingsPane::personalization:
            return makePersonalizationPane(store);
        case SettingsPane::shortcuts:
            return makeShortcutsPane(store);
        case SettingsPane::apps:
            return makeAppsPane(store);
        case SettingsPane::statistics:
            return makeStatisticsPane(store);
        case SettingsPane::about:
            return makeAboutPane(store);
    }
    // Reached only by a value that matches no case above.
    return makeGeneralPane(store);
}

}  // namespace murvel

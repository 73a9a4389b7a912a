#pragma once

// The eight panes of the settings window. Each observes the store while it
// exists and is rebuilt each time it is shown.

#include "SettingsUI/SettingsStore.hpp"

#include <QWidget>

#include <functional>

namespace murvel {

class StorePane : public QWidget {
public:
    explicit StorePane(SettingsStore& store, QWidget* parent = nullptr);
    ~StorePane() override;
    SettingsStore& store() const { return store_; }

protected:
    virtual void storeChanged(SettingsStore::Property property) = 0;

private:
    SettingsStore& store_;
    int token_;
};

StorePane* makeSetupPane(SettingsStore& store);
StorePane* makeGeneralPane(SettingsStore& store);
StorePane* makeContextPane(SettingsStore& store);
StorePane* makePersonalizationPane(SettingsStore& store);
StorePane* makeShortcutsPane(SettingsStore& store);
StorePane* makeAppsPane(SettingsStore& store);
StorePane* makeStatisticsPane(SettingsStore& store);
StorePane* makeAboutPane(SettingsStore& store);

StorePane* makePane(SettingsPane pane, SettingsStore& store);

inline QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace murvel

namespace murvel {
// The Personalization pane's delete confirmation (a dialog); tests replace it.
std::function<bool(QWidget*)>& personalizationWipeConfirmation();
}  // namespace murvel

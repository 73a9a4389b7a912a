#pragma once

// The settings window: a sidebar of the eight panes and the selected pane
// beside it, over the one SettingsStore of the process.

#include "SettingsUI/SettingsStore.hpp"

#include <QLabel>
#include <QListWidget>
#include <QScrollArea>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace murvel {

class StorePane;

class SettingsWindow final : public QWidget {
public:
    explicit SettingsWindow(SettingsStore& store, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    static constexpr int sidebarWidth = 196;
    static constexpr int paneMaxWidth = 640;

    QListWidget* sidebar() const { return sidebar_; }
    StorePane* currentPane() const { return pane_; }
    // One refresh tick (the window runs one a second).
    void tick();
    // Told when the window closes (the application gives up its task-bar presence then).
    std::function<void()> onClose;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void showPane(SettingsPane pane);
    void showBanners();
    SettingsStore& store_;
    QListWidget* sidebar_;
    QScrollArea* scroll_;
    QLabel* errorBanner_;
    QLabel* loadBanner_;
    StorePane* pane_ = nullptr;
    std::optional<SettingsPane> shownPane_;
    QTimer timer_;
    int token_;
    bool firstShow_ = true;
};

// Owns the window: made on first use, kept and reused afterwards.
class SettingsWindowController {
public:
    explicit SettingsWindowController(SettingsStore& store) : store_(store) {}
    void show(std::optional<SettingsPane> pane = std::nullopt);
    SettingsWindow* window() const { return window_.get(); }

private:
    SettingsStore& store_;
    std::unique_ptr<SettingsWindow> window_;
};

}  // namespace murvel

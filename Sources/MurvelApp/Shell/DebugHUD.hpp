#pragma once

#include <QWidget>
#include <optional>

#include "MurvelCore/DebugInfo.hpp"
#include "MurvelCore/ResourceSample.hpp"
#include "MurvelCore/SessionStats.hpp"

class QLabel;

namespace murvel {

// A small dark click-through panel in the top-right corner of the primary
// screen that never takes focus.
class DebugHUD final : public QWidget {
public:
    DebugHUD();

    void showPanel();
    void hidePanel();
    bool isShown() const { return isVisible(); }
    QString text() const;
    // The record as `text` shows it, the user's own words replaced by their length.
    std::string textWithoutUserText() const;

    void update(const DebugInfo& info);
    void updateStats(const SessionStats& stats);
    void updateResources(const ResourceSample& sample);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void render();
    void reposition();

    QLabel* label_;
    std::optional<DebugInfo> lastInfo_;
    std::optional<SessionStats> lastStats_;
    std::optional<ResourceSample> lastResources_;
};

}  // namespace murvel

#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>

#include "ModelRuntime/ModelRuntime.hpp"
#include "MurvelApp/ResourceProbe.hpp"
#include "MurvelApp/Shell/BackgroundCalls.hpp"

namespace murvel {

// Samples the process every interval while running, for the debug panel. The
// runtime is asked off the main thread; the sample is taken on it.
class ResourceMonitor final : public QObject {
public:
    ResourceMonitor(ResourceProbe& probe, std::shared_ptr<ModelRuntime> model, double intervalSeconds,
                    BackgroundCalls& background);

    void start();
    void stop();
    bool isRunning() const { return timer_.isActive(); }
    const ModelRuntime* model() const { return model_.get(); }
    std::function<void(const ResourceSample&)> onSample;

private:
    void tick();

    ResourceProbe& probe_;
    std::shared_ptr<ModelRuntime> model_;
    BackgroundCalls& background_;
    QTimer timer_;
};

}  // namespace murvel

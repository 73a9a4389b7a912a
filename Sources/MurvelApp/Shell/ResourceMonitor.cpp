/*
 * Each timer tick asks the runtime for its memory figures on a background call, then returns to
 * the main thread to take the sample and hand it to onSample. Without a runtime the sample is
 * taken and delivered within the tick itself.
 */
#include "MurvelApp/Shell/ResourceMonitor.hpp"

#include <QCoreApplication>
#include <cmath>

namespace murvel {

ResourceMonitor::ResourceMonitor(ResourceProbe& probe, std::shared_ptr<ModelRuntime> model, double intervalSeconds,
                                 BackgroundCalls& background)
    : probe_(probe), model_(std::move(model)), background_(background) {
    // Seconds become whole milliseconds, rounded rather than cut: 0.0016 gives 2, not 1.
    timer_.setInterval(static_cast<int>(std::lround(intervalSeconds * 1000)));
    connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
}

void ResourceMonitor::start() {
    if (timer_.isActive()) return;
    // The first sample does not wait for an interval. With a runtime its delivery is queued, so
    // the timer is already active when isRunning() is checked.
    tick();
    timer_.start();
}

void ResourceMonitor::stop() {
    timer_.stop();
}

void ResourceMonitor::tick() {
    QPointer<ResourceMonitor> self(this);
    if (!model_) {
        const ResourceSample sample = probe_.sample(false, std::nullopt, std::nullopt, std::nullopt);
        if (onSample) onSample(sample);
        return;
    }
    // The closure holds its own reference, so the runtime outlives the call even if the monitor is
    // destroyed meanwhile.
    background_.run([self, model = model_] {
        const bool resident = model->isResident();
        const auto memory = model->engineMemory();
        QMetaObject::invokeMethod(
            qApp,
            [self, resident, memory] {
                // A sample that arrives after stop() is dropped.
                if (!self || !self->isRunning()) return;
                const ResourceSample sample = self->probe_.sample(resident, memory.active, memory.cache, memory.peak);
                if (self->onSample) self->onSample(sample);
            },
            Qt::QueuedConnection);
    });
}

}  // namespace murvel

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "MurvelApp/ResourceProbe.hpp"
#include "MurvelApp/Shell/BackgroundCalls.hpp"
#include "MurvelApp/Shell/ResourceMonitor.hpp"
#include "TestSupport/TemporaryFolder.hpp"

namespace murvel {
namespace {

using namespace std::chrono_literals;

QApplication& app() {
    static int argc = 1;
    static char name[] = "MurvelAppTests";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* instance = qobject_cast<QApplication*>(QCoreApplication::instance())
                                        ? qobject_cast<QApplication*>(QCoreApplication::instance())
                                        : new QApplication(argc, argv);
    return *instance;
}

// Runs the event loop until `done` or the time is up.
template <typename Done>
bool spinUntil(Done done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The shipped tiny model, loaded from a private models folder.
std::shared_ptr<ModelRuntime> loadedTinyModel(const std::filesystem::path& base) {
    std::filesystem::create_directories(base / "models" / "local");
    std::filesystem::copy(std::filesystem::path(MURVEL_FIXTURES_DIR) / "models" / "tiny-qwen2-4bit",
                          base / "models" / "local" / "tiny-qwen2-4bit", std::filesystem::copy_options::recursive);
    auto runtime = std::make_shared<ModelRuntime>(ModelChoice::uncatalogued("local/tiny-qwen2-4bit"), base, 120);
    runtime->warm();
    for (int i = 0; i < 400 && !runtime->isResident(); ++i) std::this_thread::sleep_for(25ms);
    return runtime;
}

// A monitor of this process that keeps every sample it reports.
struct Monitored {
    Monitored(std::shared_ptr<ModelRuntime> model, double interval)
        : monitor(probe, std::move(model), interval, background) {
        monitor.onSample = [this](const ResourceSample& sample) { samples.push_back(sample); };
    }
    ResourceProbe probe;
    BackgroundCalls background;
    ResourceMonitor monitor;
    std::vector<ResourceSample> samples;
};

// What the debug panel is given: this process's figures in bytes and percent, the model's own
// memory as its runtime reports it (active, cache and peak each in its place), samples at the
// interval, and none after stop().
TEST(ResourceMonitor, ReportsTheProcessAndTheLoadedModel) {
    app();
    const testing::TemporaryFolder base("murvel-monitor");
    auto runtime = loadedTinyModel(base.path());
    ASSERT_TRUE(runtime->isResident());

    Monitored m(runtime, 0.05);
    auto& [probe, background, monitor, samples] = m;
    monitor.start();
    // The model's figures as its runtime reports them, each in its place (a warm-up still running may
    // move them for a moment, so the sample is compared until they hold still).
    const auto matchesTheRuntime = [&] {
        if (samples.size() < 4) return false;
        const ModelRuntime::EngineMemory engine = runtime->engineMemory();
        const ResourceSample& s = samples.back();
        return engine.active > 0 && s.engineActiveBytes == engine.active && s.engineCacheBytes == engine.cache &&
               s.enginePeakBytes == engine.peak;
    };
    EXPECT_TRUE(spinUntil(matchesTheRuntime)) << samples.size();
    monitor.stop();
    ASSERT_FALSE(samples.empty());
    const ResourceSample& last = samples.back();
    EXPECT_TRUE(last.modelResident);

    // Bytes, not kilobytes or pages: within a factor of two of the kernel's count now.
    const uint64_t resident = ProcessInfo::residentBytes(getpid()).value_or(0);
    EXPECT_GT(last.footprintBytes, resident / 2);
    EXPECT_LT(last.footprintBytes, resident * 2);
    EXPECT_GE(last.footprintPeakBytes, last.footprintBytes);
    EXPECT_GT(last.threadCount, 1);  // the runtime's own threads are counted
    EXPECT_GE(last.cpuPercent, 0.0);
    EXPECT_LE(last.cpuPercent, 100.0 * std::thread::hardware_concurrency() + 1);
    EXPECT_EQ(samples.front().cpuPercent, 0.0);  // the first reading only sets the baseline

    // A runtime call still on its way when the monitor stops is dropped, never reported late.
    samples.clear();
    monitor.start();
    monitor.stop();
    background.waitAll();
    spinUntil([] { return false; }, 200ms);
    EXPECT_TRUE(samples.empty());
    EXPECT_FALSE(monitor.isRunning());
}

// With no model runtime the sample comes at once and names no model memory (the panel then shows none,
// never zeros that read as a model using nothing).
TEST(ResourceMonitor, WithoutAModelReportsNoModelMemory) {
    app();
    Monitored m(nullptr, 60);
    auto& [probe, background, monitor, samples] = m;
    monitor.start();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_FALSE(samples[0].modelResident);
    EXPECT_FALSE(samples[0].engineActiveBytes);
    EXPECT_FALSE(samples[0].engineCacheBytes);
    EXPECT_FALSE(samples[0].enginePeakBytes);
    EXPECT_GT(samples[0].footprintBytes, 0u);
    monitor.start();  // already running: no second sample
    EXPECT_EQ(samples.size(), 1u);
    monitor.stop();
}

}  // namespace
}  // namespace murvel

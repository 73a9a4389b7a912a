/*
 * Runs the whole bench against the small model from the fixtures and reads its JSON report back.
 * SetUp() copies the model into a private folder, and runBench() wires the bench's environment to
 * that folder, to a probe of this process and to string streams that catch the output. One test
 * expects measured figures, the other an error report and exit code 1.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "MurvelApp/Bench/Bench.hpp"
#include "MurvelApp/Bench/BenchRuntime.hpp"
#include "MurvelApp/ResourceProbe.hpp"
#include "TestSupport/TemporaryFolder.hpp"

namespace murvel {
namespace {

namespace fs = std::filesystem;

class RuntimeBenchModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path target = base_ / "models" / "local" / "tiny-qwen2-4bit";
        fs::create_directories(target);
        fs::copy(fs::path(MURVEL_FIXTURES_DIR) / "models" / "tiny-qwen2-4bit", target, fs::copy_options::recursive);
    }

    int runBench(const std::string& id, bool json, std::ostringstream& out, std::ostringstream& err) {
        Bench::Environment env;
        env.out = &out;
        env.err = &err;
        env.json = json;
        env.choice = ModelChoice::uncatalogued(id);
        env.physicalMemoryBytes = ProcessInfo::physicalMemoryBytes();
        // The bench is given the folder that contains "models", not "models" itself, which matches
        // the layout built in SetUp().
        env.modelsDirectory = base_;
        env.cpuPercent = [this] { return probe_.cpuPercentReading(); };
        env.footprintBytes = [this] { return probe_.footprintReading(); };
        // The bench's pauses are skipped to keep the test short.
        env.sleep = [](std::chrono::milliseconds) {};
        env.makeModel = Bench::makeRuntimeBenchModel;
        return Bench::execute(env);
    }

    testing::TemporaryFolder folder_{"murvel-runtime-bench"};
    // Initialised from folder_, so it must stay declared after it; members are built in
    // declaration order.
    fs::path base_ = folder_.path();
    ResourceProbe probe_;
};

TEST_F(RuntimeBenchModelTest, MeasuresTheShippedTestModel) {
    std::ostringstream out, err;
    runBench("local/tiny-qwen2-4bit", true, out, err);
    const auto report = nlohmann::json::parse(out.str());
    ASSERT_FALSE(report.contains("error")) << report.dump();
    EXPECT_EQ(report["model_id"], "local/tiny-qwen2-4bit");
    EXPECT_GT(report["avg_tokens"].get<double>(), 0.0);
    EXPECT_GT(report["stop_unstopped_tokens"].get<int>(), 0);
    EXPECT_GT(report["peak_footprint_bytes"].get<uint64_t>(), 0u);
    EXPECT_GT(report["gpu_peak_bytes"].get<uint64_t>(), 0u);
}

TEST_F(RuntimeBenchModelTest, MissingModelFailsWithoutReachingTheNetwork) {
    // Ids that are not plain "namespace/name" never become paths or URLs; the run ends with the error.
    for (const char* id : {"../escape", "local/absent/deeper"}) {
        std::ostringstream out, err;
        EXPECT_EQ(runBench(id, true, out, err), 1) << id;
        const auto report = nlohmann::json::parse(out.str());
        ASSERT_TRUE(report.contains("error")) << report.dump();
        // The error must be the only key, with no half-filled figures beside it.
        EXPECT_EQ(report.size(), 1u);
    }
}

}  // namespace
}  // namespace murvel

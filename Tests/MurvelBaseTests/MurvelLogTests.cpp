/*
 * Checks that log entries and timing intervals reach whatever sink or tracing hook is installed,
 * with the right labels and in the right order. The two recorders flatten each call into one
 * string, so a whole sequence can be compared as plain text. Sink and hook are shared state set
 * through static calls and point at locals of the test, so a test must take its recorder out again
 * before that local is destroyed.
 */
#include "MurvelBase/MurvelLog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murvel {
namespace {

// Joins the fields as subsystem|category|level|message, with the level as its enum number. The
// string views are copied into the entry, so it stays readable after the call returns.
struct RecordingSink final : LogSink {
    std::vector<std::string> entries;
    void write(std::string_view subsystem, std::string_view category, LogLevel level,
               std::string_view message) override {
        entries.push_back(std::string(subsystem) + "|" + std::string(category) + "|" +
                          std::to_string(static_cast<int>(level)) + "|" + std::string(message));
    }
};

struct RecordingHook final : TracingHook {
    std::vector<std::string> events;
    void beginInterval(std::string_view name, std::uint64_t id) override {
        events.push_back("begin " + std::string(name) + " " + std::to_string(id));
    }
    void endInterval(std::string_view name, std::uint64_t id) override {
        events.push_back("end " + std::string(name) + " " + std::to_string(id));
    }
};

TEST(MurvelLog, CategoriesShareTheSubsystem) {
    EXPECT_FALSE(MurvelLog::includesText);
    const Logger* loggers[] = {&MurvelLog::pipeline(), &MurvelLog::capture(), &MurvelLog::predict(),
                               &MurvelLog::overlay(),  &MurvelLog::model(),   &MurvelLog::signpost()};
    const char* names[] = {"pipeline", "capture", "predict", "overlay", "model", "signpost"};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(loggers[i]->subsystem(), MurvelLog::subsystem);
        EXPECT_EQ(loggers[i]->category(), names[i]);
    }
    // Repeated calls must return the same object, so a pointer to a logger can be kept and
    // compared.
    EXPECT_EQ(&MurvelLog::model(), &MurvelLog::model());
}

TEST(MurvelLog, EntriesReachTheInstalledSink) {
    RecordingSink sink;
    LogSink* previous = MurvelLog::setSink(&sink);
    MurvelLog::model().error("skipped a damaged snapshot");
    // The old sink goes back before the assertions: a failing ASSERT returns at once and would
    // leave the pointer to a dead local installed.
    MurvelLog::setSink(previous);
    ASSERT_EQ(sink.entries.size(), 1u);
    EXPECT_EQ(sink.entries[0], "app.murvel|model|3|skipped a damaged snapshot");
}

TEST(MurvelLog, SignpostIntervalsNestAndCostNothingWhenOff) {
    const std::uint64_t id = MurvelLog::makeSignpostID();
    EXPECT_NE(MurvelLog::makeSignpostID(), id);
    { SignpostInterval quiet("capture", id); }  // no hook: nothing happens

    RecordingHook hook;
    MurvelLog::setTracingHook(&hook);
    {
        SignpostInterval capture("capture", id);
        // Both intervals share one id, so only the name tells them apart. Locals are destroyed in
        // reverse order, which makes predict end before capture.
        SignpostInterval predict("predict", id);
    }
    MurvelLog::setTracingHook(nullptr);
    const std::string n = std::to_string(id);
    EXPECT_EQ(hook.events, (std::vector<std::string>{"begin capture " + n, "begin predict " + n, "end predict " + n,
                                                     "end capture " + n}));
}

}  // namespace
}  // namespace murvel

/*
 * Routes log messages to an installed sink or, without one, to the standard sink, which prefers
 * the systemd journal where it is built in and running and otherwise writes to stderr. Loggers
 * hold only their names and look up the sink on each call, so a change of sink takes effect at
 * once for all of them. The sink and hook are plain pointers in atomics: nothing here deletes
 * them, so whoever installs one must keep it alive while it may be in use.
 */
#include "MurvelBase/MurvelLog.hpp"
#include "MurvelBase/Switches.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#if defined(MURVEL_HAVE_SYSTEMD)
#include <syslog.h>
#include <systemd/sd-journal.h>
#endif

namespace murvel {

namespace {

std::string_view levelName(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "debug";
        case LogLevel::info:
            return "info";
        case LogLevel::notice:
            return "notice";
        case LogLevel::error:
            return "error";
        case LogLevel::fault:
            return "fault";
    }
    return "notice";
}

class StandardSink final : public LogSink {
public:
    void write(std::string_view subsystem, std::string_view category, LogLevel level,
               std::string_view message) override {
#if defined(MURVEL_HAVE_SYSTEMD)
        if (journalRunning()) {
            // The %s formats need null-terminated text, which a string_view does not promise,
            // hence the copies.
            const std::string text(message);
            const std::string subsystemField = "MURVEL_SUBSYSTEM=" + std::string(subsystem);
            const std::string categoryField = "MURVEL_CATEGORY=" + std::string(category);
            // Each field is a format of its own, so the ready-made fields go through "%s" and a
            // percent sign in a name is not read as a format. The null pointer ends the list. On a
            // negative result the message falls through to stderr and is not lost.
            if (sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", priority(level), "%s",
                                subsystemField.c_str(), "%s", categoryField.c_str(), "SYSLOG_IDENTIFIER=murvel",
                                nullptr) >= 0) {
                return;
            }
        }
#endif
        const std::lock_guard<std::mutex> lock(mutex_);
        // The views need not be null-terminated, so each is printed with an explicit length.
        std::fprintf(stderr, "murvel [%.*s:%.*s] %.*s: %.*s\n", static_cast<int>(subsystem.size()), subsystem.data(),
                     static_cast<int>(category.size()), category.data(), static_cast<int>(levelName(level).size()),
                     levelName(level).data(), static_cast<int>(message.size()), message.data());
    }

private:
#if defined(MURVEL_HAVE_SYSTEMD)
    static bool journalRunning() {
        // MURVEL_LOG_TO_STDERR keeps the log on stderr where a test or a developer reads it.
        static const bool running = [] {
            if (Switches::flag(Switches::Switch::logToStderr)) return false;
            struct stat info {};
            return ::stat("/run/systemd/journal/socket", &info) == 0;
        }();
        return running;
    }
    static int priority(LogLevel level) {
        switch (level) {
            case LogLevel::debug:
                return LOG_DEBUG;
            case LogLevel::info:
                return LOG_INFO;
            case LogLevel::notice:
                return LOG_NOTICE;
            case LogLevel::error:
                return LOG_ERR;
            case LogLevel::fault:
                return LOG_CRIT;
        }
        return LOG_NOTICE;
    }
#endif
    std::mutex mutex_;
};

StandardSink& standardSink() {
    // Built on first use, so logging also works from the initialisers of other static objects.
    static StandardSink sink;
    return sink;
}

std::atomic<LogSink*> installedSink{nullptr};
std::atomic<TracingHook*> installedHook{nullptr};
std::atomic<std::uint64_t> nextSignpostID{1};

// The first call builds all six loggers, whichever is asked for. A name not in the list gets the
// signpost logger, so a new category needs both a static and a comparison here.
const Logger& category(std::string_view name) {
    // Each category's logger is built once, on first use.
    static const Logger pipeline(std::string(MurvelLog::subsystem), "pipeline");
    static const Logger capture(std::string(MurvelLog::subsystem), "capture");
    static const Logger predict(std::string(MurvelLog::subsystem), "predict");
    static const Logger overlay(std::string(MurvelLog::subsystem), "overlay");
    static const Logger model(std::string(MurvelLog::subsystem), "model");
    static const Logger signpost(std::string(MurvelLog::subsystem), "signpost");
    if (name == "pipeline") return pipeline;
    if (name == "capture") return capture;
    if (name == "predict") return predict;
    if (name == "overlay") return overlay;
    if (name == "model") return model;
    return signpost;
}

}  // namespace

void Logger::log(LogLevel level, std::string_view message) const {
    // The acquire pairs with the release in setSink, so a sink's construction is visible to every
    // thread that sees its pointer.
    LogSink* sink = installedSink.load(std::memory_order_acquire);
    (sink ? *sink : standardSink()).write(subsystem_, category_, level, message);
}

namespace MurvelLog {

const Logger& pipeline() {
    return category("pipeline");
}
const Logger& capture() {
    return category("capture");
}
const Logger& predict() {
    return category("predict");
}
const Logger& overlay() {
    return category("overlay");
}
const Logger& model() {
    return category("model");
}
const Logger& signpost() {
    return category("signpost");
}

// Returns the sink that was installed before, or null, so a caller can put it back later; passing
// null returns to the standard sink. The exchange does not wait for log calls already under way,
// which may still be using the old sink.
LogSink* setSink(LogSink* sink) {
    return installedSink.exchange(sink, std::memory_order_acq_rel);
}

TracingHook* setTracingHook(TracingHook* hook) {
    return installedHook.exchange(hook, std::memory_order_acq_rel);
}

TracingHook* tracingHook() {
    return installedHook.load(std::memory_order_acquire);
}

std::uint64_t makeSignpostID() {
    // Relaxed order is enough because the ids only have to differ; they order no other memory.
    // Counting starts at 1.
    return nextSignpostID.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace MurvelLog

}  // namespace murvel

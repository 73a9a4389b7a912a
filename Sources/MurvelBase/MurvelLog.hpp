#pragma once

// The product's handles into the system log, and the signpost intervals the
// pipeline marks around each prediction. The system logs very little, and
// never user text: no entry carries typed text, captured context, clipboard
// or screen text, prompts or suggestions.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace murvel {

enum class LogLevel { debug, info, notice, error, fault };

// Where log entries go. The default writes to the systemd journal when one
// is running (with the subsystem and category as fields), else to stderr.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(std::string_view subsystem, std::string_view category, LogLevel level,
                       std::string_view message) = 0;
};

class Logger {
public:
    Logger(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void log(LogLevel level, std::string_view message) const;
    void notice(std::string_view message) const { log(LogLevel::notice, message); }
    void error(std::string_view message) const { log(LogLevel::error, message); }

private:
    std::string subsystem_;
    std::string category_;
};

// Receives the named signpost intervals. Nothing is installed by default, and
// then an interval costs one atomic load.
class TracingHook {
public:
    virtual ~TracingHook() = default;
    virtual void beginInterval(std::string_view name, std::uint64_t signpostID) = 0;
    virtual void endInterval(std::string_view name, std::uint64_t signpostID) = 0;
};

namespace MurvelLog {

inline constexpr std::string_view subsystem = "app.murvel";
inline constexpr bool includesText = false;

const Logger& pipeline();
const Logger& capture();
const Logger& predict();
const Logger& overlay();
const Logger& model();
const Logger& signpost();

// Replaces the sink (nullptr restores the default); returns the previous one.
// The caller keeps the sink alive while it is installed.
LogSink* setSink(LogSink* sink);
// Installs a tracing hook (nullptr turns tracing off); returns the previous one.
TracingHook* setTracingHook(TracingHook* hook);
TracingHook* tracingHook();

// One identifier per prediction, shared by its intervals.
std::uint64_t makeSignpostID();

}  // namespace MurvelLog

// Marks one named interval ("capture", "predict", "render") for as long as
// it lives.
class SignpostInterval {
public:
    SignpostInterval(std::string_view name, std::uint64_t signpostID)
        : hook_(MurvelLog::tracingHook()), name_(name), id_(signpostID) {
        if (hook_) hook_->beginInterval(name_, id_);
    }
    ~SignpostInterval() {
        if (hook_) hook_->endInterval(name_, id_);
    }
    SignpostInterval(const SignpostInterval&) = delete;
    SignpostInterval& operator=(const SignpostInterval&) = delete;

private:
    TracingHook* hook_;
    std::string_view name_;
    std::uint64_t id_;
};

}  // namespace murvel

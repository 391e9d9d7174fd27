#pragma once
// The logger module: named, thread-safe loggers on spdlog.
//
// getLogger returns the pair (created, logger): created is true the first time
// a name is asked for; later calls return the same logger with false.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/sinks/sink.h>

namespace spdlog {
class logger;
}

namespace selka::infrastructure {

/// Integer levels of the logging facility.
inline constexpr int CRITICAL = 50;
inline constexpr int ERROR = 40;
inline constexpr int WARNING = 30;
inline constexpr int INFO = 20;
inline constexpr int DEBUG = 10;
inline constexpr int NOTSET = 0;

/// A level given as a name ("INFO", "WARN", ...) or as an integer level.
class LogLevel {
public:
    LogLevel(int value) : value_(value) {}  // NOLINT: implicit on purpose, as levels are passed either way
    LogLevel(const char* name);             // NOLINT
    LogLevel(std::string_view name);        // NOLINT
    LogLevel(const std::string& name) : LogLevel(std::string_view(name)) {}  // NOLINT
    LogLevel(bool) = delete;
    LogLevel(double) = delete;
    int value() const { return value_; }
    bool operator==(const LogLevel&) const = default;

private:
    int value_;
};

/// Integer level of a level name; throws ValueError "Unknown level: 'X'".
int levelFromName(std::string_view name);

/// One named logger. Every operation is safe to call from several threads.
class Logger {
public:
    /// A logger with the given handlers (possibly none).
    Logger(std::string name, std::vector<spdlog::sink_ptr> handlers, LogLevel level = INFO);

    const std::string& name() const { return name_; }
    void debug(std::string_view msg) { log(DEBUG, msg); }
    void info(std::string_view msg) { log(INFO, msg); }
    void warning(std::string_view msg) { log(WARNING, msg); }
    void error(std::string_view msg) { log(ERROR, msg); }
    void critical(std::string_view msg) { log(CRITICAL, msg); }
    void log(int level, std::string_view msg);

    void setLevel(LogLevel level);
    int level() const;
    bool isEnabledFor(int level) const { return level >= this->level(); }

    /// The handlers (sinks); empty means the logger was not set up.
    std::vector<spdlog::sink_ptr> handlers() const;
    void addHandler(spdlog::sink_ptr sink);
    void removeHandler(const spdlog::sink_ptr& sink);

private:
    std::string name_;
    mutable std::mutex mu_;
    std::shared_ptr<spdlog::logger> impl_;
    int level_;
};

using LoggerPtr = std::shared_ptr<Logger>;
using LoggerResult = std::pair<bool, LoggerPtr>;

struct BoardOptions;

/// getLogger(name=..., log_level=...): creates the logger on first use.
LoggerResult getLogger(std::string_view name, LogLevel log_level);
/// getLogger(name=...).
LoggerResult getLogger(std::string_view name);
/// getLogger(name=..., kwargs=...): the caller's whole keyword set; its log_level is used.
LoggerResult getLogger(std::string_view name, const BoardOptions& kwargs);

/// The module logger, ready from first use on.
LoggerPtr LOGGER();

/// Replaces getLogger's behaviour (tests simulate a failing logger module);
/// an empty function restores the default.
using LoggerHook = std::function<LoggerResult(std::string_view name, const LogLevel* level)>;
void setLoggerHook(LoggerHook hook);

}  // namespace selka::infrastructure

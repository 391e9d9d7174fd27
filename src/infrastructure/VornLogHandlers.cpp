/*
 * Keeps one process-wide registry of named loggers, each wrapping an spdlog logger that writes to
 * a shared stderr sink. obtain creates a logger the first time a name is asked for and hands back
 * the stored one afterwards, unless a hook is installed, in which case every request goes to the
 * hook instead. A Logger filters by its own integer level under its mutex, while its spdlog logger
 * is left at trace so spdlog never filters a second time. Adding or removing a handler builds a
 * new spdlog logger instead of changing the old one, so a log call that already copied the old
 * pointer finishes on it.
 */
#include "infrastructure/VornLogHandlers.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "support/errors.hpp"
#include "infrastructure/options.hpp"

namespace selka::infrastructure {

// Lookup is case-sensitive, so "info" is refused; FATAL and WARN are aliases of CRITICAL and
// WARNING.
int levelFromName(std::string_view name) {
    static const std::map<std::string, int, std::less<>> names = {
        {"CRITICAL", CRITICAL}, {"FATAL", CRITICAL}, {"ERROR", ERROR}, {"WARNING", WARNING},
        {"WARN", WARNING},      {"INFO", INFO},      {"DEBUG", DEBUG}, {"NOTSET", NOTSET}};
    auto it = names.find(name);
    if (it == names.end()) throw ValueError(fmt::format("Unknown level: '{}'", name));
    return it->second;
}

LogLevel::LogLevel(const char* name) : value_(levelFromName(name)) {}
LogLevel::LogLevel(std::string_view name) : value_(levelFromName(name)) {}

namespace {
// Thresholds, so a level between two names falls to the lower one: 35 maps to warn, 5 to trace.
spdlog::level::level_enum toSpd(int level) {
    if (level >= CRITICAL) return spdlog::level::critical;
    if (level >= ERROR) return spdlog::level::err;
    if (level >= WARNING) return spdlog::level::warn;
    if (level >= INFO) return spdlog::level::info;
    if (level >= DEBUG) return spdlog::level::debug;
    return spdlog::level::trace;
}

// Built once, on first use; every logger that obtain creates shares this one sink.
spdlog::sink_ptr defaultSink() {
    static spdlog::sink_ptr sink = [] {
        auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        s->set_pattern("%Y-%m-%d %H:%M:%S.%e [%n] %l: %v");
        return s;
    }();
    return sink;
}

struct Registry {
    std::mutex mu;
    std::map<std::string, LoggerPtr, std::less<>> loggers;
    LoggerHook hook;
};

Registry& registry() {
    static Registry r;
    return r;
}

LoggerResult obtain(std::string_view name, const LogLevel* level) {
    auto& r = registry();
    std::unique_lock lock(r.mu);
    // The hook is copied under the lock and called after unlocking, so a hook that calls
    // setLoggerHook does not block on the non-recursive mutex.
    if (r.hook) {
        auto hook = r.hook;
        lock.unlock();
        return hook(name, level);
    }
    auto it = r.loggers.find(name);
    // The requested level is ignored for an existing logger: getLogger("x", DEBUG) after
    // getLogger("x") keeps INFO.
    if (it != r.loggers.end()) return {false, it->second};
    auto logger = std::make_shared<Logger>(std::string(name), std::vector<spdlog::sink_ptr>{defaultSink()},
                                           level ? *level : LogLevel(INFO));
    r.loggers.emplace(std::string(name), logger);
    return {true, logger};
}
}  // namespace

Logger::Logger(std::string name, std::vector<spdlog::sink_ptr> handlers, LogLevel level)
    : name_(std::move(name)),
      impl_(std::make_shared<spdlog::logger>(name_, handlers.begin(), handlers.end())),
      level_(level.value()) {
    // The spdlog logger passes everything through and flushes every message; level_ is the only
    // filter.
    impl_->set_level(spdlog::level::trace);
    impl_->flush_on(spdlog::level::trace);
}

void Logger::log(int level, std::string_view msg) {
    std::shared_ptr<spdlog::logger> impl;
    {
        std::lock_guard lock(mu_);
        // The level check and pointer copy happen under mu_ but the write happens outside it, so
        // slow sink output does not hold up setLevel or handler changes.
        if (level < level_) return;
        impl = impl_;
    }
    impl->log(toSpd(level), "{}", msg);
}

void Logger::setLevel(LogLevel level) {
    std::lock_guard lock(mu_);
    level_ = level.value();
}

int Logger::level() const {
    std::lock_guard lock(mu_);
    return level_;
}

std::vector<spdlog::sink_ptr> Logger::handlers() const {
    std::lock_guard lock(mu_);
    return impl_->sinks();
}

void Logger::addHandler(spdlog::sink_ptr sink) {
    std::lock_guard lock(mu_);
    // spdlog's sink list is not guarded; swap in a fresh logger instead of mutating it.
    auto sinks = impl_->sinks();
    sinks.push_back(std::move(sink));
    auto next = std::make_shared<spdlog::logger>(name_, sinks.begin(), sinks.end());
    // Same settings as the constructor; without them spdlog's default level would drop debug
    // messages.
    next->set_level(spdlog::level::trace);
    next->flush_on(spdlog::level::trace);
    impl_ = std::move(next);
}

void Logger::removeHandler(const spdlog::sink_ptr& sink) {
    std::lock_guard lock(mu_);
    auto sinks = impl_->sinks();
    // Removes every occurrence of the sink; a sink that is absent still yields a fresh, equal
    // logger.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    auto next = std::make_shared<spdlog::logger>(name_, sinks.begin(), sinks.end());
    next->set_level(spdlog::level::trace);
    next->flush_on(spdlog::level::trace);
    impl_ = std::move(next);
}

LoggerResult getLogger(std::string_view name, LogLevel log_level) { return obtain(name, &log_level); }

LoggerResult getLogger(std::string_view name) { return obtain(name, nullptr); }

LoggerResult getLogger(std::string_view name, const BoardOptions& kwargs) {
    // Options without a log_level fall back to INFO inside obtain.
    return obtain(name, kwargs.log_level ? &*kwargs.log_level : nullptr);
}

LoggerPtr LOGGER() {
    // Resolved once; if a hook is installed at that moment, its logger is kept for the rest of the
    // process.
    static LoggerPtr logger = [] {
        auto [created, l] = getLogger("selka");
        (void)created;
        return l;
    }();
    return logger;
}

void setLoggerHook(LoggerHook hook) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.hook = std::move(hook);
}

}  // namespace selka::infrastructure

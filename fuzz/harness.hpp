#pragma once
// What every harness shares: which errors are the documented answer to bad
// input, a quiet logger, and a scratch folder for readers of files.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "infrastructure/VornLogHandlers.hpp"
#include "support/errors.hpp"

namespace selka::fuzz {

/// Runs `f`. An error of the system's own hierarchy is the documented answer to
/// bad input; anything else (another exception, a crash, a sanitizer report,
/// a hang) escapes and is a finding.
template <class F>
void expectErrors(F&& f) {
    try {
        f();
    } catch (const selka::Error&) {
    }
}

/// The input as text.
inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

/// A logger that writes nowhere, so that warnings about bad input cost nothing.
inline const infrastructure::LoggerPtr& quietLogger() {
    static const auto logger = std::make_shared<infrastructure::Logger>("fuzz", std::vector<spdlog::sink_ptr>{});
    return logger;
}

/// A folder of this process for the files a harness hands to a reader, in
/// memory where the system has a memory file system. libFuzzer ends its runs
/// without running exit handlers, so the folders of processes that are gone
/// are removed when the next one starts.
inline const std::filesystem::path& scratchDir() {
    static const std::filesystem::path dir = [] {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        constexpr std::string_view prefix = "selka-fuzz-";
        for (const auto& entry : fs::directory_iterator(base, ec)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with(prefix)) continue;
            const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
            if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ec);
        }
        const fs::path mine = base / (std::string(prefix) + std::to_string(::getpid()));
        fs::remove_all(mine, ec);
        fs::create_directories(mine);
        return mine;
    }();
    return dir;
}

/// Writes `bytes` to `name` in the scratch folder and returns its path.
inline std::filesystem::path writeScratch(const std::string& name, std::string_view bytes) {
    const auto path = scratchDir() / name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + path.string());
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

/// Cuts off the part of `rest` up to the first `sep` (all of it when there is none).
inline std::string_view takeUntil(std::string_view& rest, char sep) {
    const auto at = rest.find(sep);
    const std::string_view head = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 1);
    return head;
}

}  // namespace selka::fuzz

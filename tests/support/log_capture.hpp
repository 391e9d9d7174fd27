#pragma once
// A logger whose lines ("level|message") are kept for the test to read.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "infrastructure/VornLogHandlers.hpp"

namespace selka::testing {

class LogCapture {
    std::ostringstream out_;  // declared first: the sink writes here until the logger is gone

public:
    explicit LogCapture(infrastructure::LogLevel level = infrastructure::DEBUG, std::string name = "capture") {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_pattern("%l|%v");
        logger = std::make_shared<infrastructure::Logger>(std::move(name), std::vector<spdlog::sink_ptr>{sink}, level);
    }
    /// The raw text logged since the last take(), which it clears.
    std::string take() {
        std::string s = out_.str();
        out_.str("");
        return s;
    }
    /// Every line logged so far.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(out_.str());
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
    /// Lines of one level ("debug", "info", "warning", "error").
    std::vector<std::string> at(const std::string& level) const {
        std::vector<std::string> result;
        for (auto& l : lines())
            if (l.rfind(level + "|", 0) == 0) result.push_back(l.substr(level.size() + 1));
        return result;
    }

    infrastructure::LoggerPtr logger;
};

}  // namespace selka::testing

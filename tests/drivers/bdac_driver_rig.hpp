#pragma once
// The bias DAC rig with the logger factory answering from the test: every
// request is recorded and answered by `answer` (a new logger by default).
#include <optional>
#include <string>
#include <vector>

#include "bdac/bdac_board_rig.hpp"
#include "infrastructure/VornLogHandlers.hpp"
#include <memory>
#include <spdlog/spdlog.h>

namespace selka::bdactest {

class DriverRig : public BdacRig {
public:
    DriverRig() {
        infrastructure::setLoggerHook([this](std::string_view name, const infrastructure::LogLevel* level) {
            // Loggers of the command builders stay out of the test's way.
            if (name != kHost)
                return infrastructure::LoggerResult{
                    true, std::make_shared<infrastructure::Logger>(std::string(name), std::vector<spdlog::sink_ptr>{})};
            asked.emplace_back(std::string(name), level ? level->value() : -1);
            return infrastructure::LoggerResult{created, logger_answer ? logger_answer : log.logger};
        });
    }
    ~DriverRig() { infrastructure::setLoggerHook({}); }

    bool created = true;
    infrastructure::LoggerPtr logger_answer;  ///< null: the rig's capturing logger
    std::vector<std::pair<std::string, int>> asked;
};

}  // namespace selka::bdactest

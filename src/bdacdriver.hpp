#pragma once
// BDACDriver: the driver a script makes for one bias DAC board. It holds the
// current-protocol board object, or the older-protocol one when the board
// version is "v6", probes the board on open and forwards every request.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bdac/vornbdac.hpp"
#include "bdac/vornbdac_old.hpp"
#include "infrastructure/VornLogHandlers.hpp"
#include "infrastructure/exactint.hpp"
#include "infrastructure/options.hpp"

namespace selka {

class BDACDriver {
public:
    using ExactInt = infrastructure::ExactInt;
    using Handle = std::variant<std::unique_ptr<bdac::vornbdac>, std::unique_ptr<bdac::vornbdac_old>>;

    /// Gets the logger named `host` at kwargs.log_level ("INFO" when absent)
    /// and builds the board object with that logger in place of kwargs.logger.
    /// A logger that exists already is reused after the warning "Logger for
    /// {host} already exists"; a logger without handlers raises ValueError
    /// "Problem creating logger for {host}". For version "v6" the first board
    /// object is closed before the older-protocol one is built on the same port.
    explicit BDACDriver(std::string host, infrastructure::BoardOptions kwargs = {});

    /// The board object's readback with its defaults.
    std::optional<bdac::BdacReadback> readback();
    /// 开启BDAC设备: probes up to `retry` times; when no probe is answered
    /// closes and raises ConnectionError "无法连接至设备, 驱动程序关闭".
    void open(bool try_readback = true, int retry = 3);
    /// 关闭设备: closes the board object, then logs "设备[{host}]关闭".
    void close();
    void setOutput(ExactInt channel, bool output = true);
    void setBias(ExactInt channel, double bias = 0.0);
    template <std::same_as<bool> B>
    void setBias(ExactInt, B) = delete;  // a flag is not a voltage
    /// `trigger_times` reaches a current-protocol board object; the older one
    /// takes none and refuses it with TypeError.
    void setDynamicBias(ExactInt channel, const std::vector<double>& biases = {},
                        const std::vector<double>& timeLens = {}, std::optional<ExactInt> trigger_times = {});
    void setRunMode(ExactInt channel, ExactInt mode);
    /// The board object's play with its defaults.
    void play();
    void reset();

    /// The board object in use, as its board base.
    infrastructure::BoardDriver& board();

    std::string host;
    infrastructure::LoggerPtr logger;
    Handle handle;
};

}  // namespace selka

/*
 * Opens a bias DAC board through whichever board object its reported version calls for, and
 * forwards every call to it. The constructor sets up one logger per host, stores it in the
 * options, builds a current-protocol vornbdac, and swaps to vornbdac_old when that object reports
 * "v6". Each call visits the handle variant. setDynamicBias is the one call whose arguments differ
 * between the two handle types.
 */
#include "bdacdriver.hpp"

#include <fmt/format.h>

#include "support/errors.hpp"

namespace selka {

using infrastructure::BoardOptions;

namespace {
// Combines lambdas into one visitor so that each handle type gets its own branch.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// Spelled out for compilers without aggregate deduction of packs (clang before 17).
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

BDACDriver::BDACDriver(std::string host_, BoardOptions kwargs) : host(std::move(host_)) {
    // INFO is used when no level is given; the chosen level is written back into the options
    // below.
    const infrastructure::LogLevel level = kwargs.log_level.value_or(infrastructure::LogLevel("INFO"));
    auto [created, lg] = infrastructure::getLogger(host, level);
    logger = lg;
    // An existing logger is reused, with a warning, only if it has handlers; otherwise
    // construction fails with ValueError.
    if (!created) {
        if (logger && !logger->handlers().empty())
            logger->warning(fmt::format("Logger for {} already exists", host));
        else
            throw ValueError(fmt::format("Problem creating logger for {}", host));
    }
    kwargs.logger = logger;
    kwargs.log_level = level;
    auto first = std::make_unique<bdac::vornbdac>(host, kwargs);
    // The version is read from the object built with the current protocol.
    if (first->version == "v6") {
        // Two links bound to one port would share its replies: the first goes
        // before the second is made.
        first->close();
        first.reset();
        handle = std::make_unique<bdac::vornbdac_old>(host, kwargs);
    } else {
        handle = std::move(first);
    }
}

infrastructure::BoardDriver& BDACDriver::board() {
    // Both handle types derive from BoardDriver, so open and close reach either one through the
    // same reference.
    return std::visit([](auto& h) -> infrastructure::BoardDriver& { return *h; }, handle);
}

std::optional<bdac::BdacReadback> BDACDriver::readback() {
    return std::visit([](auto& h) { return h->readback(); }, handle);
}

void BDACDriver::open(bool try_readback, int retry) {
    board().open();
    if (!try_readback) return;
    // Up to `retry` readbacks are tried, stopping at the first reply; a retry of 0 or less makes
    // no attempt and falls through to close and throw.
    for (int i = 0; i < retry; ++i) {
        if (readback()) {
            logger->info("设备初始化成功，可以连接至设备");
            return;
        }
    }
    // The board is closed, with its log line, before the ConnectionError is raised.
    close();
    throw ConnectionError("无法连接至设备, 驱动程序关闭");
}

void BDACDriver::close() {
    board().close();
    logger->info(fmt::format("设备[{}]关闭", host));
}

void BDACDriver::setOutput(ExactInt channel, bool output) {
    std::visit([&](auto& h) { h->setOutput(channel, output); }, handle);
}

void BDACDriver::setBias(ExactInt channel, double bias) {
    std::visit([&](auto& h) { h->setBias(channel, bias); }, handle);
}

void BDACDriver::setDynamicBias(ExactInt channel, const std::vector<double>& biases,
                                const std::vector<double>& timeLens, std::optional<ExactInt> trigger_times) {
    // For the current protocol, a missing trigger count becomes 0.
    std::visit(Overload{[&](std::unique_ptr<bdac::vornbdac>& h) {
                            h->setDynamicBias(channel, biases, timeLens, trigger_times.value_or(0));
                        },
                        [&](std::unique_ptr<bdac::vornbdac_old>& h) {
                            // The older protocol takes no trigger count, so any given value, even
                            // 0, raises TypeError before the board is touched.
                            if (trigger_times)
                                throw TypeError("setDynamicBias() got an unexpected keyword argument 'trigger_times'");
                            h->setDynamicBias(channel, biases, timeLens);
                        }},
               handle);
}

void BDACDriver::setRunMode(ExactInt channel, ExactInt mode) {
    std::visit([&](auto& h) { h->setRunMode(channel, mode); }, handle);
}

void BDACDriver::play() {
    std::visit([](auto& h) { h->play(); }, handle);
}

void BDACDriver::reset() {
    std::visit([](auto& h) { h->reset(); }, handle);
}

}  // namespace selka

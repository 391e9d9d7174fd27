/*
 * Drives an older-protocol bias DAC board, where one 86-byte registry command carries every
 * channel, the delay and the readback and reset requests. Setters only edit the BDACEditor_OLD.
 * play, reg, reset and readback fill that command through the editor and send it; play sends
 * memory packets first when compile built a table.
 */
#include "bdac/vornbdac_old.hpp"

#include <utility>

namespace selka::bdac {

vornbdac_old::vornbdac_old(std::string host, const infrastructure::BoardOptions& kwargs)
    : BoardDriver(std::move(host), kwargs), _bdac(kwargs) {}

void vornbdac_old::memory() {
    const auto call = enterCall();
    for (const Bytes& packet : _bdac.memroyContentIter()) send(packet);
}

void vornbdac_old::reg(const FieldValue& delay, const FieldValue& readback_mode, const FieldValue& readback_cycles) {
    const auto call = enterCall();
    _bdac.reg(delay, readback_mode, readback_cycles);  // all or nothing
    send(_bdac.getRegistryContent());
}

void vornbdac_old::reset() {
    const auto call = enterCall();
    // Mode and cycle count are 0 and the reset flag is 1; no channel settings are written by this
    // path.
    _bdac.reg_without_compile(0, 0, 1);
    send(_bdac.getRegistryContent());
}

std::optional<BdacReadback> vornbdac_old::readback(const FieldValue& readback_mode, const FieldValue& readback_cycles) {
    const auto call = enterCall();
    _bdac.reg_without_compile(readback_mode, readback_cycles, 0);  // all or nothing
    send(_bdac.getRegistryContent());
    // No timeout is passed, so recv's own default wait applies.
    const auto reply = recv(kStatusLen);
    if (!reply) return std::nullopt;
    return decodeStatusOld(*reply);
}

void vornbdac_old::play(const FieldValue& delay, const FieldValue& readback_mode, const FieldValue& readback_cycles) {
    const auto call = enterCall();
    // compile only builds the table here; its packets go out only after reg has accepted all three
    // values.
    const bool compiled = _bdac.compile();
    // The registry command is filled (and its values checked) before anything
    // goes out, so a refused value sends no memory packet either.
    _bdac.reg(delay, readback_mode, readback_cycles);
    if (compiled) memory();
    send(_bdac.getRegistryContent());
}

void vornbdac_old::resetBDAC() {
    const auto call = enterCall();
    // Clears only the editor's per-channel lists; the board sees nothing until the next play or
    // reg.
    _bdac.reset();
}

void vornbdac_old::setOutput(ExactInt channel, bool output) {
    const auto call = enterCall();
    // Setters only record, so the board sees the change at the next play or reg.
    _bdac.setOutput(channel, output);
}

void vornbdac_old::setBias(ExactInt channel, double bias) {
    const auto call = enterCall();
    _bdac.setBias(channel, bias);
}

void vornbdac_old::setDynamicBias(ExactInt channel, const std::vector<double>& biases,
                                  const std::vector<double>& timeLens) {
    const auto call = enterCall();
    _bdac.setDynamicBias(channel, biases, timeLens);
}

void vornbdac_old::setRunMode(ExactInt channel, ExactInt mode) {
    const auto call = enterCall();
    _bdac.setMode(channel, mode);
}

}  // namespace selka::bdac

/*
 * Builds a jump table one entry at a time as calls arrive, with no program kept. `addWave` moves
 * an address cursor to the last address of a wave piece. `addOpt` checks the argument count and
 * passes the operation to an emitter, which appends one entry at the cursor. `init` (run by the
 * constructor) resets both the table and the cursor.
 */
#include "seqtable/flatcompiler.hpp"

#include <iostream>

#include <fmt/format.h>

#include "support/errors.hpp"

namespace selka::seqtable {

namespace {
[[noreturn]] void argCount(const char* name, const char* takes, std::size_t given) {
    // `given + 1` counts the host's implicit self argument. So one extra argument to `__nop`
    // reports "takes 1 positional argument but 2 were given".
    throw TypeError(fmt::format("{}() takes {} but {} were given", name, takes, given + 1));
}
}  // namespace

FlatCompiler::FlatCompiler(const sram::Sram& sram, const infrastructure::BoardOptions& kwargs)
    : _sram(&sram), _sramAddressList(sram.getSramAddressList()) {
    if (kwargs.logger) {
        logger = kwargs.logger;
    } else {
        logger = infrastructure::getLogger("FlatCompiler", kwargs.log_level.value_or(infrastructure::LogLevel("INFO"))).second;
    }
    // `init` must run before any emitter, because it creates the table and sets the cursor every
    // entry reads.
    init();
}

void FlatCompiler::init() {
    _optTable = std::make_shared<Seqtable>();
    _optAddress = _sram->BaseAddress();
}

void FlatCompiler::addWave(const std::string& wave_name) {
    const auto it = _sramAddressList.find(wave_name);
    if (it == _sramAddressList.end()) throw KeyError("'" + wave_name + "'");
    // Only the piece's last address (member 1) is kept, so the next idle, fiber or trig entry sits
    // at that address.
    _optAddress = it->second[1];
}

void FlatCompiler::addOpt(ExactInt opCode, const std::vector<ExactInt>& args) {
    using namespace common;
    const std::int64_t op = opCode;
    if (op == OP_IDLE) {
        // With no argument, idle gets 0; two or more arguments throw before anything is appended.
        if (args.size() > 1) argCount("__idle", "from 1 to 2 positional arguments", args.size());
        idle(args.empty() ? ExactInt(0) : args[0]);
    } else if (op == OP_END) {
        end();
    } else if (op == OP_FIBER) {
        if (args.size() > 2) argCount("__fiber", "from 1 to 3 positional arguments", args.size());
        fiber(args.size() > 0 ? args[0] : ExactInt(0), args.size() > 1 ? args[1] : ExactInt(0));
    } else if (op == OP_NOP) {
        if (!args.empty()) argCount("__nop", "1 positional argument", args.size());
        nop();
    } else if (op == OP_TRIG) {
        if (!args.empty()) argCount("__trig", "1 positional argument", args.size());
        trig();
    } else if (op == OP_JUMP) {
        // No argument gives the host's "missing" message; two or more go through `argCount`.
        if (args.size() != 1) {
            if (args.empty()) throw TypeError("__jump() missing 1 required positional argument: 'to_address'");
            argCount("__jump", "2 positional arguments", args.size());
        }
        jump(args[0]);
    } else {
        // Before the warning, the logger's name and level go to stdout in host form, e.g. "<Logger
        // FlatCompiler (INFO)>"; an unlisted level prints as "Level N".
        std::cout << "<Logger " << logger->name() << " (" << [&] {
            switch (logger->level()) {
                case infrastructure::DEBUG: return std::string("DEBUG");
                case infrastructure::INFO: return std::string("INFO");
                case infrastructure::WARNING: return std::string("WARNING");
                case infrastructure::ERROR: return std::string("ERROR");
                case infrastructure::CRITICAL: return std::string("CRITICAL");
                case infrastructure::NOTSET: return std::string("NOTSET");
                default: return "Level " + std::to_string(logger->level());
            }
        }() << ")>" << std::endl;
        logger->warning(fmt::format("Unknown optcode: {}", op));
    }
}

// Each emitter builds its entry before anything changes, so a refused entry
// leaves the table and the cursor as they were.
void FlatCompiler::idle(ExactInt n) {
    const Entry e = _optTable->idle(n, _optAddress, _optAddress);
    _optTable->append(e);
    _optAddress += 1;
}

void FlatCompiler::fiber(ExactInt index, ExactInt value) {
    const Entry e = _optTable->fiber(index, value, _optAddress, _optAddress);
    _optTable->append(e);
    _optAddress += 1;
}

void FlatCompiler::trig() {
    const Entry e = _optTable->trig(_optAddress, _optAddress);
    _optTable->append(e);
    _optAddress += 1;
}

void FlatCompiler::jump(ExactInt to_address) {
    // The entry's own index is the current length, which is the position `append` will give it.
    const Entry e = _optTable->jump(_optTable->length(), _optAddress, to_address);
    _optTable->append(e);
    _optAddress += 1;
}

// Unlike the other emitters, end and nop leave the cursor unchanged.
void FlatCompiler::end() {
    const Entry e = _optTable->end(_optAddress, _optAddress);
    _optTable->append(e);
}

void FlatCompiler::nop() {
    // nop takes the address just before the cursor; right after `init` that is BaseAddress minus
    // 1.
    const Entry e = _optTable->nop(_optAddress - 1);
    _optTable->append(e);
}

}  // namespace selka::seqtable

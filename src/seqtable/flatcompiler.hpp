#pragma once
// The linear compiler: builds one jump table over one SRAM image from waves
// and operations appended in play order, each acting on the table at once.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "infrastructure/VornLogHandlers.hpp"
#include "infrastructure/exactint.hpp"
#include "infrastructure/options.hpp"
#include "seqtable/common.hpp"
#include "seqtable/seqtable.hpp"
#include "sram/sram.hpp"

namespace selka::seqtable {

/// Builds a jump table from calls made in play order. It keeps no program,
/// sets no counters (they stay 0) and collects no side tables.
class FlatCompiler {
public:
    /// A compiler over `sram` (which must outlive it); its address list is
    /// taken now. Reads `logger` and `log_level` of the keyword set; without a
    /// logger the logger module's "FlatCompiler" logger is used.
    explicit FlatCompiler(const sram::Sram& sram, const infrastructure::BoardOptions& kwargs = {});

    /// A new empty table; the cursor goes to the image's BaseAddress.
    void init();
    /// Moves the cursor to the last address of `wave_name`; KeyError when the
    /// address list has no such piece. Appends nothing.
    void addWave(const std::string& wave_name);
    /// Appends the entry of an operation kind at the cursor: OP_IDLE (n),
    /// OP_FIBER (index, value), OP_TRIG, OP_JUMP (to_address), OP_END (extra
    /// arguments ignored), OP_NOP. Any other kind logs "Unknown optcode: K"
    /// and appends nothing. A wrong argument count is a TypeError; a failed
    /// entry leaves table and cursor unchanged.
    void addOpt(ExactInt opCode, const std::vector<ExactInt>& args = {});
    /// The table itself, shared, neither copied nor reset.
    std::shared_ptr<Seqtable> compile() const { return _optTable; }

    const sram::Sram* _sram;
    sram::AddressList _sramAddressList;
    infrastructure::LoggerPtr logger;
    std::shared_ptr<Seqtable> _optTable;
    /// The address the next entry gets.
    std::int64_t _optAddress = 0;

private:
    void idle(ExactInt n);
    void fiber(ExactInt index, ExactInt value);
    void trig();
    void jump(ExactInt to_address);
    void end();
    void nop();
};

}  // namespace selka::seqtable

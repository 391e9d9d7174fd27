#pragma once
// Operation kinds: the request codes with which a caller names the entry it
// wants the flat compiler to append. They are not the entries' own kind bits.
#include <cstdint>

namespace selka::seqtable::common {

inline constexpr std::int64_t OP_NOP = 0;
inline constexpr std::int64_t OP_IDLE = 1;
inline constexpr std::int64_t OP_FIBER = 2;
inline constexpr std::int64_t OP_CYCLE = 3;  ///< not handled by the flat compiler
inline constexpr std::int64_t OP_CHECK = 5;  ///< not handled by the flat compiler
inline constexpr std::int64_t OP_TRIG = 6;
inline constexpr std::int64_t OP_JUMP = 7;
inline constexpr std::int64_t OP_END = 8;

}  // namespace selka::seqtable::common

#pragma once
// Decoding of the board status reply. The digitizer's status reply has the
// same layout, so both boards decode it here.
#include <nlohmann/json.hpp>

#include "support/bytes.hpp"
#include "support/texttable.hpp"

namespace selka::awg {

/// Decoded status reply: "UDP_IP" (array of four integers, byte 37 first),
/// "TRIGGER_CNT", "BUILD", "SYNC_FAIL", "FAIL_TIME", "CNT_VALUE_OUT",
/// "MEM_OUT_CNTA" .. "MEM_OUT_CNTD", "LED_SHIN_CNT", in this order, all integers.
using StatusReply = nlohmann::ordered_json;

/// Decodes a status reply (70 or 72 bytes; bytes past 69 are ignored).
/// A reply too short for "BUILD" or "SYNC_FAIL" raises IndexError; a
/// multi-byte field cut short decodes from the bytes present (none gives 0).
StatusReply parseStatus(ByteView reply);

/// The status block (bytes 51..69) as a table for people: "字节", "字段",
/// "字段值", bytes numbered from 1. Same bounds rules as parseStatus.
TextTable statusTable(ByteView reply);

}  // namespace selka::awg

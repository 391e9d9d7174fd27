#pragma once
// Helpers the connector's pieces share, not part of its interface: the visitor
// of overloads, big-endian lengths and numpy scalars from raw bytes.
#include <cstdint>

#include "support/bytes.hpp"
#include "wire/rpyc6/value.hpp"

namespace selka::wire::rpyc6::detail {

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

/// Appends `n` as four big-endian bytes (brine's long lengths, frame headers);
/// in brine.cpp.
void putU32(Bytes& out, std::uint32_t n);

/// One numpy element of dtype `dt` from its raw bytes, or None when the dtype
/// has no scalar here or `raw` is not one element; in picklebridge.cpp.
PyValue scalarOf(const PyDtype& dt, ByteView raw);

}  // namespace selka::wire::rpyc6::detail

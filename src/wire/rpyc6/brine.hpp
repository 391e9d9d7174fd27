#pragma once
// Brine, the protocol's codec of the values that travel by value.
#include <cstddef>

#include "support/bytes.hpp"
#include "wire/rpyc6/value.hpp"

namespace selka::wire::rpyc6 {

/// Brine codec of by-value data (None, bools, ints, floats, complex, bytes,
/// str, tuples, frozensets, slices, Ellipsis, NotImplemented).
namespace brine {
bool dumpable(const PyValue& v);
void dumpInto(Bytes& out, const PyValue& v);
Bytes dump(const PyValue& v);
/// Reads one value that must fill `data` exactly; ValueError on malformed
/// input, on nesting deeper than `max_depth`, integers longer than
/// `max_digits` or a value that would take more than `max_memory` bytes.
PyValue load(ByteView data, std::size_t max_depth = 64, std::size_t max_digits = 4300,
             std::size_t max_memory = 64u << 20);
}  // namespace brine

}  // namespace selka::wire::rpyc6

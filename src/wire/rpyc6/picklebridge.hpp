#pragma once
// The bridge between the connector's values and pickles, read as data only.
#include "support/bytes.hpp"
#include "wire/pickle.hpp"
#include "wire/rpyc6/value.hpp"

namespace selka::wire::rpyc6 {

/// Pickle bridge: numpy arrays, dtypes and scalars become data, any other
/// class an inert PyRecord; nothing is imported or run. An array of more than
/// kMaxArrayDims dimensions is refused with ValueError; a Fortran-ordered one
/// is laid out in C order in time linear in its elements.
PyValue fromPickle(const pickle::Value& v);
PyValue loadsData(ByteView data);
pickle::Value toPickle(const PyValue& v);
Bytes dumps(const PyValue& v);

}  // namespace selka::wire::rpyc6

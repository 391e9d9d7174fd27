#include "seqtable/list.hpp"

namespace selka::seqtable {

// Jump-table entries: 9 bytes each.
template class SingleLinkList<std::array<std::uint8_t, 9>>;

}  // namespace selka::seqtable

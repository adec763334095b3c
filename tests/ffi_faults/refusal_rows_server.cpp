// The server steps of the refusal table (see refusal_table.hpp).
#include <vector>

#include "ffi_faults/refusal_table.hpp"

namespace qorv::test {

std::vector<RefusalRow> server_refusal_rows() {
  std::vector<RefusalRow> rows;
  return rows;
}

}  // namespace qorv::test

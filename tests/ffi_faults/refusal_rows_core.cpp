// The core steps of the refusal table (see refusal_table.hpp).
#include <sstream>
#include <string>
#include <vector>

#include "core/lifecycle.hpp"
#include "ffi_faults/refusal_table.hpp"

namespace qorv::test {
namespace {

// Both maps of a lifecycle and its closed runs, in one line.
std::string describe(const ConnectionLifecycle& lifecycle) {
  std::ostringstream out;
  out << "sessions:";
  for (const auto& [id, entry] : lifecycle.sessions()) {
    out << ' ' << id << '/' << static_cast<int>(entry.state);
  }
  out << " opened:";
  for (const auto& [id, state] : lifecycle.opened_states()) {
    out << ' ' << id << '/' << static_cast<int>(state);
  }
  out << " closed runs: " << lifecycle.closed_ids().range_count();
  return out.str();
}

}  // namespace

std::vector<RefusalRow> core_refusal_rows() {
  std::vector<RefusalRow> rows;
  rows.push_back(refusal_row(
      "lifecycle_open_ack", [] { return ConnectionLifecycle{}; },
      [](ConnectionLifecycle& lifecycle) {
        SessionOpenAckMetadata ack;
        ack.session_id = 7;
        ASSERT_TRUE(lifecycle.apply_session_open_ack(ack).has_value());
      },
      [](const ConnectionLifecycle& lifecycle) { return describe(lifecycle); },
      [](ConnectionLifecycle& lifecycle) {
        EXPECT_EQ(lifecycle.state_of(7), SessionLifecycleState::Open);
      }));
  return rows;
}

}  // namespace qorv::test

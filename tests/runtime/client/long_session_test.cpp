// The record a client session keeps of the operation ids it used: it stays within the session's
// bound however long the session lives and however the host numbers its operations (past the
// bound the lowest ids are forgotten, never a submit refused), with a real server answering every
// operation.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "runtime/server/long_session_support.hpp"

namespace qorv::test::server {
namespace {

// Runs `operations` operations through one session with both roles' default settings, four at a
// time, checking the client's record after every round. Returns the runs it held at the end.
std::size_t run_client_pattern(const IdPattern& ids, std::uint64_t operations) {
  TwoThreadContext ctx;
  OpenedPair pair;
  open_pair(ctx, pair);
  if (testing::Test::HasFatalFailure()) return 0;
  auto& client = pair.client_session;
  EXPECT_EQ(client.max_used_operation_ranges(), runtime::kDefaultMaxUsedOperationRanges);
  for (std::uint64_t first = 0; first < operations; first += kInFlight) {
    auto failed = ctx.run(exchange_round(client, pair.server_session, ids, first));
    if (failed) {
      ADD_FAILURE() << *failed;
      return client.used_operation_ranges();
    }
    if (client.used_operation_ranges() > client.max_used_operation_ranges()) {
      ADD_FAILURE() << client.used_operation_ranges() << " ranges of used ids held after "
                    << first + kInFlight << " operations, over the bound of "
                    << client.max_used_operation_ranges();
      return client.used_operation_ranges();
    }
  }
  return client.used_operation_ranges();
}

class ClientUsedIdsRows : public testing::TestWithParam<IdPattern> {};

// A host runs a long session with ids rising by one, by a stride of 8 (a counter shared by eight
// sessions), or in no order: every operation is sent and answered, and the client's record of
// used ids never passes its bound.
TEST_P(ClientUsedIdsRows, LongSessionsStayWithinTheBound) {
  const IdPattern& ids = GetParam();
  const std::size_t held = run_client_pattern(ids, operations_per_row());
  std::cout << ids.name << ": " << held << " ranges of used ids held at the end\n";
  RecordProperty("ranges_held", std::to_string(held));
}

INSTANTIATE_TEST_SUITE_P(IdPatterns, ClientUsedIdsRows,
                         testing::Values(kRising, kOperationIdsByEight, kScattered), pattern_name);

}  // namespace
}  // namespace qorv::test::server

// Every step of the table (see refusal_table.hpp), each its own test case.
#include <gtest/gtest.h>

#include <vector>

#include "ffi_faults/refusal_table.hpp"

namespace qorv::test {
namespace {

std::vector<RefusalRow> all_rows() {
  std::vector<RefusalRow> rows;
  // Gathers the core, runtime and server rows into one list, in that order, so every row becomes
  // its own instance of the parameterised test below.
  for (auto part : {core_refusal_rows, runtime_refusal_rows, server_refusal_rows}) {
    for (auto& row : part()) rows.push_back(std::move(row));
  }
  return rows;
}

class RefusedAllocation : public ::testing::TestWithParam<RefusalRow> {};

// The row's own run does all the checking; this test case only invokes it.
TEST_P(RefusedAllocation, ChangesNothing) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(Steps, RefusedAllocation, ::testing::ValuesIn(all_rows()),
                         [](const ::testing::TestParamInfo<RefusalRow>& row) {
                           // The row's name becomes the test's name, so gtest requires it to be
                           // unique and made only of letters, digits and underscores.
                           return row.param.name;
                         });

}  // namespace
}  // namespace qorv::test

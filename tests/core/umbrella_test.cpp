// The umbrella header must stay self-contained: including it alone gives every core type.
#include "core/core.hpp"

#include <gtest/gtest.h>

namespace qorv {
namespace {

TEST(CoreUmbrellaTest, ExposesHeaderAndRecords) {
  EXPECT_EQ(CommonHeader::size, 40u);
  EXPECT_EQ(ClientHelloMetadata::size, 64u);
  EXPECT_EQ(FrameSubmitMetadata::size, 72u);
}

}  // namespace
}  // namespace qorv

#include <gtest/gtest.h>

#include "quic_fixture.hpp"

namespace qorv::quic::testing {
namespace {

using runtime::RuntimeErrorKind;

TEST_F(QuicFixture, RoundTripsFramesBothWays) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  run([&]() -> Task<void> {
    auto client = co_await connect(*listener);
    QUIC_CO_ASSERT_OK(client);
    auto sent = make_frame(16, 1000, 1);
    QUIC_CO_ASSERT_OK(co_await (*client)->write_packet(sent));
    auto server = co_await listener->accept();
    QUIC_CO_ASSERT_OK(server);
    auto got = co_await (*server)->read_packet();
    QUIC_CO_ASSERT_OK(got);
    EXPECT_EQ(*got, sent);
    auto reply = make_frame(8, 20, 2);
    QUIC_CO_ASSERT_OK(co_await (*server)->write_packet(reply));
    auto back = co_await (*client)->read_packet();
    QUIC_CO_ASSERT_OK(back);
    EXPECT_EQ(*back, reply);
    EXPECT_TRUE((co_await (*client)->close()).has_value());
    EXPECT_TRUE((co_await (*server)->close()).has_value());
    listener.reset();
  });
}

}  // namespace
}  // namespace qorv::quic::testing

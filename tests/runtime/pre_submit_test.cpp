/*
 * Checks the clock helpers and PreSubmitDeadlineReservations. That set holds a DEADLINE received
 * before its FRAME_SUBMIT, keyed by both operation id and frame id, until a matching submit takes
 * it or discard drops it. The clock helpers turn split or chrono time into unix milliseconds,
 * saturating at the top of the range and clamping at zero below it. Every refusal is an
 * unexpected_message carrying one of the fixed texts below. The order in which reserve applies its
 * checks is pinned, and so is the rule that any expired reservation blocks every call until it is
 * discarded.
 */
#include "runtime/pre_submit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string_view>

namespace qorv::runtime {
namespace {

constexpr std::string_view kExpired = "pre-submit DEADLINE expired before FRAME_SUBMIT";
constexpr std::string_view kZeroIds =
    "pre-submit DEADLINE requires non-zero operation and frame ids";
constexpr std::string_view kAlreadyExpired = "pre-submit DEADLINE is already expired";
constexpr std::string_view kDuplicated = "pre-submit DEADLINE reservation is duplicated";
constexpr std::string_view kLimit = "pre-submit DEADLINE reservation limit exceeded";
constexpr std::string_view kFrameMismatch =
    "FRAME_SUBMIT does not match its pre-submit DEADLINE frame id";
constexpr std::string_view kOperationMismatch =
    "FRAME_SUBMIT does not match its pre-submit DEADLINE operation id";

// scheduling_value_8 is derived from the id, so records for different operations differ beyond
// their id, and comparing a returned record checks that the whole record came back.
SchedulingMetadata deadline(std::uint64_t operation_id, std::uint64_t at_ms) {
  SchedulingMetadata m{};
  m.operation_id = operation_id;
  m.scheduling_value_8 = operation_id * 3;
  m.deadline_unix_ms = at_ms;
  return m;
}

// Checks both the error value and its rendered text with the unexpected-message prefix.
template <class R>
void expect_error(const R& result, std::string_view text) {
  ASSERT_FALSE(result) << text;
  EXPECT_EQ(result.error(), RuntimeError::unexpected_message(text)) << result.error().message();
  EXPECT_EQ(result.error().message(), "unexpected runtime message: " + std::string(text));
}

TEST(PreSubmitClockTest, ConvertsSplitTimeAndSaturates) {
  EXPECT_EQ(unix_ms_from_parts(0, 0), 0u);
  // Whole milliseconds from the nanoseconds are added and the rest is truncated: 999'999'999 ns
  // gives 999, so the result is 1000 + 999 = 1999.
  EXPECT_EQ(unix_ms_from_parts(1, 999'999'999), 1999u);
  EXPECT_EQ(unix_ms_from_parts(1'700'000'000, 1'500'000), 1'700'000'000'001u);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(unix_ms_from_parts(kMax / 1000, 0), kMax / 1000 * 1000);
  // kMax / 1000 * 1000 is 18446744073709551000, and adding 999 would pass kMax
  // (18446744073709551615), so the result saturates.
  EXPECT_EQ(unix_ms_from_parts(kMax / 1000, 999'000'000), kMax);
  EXPECT_EQ(unix_ms_from_parts(kMax, 0), kMax);
}

TEST(PreSubmitClockTest, ClockBefore1970GivesZero) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_ms_at(system_clock::time_point{} - std::chrono::milliseconds(1)), 0u);
  EXPECT_EQ(unix_ms_at(system_clock::time_point{} - std::chrono::hours(24 * 365)), 0u);
  // 2'999 microseconds truncates to 2 milliseconds.
  EXPECT_EQ(unix_ms_at(system_clock::time_point{} + std::chrono::microseconds(2'999)), 2u);
  EXPECT_GT(current_unix_ms(), 1'600'000'000'000u);
}

TEST(PreSubmitDeadlineReservationsTest, LimitZeroMeansOne) {
  PreSubmitDeadlineReservations set(0);
  // A limit of 0 is raised to 1.
  EXPECT_EQ(set.limit(), 1);
  ASSERT_TRUE(set.reserve(1, deadline(10, 500), 100));
  expect_error(set.reserve(2, deadline(11, 500), 100), kLimit);
  EXPECT_EQ(set.size(), 1u);
}

TEST(PreSubmitDeadlineReservationsTest, DeadlineEqualToNowIsAlreadyExpired) {
  PreSubmitDeadlineReservations set(4);
  // A deadline must lie strictly after now: 100 at now 100 is refused, while 101 is accepted.
  expect_error(set.reserve(1, deadline(10, 100), 100), kAlreadyExpired);
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(set.reserve(1, deadline(10, 101), 100));
}

TEST(PreSubmitDeadlineReservationsTest, ZeroIdsAreRefusedBeforeTheLimit) {
  PreSubmitDeadlineReservations set(1);
  ASSERT_TRUE(set.reserve(1, deadline(10, 500), 100));
  // The set is already full, yet the zero-id text comes back, so zero ids are checked before the
  // limit.
  expect_error(set.reserve(0, deadline(11, 500), 100), kZeroIds);
  expect_error(set.reserve(2, deadline(0, 500), 100), kZeroIds);
  // Zero ids are checked before the deadline too.
  expect_error(set.reserve(0, deadline(11, 1), 100), kZeroIds);
}

TEST(PreSubmitDeadlineReservationsTest, DuplicatesByOperationOrFrameKeepTheFirst) {
  PreSubmitDeadlineReservations set(8);
  ASSERT_TRUE(set.reserve(1, deadline(10, 500), 100));
  const PreSubmitDeadlineReservations before = set;
  // A clash by operation, by frame, or by both is refused, and the first record with deadline 500
  // stays.
  expect_error(set.reserve(2, deadline(10, 600), 100), kDuplicated);
  expect_error(set.reserve(1, deadline(10, 600), 100), kDuplicated);
  expect_error(set.reserve(1, deadline(11, 600), 100), kDuplicated);
  EXPECT_EQ(set, before);
  EXPECT_EQ(set.by_operation().at(10).deadline.deadline_unix_ms, 500u);
}

TEST(PreSubmitDeadlineReservationsTest, ReserveChecksRunInOrderOnAFullSet) {
  // Limit 1, already holding operation 10 on frame 1: each row breaks every rule after the one it
  // expects, so a reordered check shows up.
  struct Case {
    const char* name;
    std::uint32_t frame_id;
    SchedulingMetadata record;
    std::string_view error;
  };
  // The order is expiry, then duplicate operation, then duplicate frame, then the limit.
  const Case cases[] = {
      {"already expired before duplicated", 1, deadline(10, 100), kAlreadyExpired},
      {"duplicated operation before limit", 2, deadline(10, 600), kDuplicated},
      {"duplicated frame before limit", 1, deadline(11, 600), kDuplicated},
      {"limit", 2, deadline(11, 600), kLimit},
  };
  PreSubmitDeadlineReservations set(1);
  ASSERT_TRUE(set.reserve(1, deadline(10, 500), 100));
  const PreSubmitDeadlineReservations before = set;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(set.reserve(c.frame_id, c.record, 100), c.error);
    EXPECT_EQ(set, before);
  }
}

TEST(PreSubmitDeadlineReservationsTest, SubmitOutcomes) {
  struct Case {
    const char* name;
    std::uint64_t operation_id;
    std::uint32_t frame_id;
    std::string_view error;  // empty: success
    bool returns_record;
    std::size_t left;  // reservations left afterwards (two were made)
  };
  // After an error the reservation that was involved is gone: left drops to 1. A submit touching
  // neither reservation succeeds with no record and leaves both.
  const Case cases[] = {
      {"matching", 10, 1, {}, true, 1},
      {"operation matches, frame differs", 10, 7, kFrameMismatch, false, 1},
      {"operation matches, frame reserved by the other", 10, 2, kFrameMismatch, false, 1},
      {"frame reserved for another operation", 99, 1, kOperationMismatch, false, 1},
      {"touches neither", 99, 7, {}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreSubmitDeadlineReservations set(4);
    ASSERT_TRUE(set.reserve(1, deadline(10, 500), 100));
    ASSERT_TRUE(set.reserve(2, deadline(20, 500), 100));
    // The submit comes at 200, before both deadlines at 500.
    const auto r = set.take_for_submit(c.operation_id, c.frame_id, 200);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->has_value(), c.returns_record);
      if (c.returns_record) {
        EXPECT_EQ(**r, deadline(10, 500));
      }
    } else {
      expect_error(r, c.error);
    }
    EXPECT_EQ(set.size(), c.left);
    EXPECT_EQ(set.by_frame().size(), c.left);
    // The other operation's reservation is never disturbed.
    EXPECT_TRUE(set.by_operation().contains(20));
    EXPECT_EQ(set.by_frame().at(2), 20u);
  }
}

TEST(PreSubmitDeadlineReservationsTest, OneExpiredReservationBlocksEverything) {
  PreSubmitDeadlineReservations set(4);
  ASSERT_TRUE(set.reserve(1, deadline(10, 300), 100));
  ASSERT_TRUE(set.reserve(2, deadline(20, 900), 100));
  // Expiry holds once now reaches the deadline: 300 is still live at 299 and expired at 300.
  EXPECT_TRUE(set.reject_expired(299));
  const PreSubmitDeadlineReservations before = set;
  // The loop runs twice to show that a refusal removes nothing, so the block persists.
  for (int i = 0; i < 2; ++i) {
    expect_error(set.reject_expired(300), kExpired);
    expect_error(set.take_for_submit(20, 2, 300), kExpired);  // matches a live reservation
    expect_error(set.take_for_submit(99, 9, 300), kExpired);
    expect_error(set.reserve(3, deadline(30, 900), 300), kExpired);
    expect_error(set.reserve(0, deadline(0, 0), 300), kExpired);  // the scan comes first
  }
  EXPECT_EQ(set, before);
  // Only discard still removes the expired reservation.
  set.discard(10, 1);
  EXPECT_TRUE(set.reject_expired(300));
}

TEST(PreSubmitDeadlineReservationsTest, DiscardNeedsTheReservedFrame) {
  PreSubmitDeadlineReservations set(4);
  ASSERT_TRUE(set.reserve(1, deadline(10, 500), 100));
  const PreSubmitDeadlineReservations before = set;
  // discard acts only when both the operation and the frame match one reservation.
  set.discard(10, 2);
  set.discard(11, 1);
  EXPECT_EQ(set, before);
  set.discard(10, 1);
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(set.by_frame().empty());
  // The freed operation and frame can be reserved again.
  EXPECT_TRUE(set.reserve(1, deadline(10, 500), 100));
}

TEST(PreSubmitDeadlineReservationsTest, NowZeroNeverExpiresAnything) {
  PreSubmitDeadlineReservations set(2);
  // With now at 0, a deadline of 1 still lies ahead at every check, so the record is accepted and
  // then taken.
  ASSERT_TRUE(set.reserve(1, deadline(10, 1), 0));
  EXPECT_TRUE(set.reject_expired(0));
  const auto r = set.take_for_submit(10, 1, 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->has_value());
}

}  // namespace
}  // namespace qorv::runtime

// Cache entry exports against owners placed straight into the process-wide handle store (the
// calls that make connections, sessions and operations need a network).
#include <gtest/gtest.h>

#include <cstring>

#include "ffi/ffi_test_support.hpp"
#include "ffi/handle_store.hpp"

namespace qorv::ffi {
namespace {

using testing::filled;
using testing::untouched;
using testing::val;

// Each test gets a client-role stored session: its connection and session handles, plus one
// operation with id 0xABCDEF, which operation-owned entries later report as their scope id.
// TearDown closes the stored objects, so no entry carries over between tests.
class CacheExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside the helper ends SetUp, and gtest then skips the test body instead of
    // running it against zeroed handles.
    ASSERT_NO_FATAL_FAILURE(stored.enter(QorvFfiRole::Client));
    connection = stored.connection;
    session = stored.session;
    ASSERT_NO_FATAL_FAILURE(stored.add_operation(0xABCDEF, 1, nullptr, &operation));
  }

  void TearDown() override { stored.close(); }

  // The kind and the 0x5A-filled key are fixed, so within a test, entries differ only by
  // item_value, owner and version. The default version 0 is accepted against an existing entry of
  // any version.
  static QorvCacheQueryRequest request(const QorvHandle& owner, std::uint32_t item_value,
                                       std::uint64_t now_ms, std::uint32_t ttl_ms,
                                       std::uint64_t version = 0) {
    QorvCacheQueryRequest r{};
    r.owner = owner;
    r.item.item_value = item_value;
    r.item.cache_object_kind = 3;
    std::memset(r.item.cache_key, 0x5A, sizeof r.item.cache_key);
    r.version = version;
    r.now_ms = now_ms;
    r.ttl_ms = ttl_ms;
    return r;
  }

  // Resolves the handle under its own kind; a null result means the store no longer holds it.
  bool alive(const QorvHandle& h) { return handle_store()->resolve(h, h.kind) != nullptr; }

  testing::StoredSession stored;
  QorvHandle connection{};
  QorvHandle session{};
  QorvHandle operation{};
};

TEST_F(CacheExportsTest, NewEntryGetsAtLeastThirtySecondsAndATouchMayShortenIt) {
  QorvCacheEntryRecord out;
  // The query asks for 5,000 ms, yet a new entry gets the 30,000 ms floor. Scope id 77 is the
  // stored session's.
  ASSERT_EQ(qorv_cache_query(request(session, 1, 1'000, 5'000), &out), status_ok());
  EXPECT_EQ(out.state, QORV_CACHE_ENTRY_VALID);
  EXPECT_EQ(out.ttl_ms, 30'000u);
  EXPECT_EQ(val(out.version), 1u);
  EXPECT_EQ(val(out.entry_id), val(out.handle.id));
  EXPECT_EQ(out.handle.kind, QORV_HANDLE_CACHE_ENTRY);
  EXPECT_EQ(out.scope_kind, QORV_CACHE_SCOPE_SESSION);
  EXPECT_EQ(val(out.scope_id), 77u);
  EXPECT_EQ(val(out.touched_at), 1'000u);
  const std::uint64_t id = out.entry_id;

  // A hit with a non-zero ttl touches the entry: touched_at moves to 2,000 and the ttl becomes the
  // 5,000 asked for, below the new-entry floor.
  ASSERT_EQ(qorv_cache_query(request(session, 1, 2'000, 5'000), &out), status_ok());
  EXPECT_EQ(val(out.entry_id), id);
  EXPECT_EQ(out.ttl_ms, 5'000u);
  EXPECT_EQ(val(out.touched_at), 2'000u);

  // A hit with ttl 0 does not touch.
  ASSERT_EQ(qorv_cache_query(request(session, 1, 3'000, 0), &out), status_ok());
  EXPECT_EQ(val(out.touched_at), 2'000u);
  // A touch insists on a lifetime.
  EXPECT_EQ(qorv_cache_touch(request(session, 1, 3'000, 0), &out), argument_status(46));
  ASSERT_EQ(qorv_cache_touch(request(session, 1, 3'000, 1), &out), status_ok());
  EXPECT_EQ(val(out.touched_at), 3'000u);
  EXPECT_EQ(out.ttl_ms, 1u);
}

TEST_F(CacheExportsTest, AnotherVersionIsReportedWithTheEntryUnchanged) {
  QorvCacheEntryRecord out;
  ASSERT_EQ(qorv_cache_query(request(session, 2, 0, 0), &out), status_ok());
  // The entry is at version 1, so asking for 7 fails with 0x30003, but the record is still written
  // with the entry's unchanged state.
  EXPECT_EQ(qorv_cache_query(request(session, 2, 10, 60'000, 7), &out),
            make_status(4, 2, 0x30003, 0));
  EXPECT_EQ(out.state, QORV_CACHE_ENTRY_VALID);
  EXPECT_EQ(val(out.version), 1u);
  EXPECT_EQ(val(out.touched_at), 0u);
  // Version 1 matches the entry exactly, and version 0 matches any version.
  EXPECT_EQ(qorv_cache_query(request(session, 2, 10, 0, 1), &out), status_ok());
  EXPECT_EQ(qorv_cache_query(request(session, 2, 10, 0, 0), &out), status_ok());
  // A new entry takes the version asked for.
  ASSERT_EQ(qorv_cache_query(request(session, 3, 0, 0, 9), &out), status_ok());
  EXPECT_EQ(val(out.version), 9u);
}

TEST_F(CacheExportsTest, ExpiredEntryStaysReportedUntilReleasedThenANewOneIsMade) {
  QorvCacheEntryRecord out;
  ASSERT_EQ(qorv_cache_query(request(session, 4, 1'000, 0), &out), status_ok());
  const QorvHandle first = out.handle;
  // The entry was made at 1,000 with the 30,000 floor, so it is valid through 30,999. A ttl of 0
  // leaves touched_at at 1,000.
  ASSERT_EQ(qorv_cache_query(request(session, 4, 30'999, 0), &out), status_ok());
  for (int i = 0; i < 2; ++i) {
    // At 31,000 (1,000 + 30,000) the entry is expired. A non-zero ttl does not revive it, and the
    // same handle is reported on each call.
    EXPECT_EQ(qorv_cache_query(request(session, 4, 31'000, 60'000), &out),
              make_status(4, 2, 0x30002, 0));
    EXPECT_EQ(out.state, QORV_CACHE_ENTRY_EXPIRED);
    EXPECT_EQ(out.handle, first);
    EXPECT_EQ(val(out.touched_at), 1'000u);
  }
  // The release returns the handle exactly as passed, check word included, both times.
  QorvHandle with_check = first;
  with_check.check = 9;
  for (int i = 0; i < 2; ++i) {
    // Release can be repeated: each call returns RELEASED and echoes the handle it was given,
    // check word 9 included.
    ASSERT_EQ(qorv_cache_release(with_check, &out), status_ok());
    EXPECT_EQ(out.state, QORV_CACHE_ENTRY_RELEASED);
    EXPECT_EQ(out.handle, with_check);
  }
  ASSERT_EQ(qorv_cache_query(request(session, 4, 31'000, 0), &out), status_ok());
  // Once the entry is released, the same item gets a new entry with a higher id.
  EXPECT_GT(val(out.handle.id), val(first.id));
  EXPECT_TRUE(alive(first));  // a released entry stays until its owner goes
}

TEST_F(CacheExportsTest, LifetimeSumSaturatesInsteadOfWrapping) {
  QorvCacheEntryRecord out;
  const std::uint64_t late = UINT64_MAX - 10;
  // touched_at is UINT64_MAX - 10 with the 30,000 ms floor. A wrapping sum would give 29,989 and
  // expire the entry at once; the saturated sum is UINT64_MAX.
  ASSERT_EQ(qorv_cache_query(request(session, 5, late, 0), &out), status_ok());
  EXPECT_EQ(qorv_cache_query(request(session, 5, UINT64_MAX - 1, 0), &out), status_ok());
  // With the end clamped to UINT64_MAX, expiry comes only when now reaches UINT64_MAX.
  EXPECT_EQ(qorv_cache_query(request(session, 5, UINT64_MAX, 0), &out),
            make_status(4, 2, 0x30002, 0));
}

TEST_F(CacheExportsTest, OwnersAreComparedWholeAndGiveTheirScope) {
  QorvCacheEntryRecord a;
  QorvCacheEntryRecord b;
  QorvCacheEntryRecord c;
  QorvCacheEntryRecord d;
  ASSERT_EQ(qorv_cache_query(request(session, 6, 0, 0), &a), status_ok());
  QorvHandle session_with_check = session;
  session_with_check.check = 1;
  // An owner that differs only in its check word counts as another owner and gets its own entry.
  ASSERT_EQ(qorv_cache_query(request(session_with_check, 6, 0, 0), &b), status_ok());
  EXPECT_NE(val(a.entry_id), val(b.entry_id));
  ASSERT_EQ(qorv_cache_query(request(connection, 6, 0, 0), &c), status_ok());
  EXPECT_EQ(c.scope_kind, QORV_CACHE_SCOPE_CONNECTION);
  EXPECT_EQ(val(c.scope_id), val(connection.id));
  ASSERT_EQ(qorv_cache_query(request(operation, 6, 0, 0), &d), status_ok());
  EXPECT_EQ(d.scope_kind, QORV_CACHE_SCOPE_OPERATION);
  // An operation owner's scope id is its operation id, not its handle id.
  EXPECT_EQ(val(d.scope_id), 0xABCDEFu);
}

TEST_F(CacheExportsTest, BadItemsAndOwnersFailInOrder) {
  auto out = filled<QorvCacheEntryRecord>();
  auto r = request(session, 7, 0, 0);
  r.item.cache_object_kind = 10;
  // A null output is reported (argument 49) before the invalid item kind 10 is looked at.
  EXPECT_EQ(qorv_cache_query(r, nullptr), argument_status(49));
  EXPECT_EQ(qorv_cache_query(r, &out), make_status(4, 2, 0, 0));
  r.item.cache_object_kind = 0;
  r.owner.kind = 0;  // the item is checked before the owner
  // Item kind 0 is also invalid, and its error wins over the bad owner kind.
  EXPECT_EQ(qorv_cache_query(r, &out), make_status(4, 2, 0, 0));
  EXPECT_TRUE(untouched(out));

  // Owner kinds outside 1..3 report the item as unavailable.
  r.item.cache_object_kind = 9;
  for (std::uint32_t kind : {0u, 5u}) {
    r.owner.kind = kind;
    out = filled<QorvCacheEntryRecord>();
    // Item kind 9 is valid here. Owner kind 0 and owner kind 5 give different statuses, but both
    // write the same record: UNAVAILABLE with the item copied and every other field zero.
    EXPECT_EQ(qorv_cache_query(r, &out),
              kind == 0 ? make_status(4, 2, 0x30001, 0) : handle_status(5));
    QorvCacheEntryRecord expected{};
    expected.state = QORV_CACHE_ENTRY_UNAVAILABLE;
    expected.item_value = 7;
    expected.cache_object_kind = 9;
    std::memset(expected.cache_key, 0x5A, sizeof expected.cache_key);
    EXPECT_EQ(std::memcmp(&out, &expected, sizeof out), 0) << kind;
  }

  // An owner of the right kind that does not resolve: nothing written.
  out = filled<QorvCacheEntryRecord>();
  QorvHandle stale = session;
  stale.generation += 1;
  // The right kind with a bumped generation fails with handle status 2 and writes nothing.
  EXPECT_EQ(qorv_cache_query(request(stale, 7, 0, 0), &out), handle_status(2));
  EXPECT_TRUE(untouched(out));

  // An entry handle with id 0 does not resolve, so the release fails with handle status 7.
  EXPECT_EQ(qorv_cache_release(make_handle(QORV_HANDLE_CACHE_ENTRY, 0, 1), &out), handle_status(7));
  EXPECT_EQ(qorv_cache_release(session, nullptr), argument_status(48));
  // A session handle passed where an entry is expected fails with the same handle status 7.
  EXPECT_EQ(qorv_cache_release(session, &out), handle_status(7));
  EXPECT_TRUE(untouched(out));
}

TEST_F(CacheExportsTest, PrefetchStopsAtTheFirstFailingItem) {
  // A count of 0 succeeds with null items and null results.
  EXPECT_EQ(qorv_cache_prefetch(session, nullptr, 0, 0, 0, nullptr), status_ok());
  QorvCacheItem items[3] = {};
  items[0].cache_object_kind = 1;
  items[1].cache_object_kind = 0;
  items[2].cache_object_kind = 1;
  items[2].item_value = 2;
  EXPECT_EQ(qorv_cache_prefetch(session, nullptr, 3, 0, 0, nullptr), argument_status(47));
  QorvCacheEntryRecord results[3];
  std::memset(results, 0xAA, sizeof results);
  // Item 0 is stored and written with touched_at 100. Item 1 has the invalid kind 0, so the call
  // stops there, and item 2 is never attempted even though it is valid.
  EXPECT_EQ(qorv_cache_prefetch(session, items, 3, 100, 0, results), make_status(4, 2, 0, 0));
  EXPECT_EQ(results[0].state, QORV_CACHE_ENTRY_VALID);
  EXPECT_EQ(val(results[0].touched_at), 100u);
  EXPECT_TRUE(untouched(results[1]));
  EXPECT_TRUE(untouched(results[2]));
}

TEST_F(CacheExportsTest, EntriesGoWithTheirOwnersSessionOrConnection) {
  QorvCacheEntryRecord by_session;
  QorvCacheEntryRecord by_operation;
  QorvCacheEntryRecord by_connection;
  ASSERT_EQ(qorv_cache_query(request(session, 8, 0, 0), &by_session), status_ok());
  ASSERT_EQ(qorv_cache_query(request(operation, 8, 0, 0), &by_operation), status_ok());
  ASSERT_EQ(qorv_cache_query(request(connection, 8, 0, 0), &by_connection), status_ok());

  // Closing the session drops the entries owned by the session and by its operation; the
  // connection-owned entry stays until the connection itself closes.
  ASSERT_EQ(handle_store()->close_session(session), status_ok());
  EXPECT_FALSE(alive(by_session.handle));
  EXPECT_FALSE(alive(by_operation.handle));
  EXPECT_TRUE(alive(by_connection.handle));
  ASSERT_EQ(handle_store()->close_connection(connection), status_ok());
  EXPECT_FALSE(alive(by_connection.handle));
}

}  // namespace
}  // namespace qorv::ffi

#include "ffi/handle_store.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "ffi/ffi_test_support.hpp"

namespace qorv::ffi {
namespace {

// Counts releases, standing in for a background accept.
class FakeAccept : public AcceptRuntimeControl {
 public:
  void release() noexcept override { ++releases; }
  int releases = 0;
};

// A small world: one server connection with one session and two operations, each owning a cache
// entry, plus an entry owned by the connection.
class HandleStoreTest : public ::testing::Test {
 protected:
  const QorvHandle connection = make_handle(QORV_HANDLE_CONNECTION, 100, 7);
  const QorvHandle session = make_handle(QORV_HANDLE_SESSION, 200, 9);

  QorvHandle add_operation(std::uint64_t wire_id, bool server = true) {
    const QorvHandle op = make_handle(
        QORV_HANDLE_OPERATION, store.next_handle_id(QORV_HANDLE_OPERATION), session.generation);
    OperationResource resource{wire_id, session, 1, nullptr};
    if (server) resource.server_operation = std::make_shared<int>(0);
    EXPECT_EQ(store.insert(op, std::move(resource)), status_ok());
    return op;
  }

  QorvHandle add_cache_entry(const QorvHandle& owner) {
    const QorvHandle h =
        make_handle(QORV_HANDLE_CACHE_ENTRY, store.next_handle_id(QORV_HANDLE_CACHE_ENTRY), 1);
    CacheEntryResource entry;
    entry.owner = owner;
    EXPECT_EQ(store.insert(h, std::move(entry)), status_ok());
    return h;
  }

  void add_connection_and_session() {
    ASSERT_EQ(store.insert(connection, ConnectionResource{QorvFfiRole::Server, nullptr}),
              status_ok());
    ASSERT_EQ(store.insert(session, SessionResource{QorvFfiRole::Server, nullptr, connection, 5}),
              status_ok());
  }

  bool alive(const QorvHandle& h) { return store.resolve(h, h.kind) != nullptr; }

  QorvFfiHandleStore store;
};

TEST_F(HandleStoreTest, LibraryIdsCountPerKindFromOneAndSkipKeysInUse) {
  EXPECT_EQ(store.next_handle_id(QORV_HANDLE_BUFFER), 1u);
  EXPECT_EQ(store.next_handle_id(QORV_HANDLE_BUFFER), 2u);
  EXPECT_EQ(store.next_handle_id(QORV_HANDLE_SCHEMA_REGISTRY), 1u);
  ASSERT_EQ(store.insert(make_handle(QORV_HANDLE_BUFFER, 3, 1), BufferResource{}), status_ok());
  EXPECT_EQ(store.next_handle_id(QORV_HANDLE_BUFFER), 4u);
}

TEST_F(HandleStoreTest, InsertRefusesForeignKindsZeroKeysAndKeysInUse) {
  for (std::uint32_t kind : {0u, 4u, 10u, 11u, 12u, 14u}) {
    EXPECT_EQ(store.insert(make_handle(kind, 1, 1), BufferResource{}), handle_status(kind)) << kind;
  }
  EXPECT_EQ(store.insert(make_handle(QORV_HANDLE_SESSION, 0, 1), BufferResource{}),
            handle_status(QORV_HANDLE_SESSION));
  EXPECT_EQ(store.insert(make_handle(QORV_HANDLE_SESSION, 1, 0), BufferResource{}),
            handle_status(QORV_HANDLE_SESSION));

  add_connection_and_session();
  // Same key, any generation: refused, and the entry in place keeps its generation.
  EXPECT_EQ(store.insert(make_handle(QORV_HANDLE_SESSION, 200, 10), BufferResource{}),
            key_in_use_status(QORV_HANDLE_SESSION));
  EXPECT_TRUE(alive(session));
  EXPECT_FALSE(alive(make_handle(QORV_HANDLE_SESSION, 200, 10)));
}

TEST_F(HandleStoreTest, ResolveNeedsKindIdAndGenerationButIgnoresTheCheckWord) {
  add_connection_and_session();
  EXPECT_TRUE(alive(make_handle(QORV_HANDLE_SESSION, 200, 9, 0xDEAD)));
  EXPECT_EQ(store.resolve(session, QORV_HANDLE_CONNECTION), nullptr);
  EXPECT_EQ(store.resolve(make_handle(QORV_HANDLE_SESSION, 200, 8), QORV_HANDLE_SESSION), nullptr);
  // A variant that does not belong to the kind is a bad handle too.
  auto wrong = store.get<BufferResource>(session, QORV_HANDLE_SESSION);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), handle_status(QORV_HANDLE_SESSION));

  // Host-chosen keys come back with a newer generation; the old handle stays stale.
  ASSERT_EQ(store.remove(session, QORV_HANDLE_SESSION), status_ok());
  const QorvHandle newer = make_handle(QORV_HANDLE_SESSION, 200, 10);
  ASSERT_EQ(store.insert(newer, SessionResource{}), status_ok());
  EXPECT_FALSE(alive(session));
  EXPECT_EQ(store.remove(session, QORV_HANDLE_SESSION), handle_status(QORV_HANDLE_SESSION));
  EXPECT_TRUE(alive(newer));
}

TEST_F(HandleStoreTest, ServerOperationIsFreedOnceReplyAndEndAreBothRecordedInEitherOrder) {
  add_connection_and_session();
  const QorvHandle replied_first = add_operation(1);
  const QorvHandle ended_first = add_operation(2);

  // Reply twice before the end: one list element, success both times.
  EXPECT_EQ(store.record_terminal_operation_reply(session, replied_first), status_ok());
  EXPECT_EQ(store.record_terminal_operation_reply(session, replied_first), status_ok());
  EXPECT_EQ(store.replied_operations().size(), 1u);
  EXPECT_TRUE(alive(replied_first));
  EXPECT_TRUE(store.record_operation_end_reported(session, replied_first));
  EXPECT_FALSE(alive(replied_first));
  EXPECT_TRUE(store.replied_operations().empty());
  EXPECT_EQ(store.record_terminal_operation_reply(session, replied_first),
            handle_status(QORV_HANDLE_OPERATION));

  EXPECT_FALSE(store.record_operation_end_reported(session, ended_first));
  EXPECT_FALSE(store.record_operation_end_reported(session, ended_first));
  EXPECT_EQ(store.ended_operations().size(), 1u);
  EXPECT_EQ(store.record_terminal_operation_reply(session, ended_first), status_ok());
  EXPECT_FALSE(alive(ended_first));
  EXPECT_TRUE(store.ended_operations().empty());
}

// An operation freed by its end and its reply takes its own cache entries, no one else's.
TEST_F(HandleStoreTest, AFreedOperationTakesTheCacheEntriesItOwns) {
  add_connection_and_session();
  const QorvHandle op = add_operation(1);
  const QorvHandle other = add_operation(2);
  const QorvHandle by_op = add_cache_entry(op);
  const QorvHandle by_other = add_cache_entry(other);
  const QorvHandle by_session = add_cache_entry(session);
  EXPECT_EQ(store.record_terminal_operation_reply(session, op), status_ok());
  EXPECT_TRUE(alive(by_op));
  EXPECT_TRUE(store.record_operation_end_reported(session, op));
  EXPECT_FALSE(alive(op));
  EXPECT_FALSE(alive(by_op));
  EXPECT_TRUE(alive(by_other));
  EXPECT_TRUE(alive(by_session));
}

TEST_F(HandleStoreTest, ClientOperationsTakeNoPartInTheEndBookkeeping) {
  add_connection_and_session();
  const QorvHandle op = add_operation(1, /*server=*/false);
  EXPECT_FALSE(store.record_operation_end_reported(session, op));
  EXPECT_TRUE(store.ended_operations().empty());
  EXPECT_TRUE(alive(op));
}

TEST_F(HandleStoreTest, CloseSessionTakesItsOperationsAndTheirCacheEntriesOnly) {
  add_connection_and_session();
  const QorvHandle op1 = add_operation(1);
  const QorvHandle op2 = add_operation(2);
  store.record_operation_end_reported(session, op1);
  store.record_terminal_operation_reply(session, op2);
  const QorvHandle by_session = add_cache_entry(session);
  const QorvHandle by_op = add_cache_entry(op2);
  const QorvHandle by_connection = add_cache_entry(connection);
  // Owners compare whole: a different check word is a different owner.
  const QorvHandle by_other_check = add_cache_entry(make_handle(QORV_HANDLE_SESSION, 200, 9, 1));

  EXPECT_EQ(store.close_session(session), status_ok());
  for (const auto& h : {session, op1, op2, by_session, by_op}) EXPECT_FALSE(alive(h));
  EXPECT_TRUE(alive(connection));
  EXPECT_TRUE(alive(by_connection));
  EXPECT_TRUE(alive(by_other_check));
  EXPECT_TRUE(store.ended_operations().empty());
  EXPECT_TRUE(store.replied_operations().empty());
  EXPECT_EQ(store.close_session(session), handle_status(QORV_HANDLE_SESSION));
}

TEST_F(HandleStoreTest, CloseConnectionReleasesAcceptsAndSweepsEverythingItOwns) {
  add_connection_and_session();
  const QorvHandle op = add_operation(1);
  const QorvHandle by_op = add_cache_entry(op);
  const QorvHandle by_connection = add_cache_entry(connection);
  auto accept = std::make_shared<FakeAccept>();
  const QorvHandle accept_handle = make_handle(QORV_HANDLE_SERVER_ACCEPT, 300, 1);
  ASSERT_EQ(store.insert(accept_handle, AcceptRuntimeResource{accept, connection}), status_ok());
  EXPECT_TRUE(store.has_accept_for(connection));
  EXPECT_FALSE(store.has_accept_for(make_handle(QORV_HANDLE_CONNECTION, 100, 7, 1)));

  // Another connection's objects stay.
  const QorvHandle other = make_handle(QORV_HANDLE_CONNECTION, 101, 1);
  ASSERT_EQ(store.insert(other, ConnectionResource{}), status_ok());
  const QorvHandle other_entry = add_cache_entry(other);

  EXPECT_EQ(store.close_connection(connection), status_ok());
  EXPECT_EQ(accept->releases, 1);
  for (const auto& h : {connection, session, op, by_op, by_connection, accept_handle}) {
    EXPECT_FALSE(alive(h));
  }
  EXPECT_TRUE(alive(other));
  EXPECT_TRUE(alive(other_entry));
  EXPECT_EQ(store.close_connection(connection), handle_status(QORV_HANDLE_CONNECTION));
}

TEST_F(HandleStoreTest, InvalidateAllDropsEveryEntryButKeepsTheIdCounters) {
  add_connection_and_session();
  auto accept = std::make_shared<FakeAccept>();
  ASSERT_EQ(store.insert(make_handle(QORV_HANDLE_SERVER_ACCEPT, 1, 1),
                         AcceptRuntimeResource{accept, connection}),
            status_ok());
  auto buffer = store.insert_owned_buffer({1, 2, 3});
  ASSERT_TRUE(buffer);
  store.invalidate_all();
  EXPECT_EQ(accept->releases, 1);
  EXPECT_TRUE(store.entries().empty());
  auto next = store.insert_owned_buffer({});
  ASSERT_TRUE(next);
  EXPECT_GT(testing::val(next->handle.id), testing::val(buffer->handle.id));
  EXPECT_NE(testing::val(next->data), nullptr);
  EXPECT_EQ(next->len, 0u);
}

TEST_F(HandleStoreTest, SessionOperationSearchComparesTheWholeOwnerHandle) {
  add_connection_and_session();
  add_operation(42);
  EXPECT_TRUE(store.has_session_operation(session, 42));
  EXPECT_FALSE(store.has_session_operation(session, 43));
  EXPECT_FALSE(store.has_session_operation(make_handle(QORV_HANDLE_SESSION, 200, 9, 1), 42));
}

}  // namespace
}  // namespace qorv::ffi

#include "ffi/handle_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Two connections, three sessions (one of them named by a handle with a check word, which makes it
// a different owner from the same handle without one), operations with wire and frame ids that
// repeat across sessions, and cache entries owned at every level. Every sweep must leave the
// indexes agreeing with the entries: a lookup finds exactly the live operations and owned cache
// entries, and an id used again after a sweep finds the new operation, never the swept one.
class IndexedStoreTest : public ::testing::Test {
 public:  // the sweeps of the table reach in through a reference
  struct Op {
    QorvHandle handle;
    QorvHandle owner;
    std::uint64_t wire_id;
    std::uint32_t frame_id;
  };
  struct Cached {
    QorvHandle handle;
    QorvHandle owner;
  };

  const QorvHandle conn_a = make_handle(QORV_HANDLE_CONNECTION, 1, 1);
  const QorvHandle conn_b = make_handle(QORV_HANDLE_CONNECTION, 2, 1);
  const QorvHandle s1 = make_handle(QORV_HANDLE_SESSION, 11, 3);
  const QorvHandle s2 = make_handle(QORV_HANDLE_SESSION, 12, 4, 0x55);  // check word kept whole
  const QorvHandle s3 = make_handle(QORV_HANDLE_SESSION, 13, 5);

  void SetUp() override {
    ASSERT_EQ(store.insert(conn_a, ConnectionResource{QorvFfiRole::Server, nullptr}), status_ok());
    ASSERT_EQ(store.insert(conn_b, ConnectionResource{QorvFfiRole::Server, nullptr}), status_ok());
    ASSERT_EQ(store.insert(s1, SessionResource{QorvFfiRole::Server, nullptr, conn_a, 1}),
              status_ok());
    ASSERT_EQ(store.insert(s2, SessionResource{QorvFfiRole::Server, nullptr, conn_a, 2}),
              status_ok());
    ASSERT_EQ(store.insert(s3, SessionResource{QorvFfiRole::Server, nullptr, conn_b, 3}),
              status_ok());
    for (const QorvHandle& owner : {s1, s2, s3}) {
      for (std::uint64_t wire = 1; wire <= 3; ++wire)
        add_op(owner, wire, static_cast<std::uint32_t>(100 + wire));
    }
    // Sweeps rebuild the handles they collect with a zero check word, so an entry owned through
    // s2's handle goes only with a close of that very handle: it is left out of this world.
    for (const QorvHandle& owner : {conn_a, conn_b, s1, s3}) add_cache(owner);
    for (const Op& op : std::vector<Op>(ops)) add_cache(op.handle);
    expect_indexes_agree("set-up");
  }

  QorvHandle add_op(const QorvHandle& owner, std::uint64_t wire, std::uint32_t frame) {
    const QorvHandle h = make_handle(QORV_HANDLE_OPERATION,
                                     store.next_handle_id(QORV_HANDLE_OPERATION), owner.generation);
    EXPECT_EQ(store.insert(h, OperationResource{wire, owner, frame, std::make_shared<int>(0)}),
              status_ok());
    ops.push_back(Op{h, owner, wire, frame});
    return h;
  }

  QorvHandle add_cache(const QorvHandle& owner) {
    const QorvHandle h =
        make_handle(QORV_HANDLE_CACHE_ENTRY, store.next_handle_id(QORV_HANDLE_CACHE_ENTRY), 1);
    CacheEntryResource entry;
    entry.owner = owner;
    EXPECT_EQ(store.insert(h, std::move(entry)), status_ok());
    cached.push_back(Cached{h, owner});
    return h;
  }

  bool alive(const QorvHandle& h) { return store.resolve(h, h.kind) != nullptr; }

  // The live operation of `owner` with this wire id (or frame id), as the entries say.
  std::optional<QorvHandle> live_op(const QorvHandle& owner, std::uint64_t wire,
                                    std::uint32_t frame, bool by_frame) {
    for (const Op& op : ops) {
      const bool match = by_frame ? op.frame_id == frame : op.wire_id == wire;
      if (op.owner == owner && match && alive(op.handle)) return op.handle;
    }
    return std::nullopt;
  }

  void expect_indexes_agree(const std::string& when) {
    SCOPED_TRACE(when);
    for (const Op& op : ops) {
      // Asked through the owner as stored, and through the same session with another check word.
      const QorvHandle other_check =
          make_handle(op.owner.kind, op.owner.id, op.owner.generation, op.owner.check ^ 1);
      for (const QorvHandle& asked : {op.owner, other_check}) {
        const auto want_wire = live_op(asked, op.wire_id, 0, false);
        const auto want_frame = live_op(asked, 0, op.frame_id, true);
        const auto by_wire = store.find_session_operation(asked, op.wire_id);
        const auto by_frame = store.find_session_operation_by_frame(asked, op.frame_id);
        ASSERT_EQ(by_wire.has_value(), want_wire.has_value()) << testing::val(op.handle.id);
        ASSERT_EQ(by_frame.has_value(), want_frame.has_value()) << testing::val(op.handle.id);
        EXPECT_EQ(store.has_session_operation(asked, op.wire_id), want_wire.has_value());
        if (by_wire) {
          EXPECT_EQ(by_wire->handle, *want_wire);
          EXPECT_EQ(by_wire->operation->wire_operation_id, op.wire_id);
        }
        if (by_frame) {
          EXPECT_EQ(by_frame->handle, *want_frame);
        }
      }
    }
    for (const Cached& c : cached) {
      const bool owner_alive = alive(c.owner);
      EXPECT_EQ(alive(c.handle), owner_alive) << "cache entry " << testing::val(c.handle.id);
      int seen = 0;
      store.for_each_cache_entry_owned_by(c.owner, [&](const QorvHandle& h, CacheEntryResource&) {
        seen += h == c.handle;
        return false;
      });
      EXPECT_EQ(seen, owner_alive ? 1 : 0) << "cache entry " << testing::val(c.handle.id);
    }
    // Entries that went with their owner are not checked again: an owner's handle may come back.
    std::erase_if(cached, [&](const Cached& c) { return !alive(c.handle); });
  }

  // The same world again, in the same store.
  void SetUpFresh() {
    store.invalidate_all();
    ops.clear();
    cached.clear();
    SetUp();
  }

  Op op_of(const QorvHandle& owner, std::uint64_t wire) {
    for (const Op& op : ops) {
      if (op.owner == owner && op.wire_id == wire && alive(op.handle)) return op;
    }
    ADD_FAILURE() << "no live operation " << wire;
    return Op{};
  }

  QorvFfiHandleStore store;
  std::vector<Op> ops;
  std::vector<Cached> cached;
};

TEST_F(IndexedStoreTest, LookupsAndOwnedCacheEntriesFollowEverySweep) {
  struct Case {
    const char* name;
    std::function<void(IndexedStoreTest&)> sweep;
  };
  const Case cases[] = {
      {"remove one operation",
       [](IndexedStoreTest& t) {
         EXPECT_EQ(t.store.remove(t.op_of(t.s1, 2).handle, QORV_HANDLE_OPERATION), status_ok());
       }},
      {"reply then end frees one",
       [](IndexedStoreTest& t) {
         const QorvHandle op = t.op_of(t.s2, 1).handle;
         EXPECT_EQ(t.store.record_terminal_operation_reply(t.s2, op), status_ok());
         EXPECT_TRUE(t.store.record_operation_end_reported(t.s2, op));
       }},
      {"end then reply frees one",
       [](IndexedStoreTest& t) {
         const QorvHandle op = t.op_of(t.s3, 3).handle;
         EXPECT_FALSE(t.store.record_operation_end_reported(t.s3, op));
         EXPECT_EQ(t.store.record_terminal_operation_reply(t.s3, op), status_ok());
       }},
      {"close a session",
       [](IndexedStoreTest& t) { EXPECT_EQ(t.store.close_session(t.s2), status_ok()); }},
      {"close a connection",
       [](IndexedStoreTest& t) { EXPECT_EQ(t.store.close_connection(t.conn_a), status_ok()); }},
      {"invalidate everything", [](IndexedStoreTest& t) { t.store.invalidate_all(); }},
  };
  for (const Case& c : cases) {
    SetUpFresh();
    c.sweep(*this);
    expect_indexes_agree(std::string(c.name) + ", after the sweep");
    // The same wire and frame ids again, under every session that is still there and under a
    // session handle reused after its close: found as the new operation.
    for (const QorvHandle& owner : {s1, s2, s3}) {
      if (!alive(owner)) {
        const QorvHandle conn = alive(conn_a) ? conn_a : conn_b;
        if (!alive(conn)) {
          ASSERT_EQ(store.insert(conn, ConnectionResource{QorvFfiRole::Server, nullptr}),
                    status_ok());
        }
        ASSERT_EQ(store.insert(owner, SessionResource{QorvFfiRole::Server, nullptr, conn, 9}),
                  status_ok());
      }
      for (std::uint64_t wire = 1; wire <= 3; ++wire) {
        if (!live_op(owner, wire, 0, false))
          add_op(owner, wire, static_cast<std::uint32_t>(100 + wire));
      }
    }
    expect_indexes_agree(std::string(c.name) + ", after the ids were used again");
  }
}

// The two marks of a server operation free its handle once both are set, in either order and
// however often either is repeated; a reply recorded through a session handle with another check
// word still meets the end reported for that session. Client operations take no part.
TEST(HandleStoreMarksTest, ServerOperationGoesWhenEndAndReplyAreBothMarked) {
  enum Step { Reply, End, ReplyOtherCheck };
  struct Case {
    const char* name;
    bool server;
    std::vector<Step> steps;
    int freed_after;  // 1-based step after which the handle is gone; 0 never
  };
  const Case cases[] = {
      {"reply, end", true, {Reply, End}, 2},
      {"end, reply", true, {End, Reply}, 2},
      {"reply, reply, end", true, {Reply, Reply, End}, 3},
      {"end, end, reply", true, {End, End, Reply}, 3},
      {"end, reply with another check word", true, {End, ReplyOtherCheck}, 2},
      {"reply only", true, {Reply, Reply}, 0},
      {"end only", true, {End, End}, 0},
      {"client: end, reply", false, {End, Reply}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QorvFfiHandleStore store;
    const QorvHandle session = make_handle(QORV_HANDLE_SESSION, 7, 2);
    ASSERT_EQ(store.insert(session, SessionResource{}), status_ok());
    const QorvHandle op = make_handle(QORV_HANDLE_OPERATION, 1, 2);
    const QorvHandle cache = make_handle(QORV_HANDLE_CACHE_ENTRY, 1, 1);
    ASSERT_EQ(store.insert(op, OperationResource{5, session, 50,
                                                 c.server ? std::make_shared<int>(0) : nullptr}),
              status_ok());
    CacheEntryResource entry;
    entry.owner = op;
    ASSERT_EQ(store.insert(cache, std::move(entry)), status_ok());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const bool gone_before = c.freed_after != 0 && static_cast<int>(i) >= c.freed_after;
      if (gone_before) break;
      switch (c.steps[i]) {
        case Reply:
          EXPECT_EQ(store.record_terminal_operation_reply(session, op), status_ok());
          break;
        case ReplyOtherCheck:
          EXPECT_EQ(store.record_terminal_operation_reply(
                        make_handle(QORV_HANDLE_SESSION, 7, 2, 0x99), op),
                    status_ok());
          break;
        case End:
          EXPECT_EQ(store.record_operation_end_reported(session, op),
                    c.freed_after == static_cast<int>(i) + 1);
          break;
      }
      const bool freed = c.freed_after != 0 && static_cast<int>(i) + 1 >= c.freed_after;
      EXPECT_EQ(store.resolve(op, QORV_HANDLE_OPERATION) == nullptr, freed) << "step " << i + 1;
      EXPECT_EQ(store.resolve(cache, QORV_HANDLE_CACHE_ENTRY) == nullptr, freed)
          << "the operation's cache entry, step " << i + 1;
      EXPECT_EQ(store.find_session_operation(session, 5).has_value(), !freed);
      EXPECT_EQ(store.find_session_operation_by_frame(session, 50).has_value(), !freed);
      // Each mark is listed once, and only while the other is missing.
      const bool ended =
          !freed && c.server &&
          std::count(c.steps.begin(), c.steps.begin() + static_cast<long>(i) + 1, End) > 0;
      const bool replied =
          !freed && std::count_if(c.steps.begin(), c.steps.begin() + static_cast<long>(i) + 1,
                                  [](Step s) { return s != End; }) > 0;
      EXPECT_EQ(store.ended_operations().size(), ended && !replied ? 1u : 0u);
      EXPECT_EQ(store.replied_operations().size(), replied && !ended ? 1u : 0u);
    }
    // A later reply or end names a handle that is gone.
    if (c.freed_after != 0) {
      EXPECT_EQ(store.record_terminal_operation_reply(session, op),
                handle_status(QORV_HANDLE_OPERATION));
    }
  }
}

}  // namespace
}  // namespace qorv::ffi

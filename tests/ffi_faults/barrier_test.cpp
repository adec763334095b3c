// The barrier of every export: with the calling thread's n-th allocation refused, for
// n = 0, 1, 2, ... until the call runs through, each refused run returns {0xFFFF,4,0,106}, writes
// no out-record and leaves both stores as they were, and the run that goes through succeeds as if
// nothing had happened. The calls that need no connection are swept one by one; the road over
// loopback QUIC (transport, server, client, events) is swept step by step, each step starting from
// what the steps before it made, the session sends included (their runs also leave both sessions'
// tables as they were, pre-submit reservations included, and the peer receives the frame of the
// run that went through only). Also: the run time counts a handler that throws and goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/control.hpp"
#include "core/header.hpp"
#include "core/lifecycle.hpp"
#include "ffi/ffi_test_support.hpp"
#include "ffi/handle_store.hpp"
#include "ffi/role_objects.hpp"
#include "ffi/transport_runtime.hpp"
#include "ffi/transport_store.hpp"
#include "ffi_faults/failing_allocator.hpp"
#include "qorv/qorv.h"
#include "runtime/pre_submit.hpp"
#include "support/certificates.hpp"
#include "support/client_session_access.hpp"
#include "support/time_scale.hpp"

namespace qorv::ffi {
namespace {

using test::FailingAllocations;
using testing::filled;
using testing::status_text;
using testing::untouched;
using testing::val;

// What the handle store holds: every key with its generation, and the two operation lists.
struct StoreShape {
  std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>> entries;
  std::size_t ended = 0;
  std::size_t replied = 0;
  bool operator==(const StoreShape&) const = default;
};

StoreShape store_shape() {
  StoreShape shape;
  auto store = handle_store();
  for (const auto& [key, entry] : store->entries()) {
    shape.entries.emplace_back(key.kind, key.id, entry.generation);
  }
  shape.ended = store->ended_operations().size();
  shape.replied = store->replied_operations().size();
  return shape;
}

// Sweeps `call` as the file's head says. `prepare` runs before each run with allocations allowed
// (to queue the event a wait will take), `unchanged` after each refused run; `tables`, when given,
// describes state outside the stores (a session's tables) that a refused run must leave as it was.
// Returns the status of the run that went through; fails the test when no run gets through.
QorvFfiStatus sweep(const std::function<QorvFfiStatus()>& call,
                    const std::function<void()>& unchanged,
                    const std::function<void()>& prepare = {},
                    const std::function<std::string()>& tables = {}) {
  for (std::size_t allowed = 0; allowed < 5000; ++allowed) {
    if (prepare) prepare();
    const StoreShape before = store_shape();
    const std::string tables_before = tables ? tables() : std::string();
    QorvFfiStatus status{};
    bool refused = false;
    {
      FailingAllocations armed(allowed);
      status = call();
      refused = armed.refused();
    }
    // Ran through: no allocation was refused, or the one refused was a best-effort step that the
    // call does without (the cancel a release posts to a background accept's task, the wait for
    // the answer to a session write whose frame was already handed over).
    if (!refused || is_ok(status)) {
      // Every call swept here allocates: a sweep that refused nothing tested nothing.
      EXPECT_GT(allowed, 0u) << "no allocation was refused";
      if (std::getenv("QORV_SWEEP_TRACE") != nullptr) {
        std::fprintf(stderr, "sweep: %zu refused runs\n", allowed);
      }
      return status;
    }
    EXPECT_EQ(status_text(status), status_text(fault_status())) << "allocation " << allowed;
    EXPECT_TRUE(store_shape() == before) << "allocation " << allowed;
    if (tables) {
      EXPECT_EQ(tables(), tables_before) << "allocation " << allowed;
    }
    unchanged();
    if (::testing::Test::HasFailure()) return status;
  }
  ADD_FAILURE() << "the call never ran through";
  return fault_status();
}

QorvFfiStatus sweep(const std::function<QorvFfiStatus()>& call) {
  return sweep(call, [] {});
}

#define EXPECT_OK(status) EXPECT_EQ(status_text(status), status_text(status_ok()))
#define ASSERT_OK(status) ASSERT_EQ(status_text(status), status_text(status_ok()))

TEST(AllocationFailure, TheAllocatorRefusesOnCueOnTheArmedThreadOnly) {
  std::atomic<bool> go{false};
  bool other_allocated = false;
  std::thread other([&] {
    while (!go.load()) std::this_thread::yield();
    delete new int(2);
    other_allocated = true;
  });
  {
    FailingAllocations armed(1);
    auto* first = new int(1);
    // Another thread allocates as always, and takes nothing from this thread's countdown.
    go.store(true);
    other.join();
    EXPECT_TRUE(other_allocated);
    EXPECT_FALSE(armed.refused());
    EXPECT_THROW(std::vector<int>(8), std::bad_alloc);
    EXPECT_TRUE(armed.refused());
    // One refusal, then allocations go through again.
    delete new int(3);
    delete first;
  }
  FailingAllocations unarmed_later(100);
  delete new int(4);
  EXPECT_FALSE(unarmed_later.refused());
}

// ---- calls that need no connection ------------------------------------------------------------

std::vector<std::uint8_t> bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i + 1);
  return out;
}

TEST(AllocationFailure, CallsThatNeedNoConnection) {
  const auto data = bytes(64);
  QorvHandle registry = filled<QorvHandle>();
  ASSERT_OK(qorv_schema_registry_create(&registry));
  QorvHandle descriptor = filled<QorvHandle>();
  QorvRuntimeObjectDescriptor object{};
  object.metadata_len = 16;
  ASSERT_OK(qorv_object_descriptor_create(object, data.data(), 16, &descriptor));
  testing::StoredSession owner;
  ASSERT_NO_FATAL_FAILURE(owner.enter(QorvFfiRole::Client));

  struct Case {
    const char* name;
    std::function<QorvFfiStatus(QorvHandle*, QorvBufferView*)> call;
  };
  const std::vector<Case> cases{
      {"buffer copy",
       [&](QorvHandle* h, QorvBufferView* v) {
         return qorv_buffer_acquire_copy(data.data(), 64, h, v);
       }},
      {"object descriptor",
       [&](QorvHandle* h, QorvBufferView*) {
         return qorv_object_descriptor_create(object, data.data(), 16, h);
       }},
      {"metadata snapshot",
       [&](QorvHandle* h, QorvBufferView* v) {
         return qorv_object_descriptor_metadata_snapshot(descriptor, h, v);
       }},
      {"schema registry",
       [&](QorvHandle* h, QorvBufferView*) { return qorv_schema_registry_create(h); }},
      {"schema install",
       [&](QorvHandle*, QorvBufferView*) {
         QorvSchemaDescriptorHeader schema{};
         schema.schema_id = 0x2001;
         schema.schema_version = 1;
         schema.schema_mode = 1;
         schema.schema_hash = 7;
         std::uint32_t outcome = 0;
         return qorv_schema_registry_install(registry, schema, &outcome);
       }},
      {"cache entry",
       [&](QorvHandle*, QorvBufferView*) {
         QorvCacheQueryRequest query{};
         query.owner = owner.session;
         query.item.cache_object_kind = 1;
         query.item.item_value = 5;
         QorvCacheEntryRecord record = filled<QorvCacheEntryRecord>();
         return qorv_cache_query(query, &record);
       }},
      {"binding check",
       [&](QorvHandle*, QorvBufferView*) {
         QorvSchemaDescriptorHeader schema{};
         schema.schema_id = 0x3001;
         schema.schema_version = 2;
         schema.schema_mode = 1;
         QorvTypedPayloadDescriptor binding{};
         binding.schema_mode = 1;
         binding.payload_kind = 1;
         binding.schema_id = 0x3001;
         binding.schema_version = 2;
         return qorv_typed_payload_validate_binding(&schema, 1, binding);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QorvHandle handle = filled<QorvHandle>();
    QorvBufferView view = filled<QorvBufferView>();
    const QorvFfiStatus status = sweep([&] { return c.call(&handle, &view); },
                                       [&] {
                                         EXPECT_TRUE(untouched(handle));
                                         EXPECT_TRUE(untouched(view));
                                       });
    EXPECT_OK(status);
  }
  owner.close();
}

TEST(AllocationFailure, AHostCallbackThatThrowsComesBackAsAFault) {
  QorvEventRecord record{};
  QorvEventCallback callback{};
  callback.function = [](void*, const QorvEventRecord*) -> std::int32_t {
    throw std::runtime_error("thrown by the host");
  };
  EXPECT_EQ(status_text(qorv_dispatch_event(callback, &record)), status_text(fault_status()));
}

// ---- the road over loopback QUIC ----------------------------------------------------------------

QorvTransportEndpointRequest endpoint_request(const std::string& text, QorvHandle config) {
  QorvTransportEndpointRequest r{};
  r.transport_id = 1;
  r.endpoint_ptr = reinterpret_cast<const std::uint8_t*>(text.data());
  r.endpoint_len = static_cast<std::uint32_t>(text.size());
  r.security_config = config;
  r.max_frame_len = 1 << 20;
  r.timeout_ms = 10'000;
  return r;
}

// A transport handle resolves to its resource kind in the transport store.
bool transport_live(const QorvHandle& h) {
  switch (h.kind) {
    case kKindTransportConnection:
      return get_connection(h).has_value();
    case kKindTransportListener:
      return get_listener(h).has_value();
    default:
      return get_security_config(h).has_value();
  }
}

// A session's pre-submit DEADLINE reservations: both indexes.
std::string reservations_text(const runtime::PreSubmitDeadlineReservations& reservations) {
  std::ostringstream out;
  out << reservations.by_operation().size() << '/' << reservations.by_frame().size() << ':';
  for (const auto& [operation_id, reservation] : reservations.by_operation()) {
    out << ' ' << operation_id << "->" << reservation.frame_id;
  }
  out << " |";
  for (const auto& [frame_id, operation_id] : reservations.by_frame()) {
    out << ' ' << frame_id << "->" << operation_id;
  }
  return out.str();
}

// The live operations of a session with their frames (looked up both ways).
std::string bindings_text(const runtime::OperationFrameIndex& index) {
  std::ostringstream out;
  for (const auto& binding : index.bindings()) {
    out << ' ' << binding.operation_id << "->" << binding.frame_id << '/'
        << index.operation_of(binding.frame_id).value_or(0);
  }
  return out.str();
}

std::string lifecycle_text(const ConnectionLifecycle& lifecycle) {
  std::ostringstream out;
  for (const auto& [id, entry] : lifecycle.sessions()) {
    out << ' ' << id << '/' << static_cast<int>(entry.state);
  }
  out << " opened";
  for (const auto& [id, state] : lifecycle.opened_states()) {
    out << ' ' << id << '/' << static_cast<int>(state);
  }
  return out.str();
}

template <class Map>
std::string states_text(const Map& states) {
  std::ostringstream out;
  for (const auto& [id, state] : states) out << ' ' << id << '/' << static_cast<int>(state);
  return out.str();
}

// Every table of the two ends of a session that a C call can change, as text. The client: its
// frame ids, live operations, used ids, local ends, pending controls, events held back (its own
// and its entry's), what a close kept, its lifecycle and its pre-submit reservations. The server:
// its live operations, their states and ended history, its pending work and close, its lifecycle,
// its pre-submit reservations and the events its entry holds back.
std::string session_tables(const ClientSessionCell& client, const ServerSessionCell& server) {
  using Access = runtime::QorvClientSessionTestAccess;
  const auto& c = client.session;
  const auto& s = server.session;
  std::ostringstream out;
  out << "client: next frame " << Access::next_frame_id(c) << ", live"
      << bindings_text(Access::operation_frames(c)) << ", used ids "
      << Access::used_operation_ids(c).size() << " in " << Access::used_operation_ids(c).range_count()
      << " runs, highest " << Access::highest_submitted_operation_id(c) << ", local ends"
      << states_text(Access::local_terminal_states(c)) << ", pending controls"
      << states_text(Access::pending_terminal_controls(c)) << ", local events "
      << Access::local_lifecycle(c).size() << ", held back " << client.undelivered.size()
      << ", read ahead " << Access::read_ahead(c).size() << ", lifecycle"
      << lifecycle_text(c.lifecycle()) << ", reservations "
      << reservations_text(Access::pre_submit_deadlines(c)) << "; server: live"
      << bindings_text(s.operation_frames()) << ", pending " << s.pending_inputs().size()
      << ", close pending " << s.pending_close().has_value() << ", ended ranges "
      << s.ended_ranges() << " (bindings " << s.ended_binding_ranges() << "), held back "
      << server.undelivered.size() << ", lifecycle" << lifecycle_text(s.lifecycle())
      << ", reservations " << reservations_text(s.reservations()) << ", states";
  for (std::uint64_t id = 1; id <= 16; ++id) {
    const auto state = s.operations().state(id);
    out << ' ' << (state ? static_cast<int>(*state) : -1);
  }
  return out.str();
}

// Every event a session's wait hands out until it stays quiet for a while, payloads released.
std::vector<QorvEventRecord> drain(const QorvHandle& session, bool server) {
  std::vector<QorvEventRecord> all;
  QorvAwaitEventsRequest request{};
  request.session = session;
  request.max_events = 16;
  request.timeout_ms =
      static_cast<std::uint32_t>(test::scaled(std::chrono::milliseconds(300)).count());
  for (;;) {
    std::vector<QorvEventRecord> batch(16);
    std::uint32_t count = 0;
    const QorvFfiStatus status = server
                                     ? qorv_server_await_events(request, batch.data(), 16, &count)
                                     : qorv_client_await_events(request, batch.data(), 16, &count);
    if (!is_ok(status)) {
      EXPECT_EQ(status_text(status), status_text(kStatusTimedOut));
      return all;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      if (batch[i].payload.handle.kind != 0) {
        EXPECT_OK(qorv_buffer_release(batch[i].payload.handle));
      }
      all.push_back(batch[i]);
    }
  }
}

// (event kind, operation id), or (message type, frame id) of the events that carry a frame.
using Seen = std::pair<std::uint64_t, std::uint64_t>;
std::vector<Seen> kinds(const std::vector<QorvEventRecord>& events) {
  std::vector<Seen> seen;
  // Copied out: the packed record's fields may sit on unaligned addresses.
  for (const auto& e : events) seen.emplace_back(val(e.event_kind), val(e.operation_id));
  return seen;
}
std::vector<Seen> frames_of(const std::vector<QorvEventRecord>& events) {
  std::vector<Seen> seen;
  for (const auto& e : events) {
    if (e.has_header != 0) seen.emplace_back(val(e.message_type), val(e.header_frame_id));
  }
  return seen;
}

// The road's submits use the operation id as the frame id.
std::uint32_t frame_of(std::uint64_t operation_id) {
  return static_cast<std::uint32_t>(operation_id);
}

template <class Record>
std::vector<std::uint8_t> record_bytes(const Record& record) {
  auto bytes = record.to_bytes();
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::vector<std::uint8_t>(bytes->begin(), bytes->end())
               : std::vector<std::uint8_t>();
}
std::vector<std::uint8_t> control_request(std::uint64_t operation_id) {
  ControlRequestMetadata record;
  record.operation_id = operation_id;
  return record_bytes(record);
}
// A DEADLINE for an operation not submitted yet, ten minutes ahead.
std::vector<std::uint8_t> deadline_ahead(std::uint64_t operation_id) {
  SchedulingMetadata record;
  record.operation_id = operation_id;
  record.deadline_unix_ms = runtime::current_unix_ms() + 600'000;
  return record_bytes(record);
}
std::vector<std::uint8_t> drop_reason(std::uint64_t operation_id) {
  ResultDropReasonMetadata record;
  record.operation_id = operation_id;
  record.drop_reason_code = 3;
  record.runtime_role = 2;
  return record_bytes(record);
}

QorvRuntimeFrameSendRequest frame_send(const QorvHandle& handle, MessageType type,
                                       const std::vector<std::uint8_t>& payload,
                                       std::uint32_t frame_id) {
  QorvRuntimeFrameSendRequest r{};
  r.handle = handle;
  r.message_type = to_u8(type);
  r.frame_id = frame_id;
  r.payload = payload.data();
  r.payload_len = static_cast<std::uint32_t>(payload.size());
  return r;
}

class AllocationFailureRoad : public ::testing::Test {
 protected:
  void SetUp() override { (void)transport_runtime(); }
  void TearDown() override { transport_runtime_shutdown(); }

  // A FRAME_SUBMIT record for `operation_id` with a five-byte payload.
  static std::vector<std::uint8_t> submit_frame(std::uint64_t operation_id) {
    std::vector<std::uint8_t> frame(72 + 5, 0);
    for (int i = 0; i < 8; ++i) frame[40 + i] = static_cast<std::uint8_t>(operation_id >> (8 * i));
    std::memcpy(frame.data() + 72, "hello", 5);
    return frame;
  }
  // Submits `frame` (made beforehand: a sweep refuses allocations only inside the call).
  QorvFfiStatus submit(const std::vector<std::uint8_t>& frame, std::uint64_t operation_id,
                       QorvHandle* out) {
    QorvSubmitRequest request{};
    request.session = client_session;
    request.operation_id = operation_id;
    request.frame_id = static_cast<std::uint32_t>(operation_id);
    request.frame = frame.data();
    request.frame_len = static_cast<std::uint32_t>(frame.size());
    return qorv_client_submit(request, out);
  }
  QorvFfiStatus send_partial(const QorvHandle& operation, std::uint64_t wire_id) {
    static const std::uint8_t body[3] = {'a', 'b', 'c'};
    QorvPartialResultRequest request{};
    request.operation = operation;
    for (int i = 0; i < 8; ++i) request.metadata[i] = static_cast<std::uint8_t>(wire_id >> (8 * i));
    request.metadata[32] = 3;  // body_len
    request.body = body;
    request.body_len = 3;
    QorvAwaitEventResult out{};
    return qorv_server_send_partial_result(request, &out);
  }

  QorvHandle client_config{}, server_config{}, listener{}, server{}, accept{};
  QorvHandle transport{}, client{}, client_session{}, server_session{};
  std::string endpoint;
};

TEST_F(AllocationFailureRoad, EveryStepLeavesTheStoresAsTheyWere) {
  const auto& pki = test::shared_test_pki();
  const auto same_transport = [](std::vector<QorvHandle> handles) {
    return [handles] {
      for (const auto& h : handles) EXPECT_TRUE(transport_live(h));
    };
  };

  // Transport: both security configurations, a listener and its endpoint.
  QorvClientSecurityConfigRequest client_request{};
  client_request.transport_id = 1;
  client_request.server_name_ptr = reinterpret_cast<const std::uint8_t*>("localhost");
  client_request.server_name_len = 9;
  client_request.trusted_root_ptr = pki.ca.certificate_der.data();
  client_request.trusted_root_len = static_cast<std::uint32_t>(pki.ca.certificate_der.size());
  client_config = filled<QorvHandle>();
  ASSERT_OK(sweep(
      [&] { return qorv_transport_client_security_config_create(client_request, &client_config); },
      [&] { EXPECT_TRUE(untouched(client_config)); }));
  QorvServerSecurityConfigRequest server_request{};
  server_request.transport_id = 1;
  server_request.certificate_ptr = pki.leaf.certificate_der.data();
  server_request.certificate_len = static_cast<std::uint32_t>(pki.leaf.certificate_der.size());
  server_request.private_key_ptr = pki.leaf.key.pkcs8_der.data();
  server_request.private_key_len = static_cast<std::uint32_t>(pki.leaf.key.pkcs8_der.size());
  ASSERT_OK(sweep(
      [&] { return qorv_transport_server_security_config_create(server_request, &server_config); },
      same_transport({client_config})));
  const std::string any_port = "quic://127.0.0.1:0";
  listener = filled<QorvHandle>();
  ASSERT_OK(sweep(
      [&] { return qorv_transport_listen(endpoint_request(any_port, server_config), &listener); },
      [&] { EXPECT_TRUE(untouched(listener)); }));
  QorvHandle endpoint_buffer = filled<QorvHandle>();
  QorvBufferView endpoint_view = filled<QorvBufferView>();
  ASSERT_OK(sweep(
      [&] { return qorv_transport_listener_endpoint(listener, &endpoint_buffer, &endpoint_view); },
      [&] { EXPECT_TRUE(untouched(endpoint_buffer)); }));
  endpoint.assign(reinterpret_cast<const char*>(endpoint_view.data), endpoint_view.len);
  EXPECT_OK(qorv_buffer_release(endpoint_buffer));

  // Server: bind over the listener, a background accept.
  static const std::uint16_t profiles[] = {2};
  QorvServerBindRequest bind{};
  bind.id = 1;
  bind.generation = 1;
  bind.listener = listener;
  bind.profiles = profiles;
  bind.profile_count = 1;
  bind.max_in_flight = 1000;
  bind.open_ack_value_20 = 30'000;
  server = filled<QorvHandle>();
  ASSERT_OK(sweep([&] { return qorv_server_bind(bind, &server); },
                  [&] {
                    EXPECT_TRUE(untouched(server));
                    EXPECT_TRUE(transport_live(listener));
                  }));
  QorvServerAcceptRequest begin{};
  begin.handle = server;
  begin.new_id = 1;
  begin.new_generation = 1;
  ASSERT_OK(sweep([&] { return qorv_server_accept_begin(begin, &accept); }));

  // Client: a bare connection, closed under the sweep and made again; the client connection.
  const auto connect = [&] {
    return qorv_transport_connect(endpoint_request(endpoint, client_config), &transport);
  };
  ASSERT_OK(sweep(connect, same_transport({client_config, server_config})));
  const QorvHandle first_transport = transport;
  {
    // Held here, so that the transport's own teardown (a post to its strand from a destructor,
    // which cannot report a refusal) runs after the sweep, not in its last run.
    auto held = get_connection(first_transport);
    ASSERT_TRUE(held.has_value());
    ASSERT_OK(sweep([&] { return qorv_transport_close(first_transport); },
                    same_transport({first_transport})));
    EXPECT_FALSE(transport_live(first_transport));
  }
  ASSERT_OK(connect());
  QorvClientConnectRequest client_connect{};
  client_connect.id = 2;
  client_connect.generation = 1;
  client_connect.transport = transport;
  client = filled<QorvHandle>();
  ASSERT_OK(sweep([&] { return qorv_client_connect(client_connect, &client); },
                  [&] {
                    EXPECT_TRUE(untouched(client));
                    EXPECT_TRUE(transport_live(transport));
                  }));
  EXPECT_FALSE(transport_live(transport));

  // A session: opened by the client (each run that failed after the open reached the server left
  // an admitted session behind), claimed by the server until the ids match.
  QorvSessionOpenRequest open{};
  open.connection = client;
  open.session_handle_id = 1;
  open.session_handle_generation = 1;
  open.profile_id = 2;
  open.schema_id = 0x1001;  // the standard token delta schema every server installs
  open.schema_version = 3;
  open.requested_in_flight_limit = 1000;
  open.open_value_24 = 30'000;
  client_session = filled<QorvHandle>();
  ASSERT_OK(sweep([&] { return qorv_client_open_session(open, &client_session); },
                  [&] { EXPECT_TRUE(untouched(client_session)); }));
  std::uint32_t client_sid = 0;
  ASSERT_OK(qorv_session_id(client_session, &client_sid));
  for (std::uint64_t next = 2;; ++next) {
    QorvServerAcceptWaitRequest wait{};
    wait.handle = accept;
    wait.timeout_ms = 10'000;
    ASSERT_OK(qorv_server_accept_wait(wait));
    QorvServerAcceptRequest claim{};
    claim.handle = accept;
    claim.new_id = next;
    claim.new_generation = 1;
    QorvServerAcceptClaimResult claimed{};
    ASSERT_OK(sweep([&] { return qorv_server_accept_claim(claim, &claimed); }));
    std::uint32_t sid = 0;
    ASSERT_OK(qorv_session_id(claimed.session, &sid));
    if (sid == client_sid) {
      server_session = claimed.session;
      break;
    }
    // A session a refused open left behind: it stays until the server's connection goes.
    begin.new_id = next + 100;
    ASSERT_OK(qorv_server_accept_begin(begin, &accept));
  }

  // The session sends. Each is swept with one operation (and frame) id for all its runs: a refused
  // run that left the id used in a session's tables would make the next run fail with a reuse
  // error. After every refused run both sessions' tables are as they were; after the sweep the
  // peer has received exactly one frame of the kind, the one of the run that went through.
  const auto client_cell = [&] {
    auto store = handle_store();
    return *resolve_client_session(*store, client_session);
  }();
  const auto server_cell = [&] {
    auto store = handle_store();
    return *resolve_server_session(*store, server_session);
  }();
  const auto tables = [&] { return session_tables(*client_cell, *server_cell); };
  const auto client_events = [&] { return drain(client_session, false); };
  const auto server_events = [&] { return drain(server_session, true); };
  std::uint64_t next_operation = 1;

  // Submit: an operation handle, the client's operation tables, a FRAME_SUBMIT.
  QorvHandle client_operation = filled<QorvHandle>();
  const std::uint64_t first = next_operation++;
  const auto first_frame = submit_frame(first);
  ASSERT_OK(sweep([&] { return submit(first_frame, first, &client_operation); },
                  [&] { EXPECT_TRUE(untouched(client_operation)); }, {}, tables));
  auto arrived = server_events();
  ASSERT_EQ(kinds(arrived), (std::vector<Seen>{{QORV_EVENT_FRAME_SUBMIT, first}}));
  const QorvHandle server_operation = arrived[0].operation;
  const std::uint64_t wire_id = arrived[0].operation_id;

  // The server's wait for a FRAME_SUBMIT makes an operation handle and a buffer. A run refused
  // after it took its event loses that event (the stores stay as they were), so every run has a
  // submit of its own queued first.
  QorvHandle spare{};
  QorvEventRecord event{};
  std::uint32_t count = 0;
  QorvAwaitEventsRequest server_wait{};
  server_wait.session = server_session;
  server_wait.max_events = 1;
  server_wait.timeout_ms = 10'000;
  ASSERT_OK(sweep([&] { return qorv_server_await_events(server_wait, &event, 1, &count); },
                  [&] { EXPECT_EQ(count, 0u); },
                  [&] {
                    const std::uint64_t id = next_operation++;
                    ASSERT_OK(submit(submit_frame(id), id, &spare));
                  }));
  ASSERT_EQ(count, 1u);
  ASSERT_EQ(event.event_kind, QORV_EVENT_FRAME_SUBMIT);
  EXPECT_OK(qorv_buffer_release(event.payload.handle));

  // A partial result: the server's pending work, a PARTIAL_RESULT.
  ASSERT_OK(sweep([&] { return send_partial(server_operation, wire_id); }, [] {}, {}, tables));
  EXPECT_EQ(kinds(client_events()), (std::vector<Seen>{{QORV_EVENT_PARTIAL_RESULT, first}}));

  // The client's wait for partial results of that operation, one sent before each run.
  QorvAwaitEventResult got = filled<QorvAwaitEventResult>();
  ASSERT_OK(sweep([&] { return qorv_client_await_event(client_session, &got); },
                  [&] {
                    EXPECT_EQ(status_text(got.status), status_text(fault_status()));
                    EXPECT_EQ(got.has_event, 0);
                  },
                  [&] { ASSERT_OK(send_partial(server_operation, wire_id)); }));
  EXPECT_EQ(got.has_event, 1);
  if (got.event.payload.len != 0) {
    EXPECT_OK(qorv_buffer_release(got.event.payload.handle));
  }
  // The partial results that refused runs put back for the next wait.
  for (const auto& e : client_events()) EXPECT_EQ(e.event_kind, QORV_EVENT_PARTIAL_RESULT);

  // Four more operations for the sends that end one, each known to the server by its handle.
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t id = next_operation++;
    ASSERT_OK(submit(submit_frame(id), id, &spare));
    ids.push_back(id);
  }
  std::map<std::uint64_t, QorvHandle> server_operations;
  for (const auto& e : server_events()) {
    if (e.event_kind == QORV_EVENT_FRAME_SUBMIT)
      server_operations[val(e.operation_id)] = e.operation;
  }
  for (const std::uint64_t id : ids) ASSERT_EQ(server_operations.count(id), 1u) << id;
  const std::uint64_t cancelled = ids[0], controlled = ids[1], dropped = ids[2], ended = ids[3];

  // A DEADLINE from the client ahead of its operation's submit: a reservation on both sides (the
  // server's once it reads the frame). A refused run leaves none behind, so the next run is not
  // refused as a duplicate; then the submit that uses the reservation up, whose refused runs leave
  // it in place.
  const std::uint64_t scheduled = next_operation++;
  const auto deadline_payload = deadline_ahead(scheduled);
  ASSERT_OK(sweep(
      [&] {
        return qorv_runtime_frame_send(frame_send(client_session, MessageType::Deadline,
                                                  deadline_payload, frame_of(scheduled)));
      },
      [] {}, {}, tables));
  EXPECT_EQ(frames_of(server_events()),
            (std::vector<Seen>{{to_u8(MessageType::Deadline), frame_of(scheduled)}}));
  using Access = runtime::QorvClientSessionTestAccess;
  EXPECT_EQ(Access::pre_submit_deadlines(client_cell->session).size(), 1u);
  EXPECT_EQ(server_cell->session.reservations().size(), 1u);
  const auto scheduled_frame = submit_frame(scheduled);
  QorvHandle scheduled_operation = filled<QorvHandle>();
  ASSERT_OK(sweep([&] { return submit(scheduled_frame, scheduled, &scheduled_operation); },
                  [&] { EXPECT_TRUE(untouched(scheduled_operation)); }, {}, tables));
  EXPECT_EQ(kinds(server_events()), (std::vector<Seen>{{QORV_EVENT_FRAME_SUBMIT, scheduled}}));
  EXPECT_TRUE(Access::pre_submit_deadlines(client_cell->session).empty());
  EXPECT_TRUE(server_cell->session.reservations().empty());

  // The client's cancel: its local end and lifecycle event, a FRAME_CANCEL.
  ASSERT_OK(sweep([&] { return qorv_client_cancel(client_session, frame_of(cancelled)); }, [] {},
                  {}, tables));
  EXPECT_EQ(frames_of(server_events()),
            (std::vector<Seen>{{to_u8(MessageType::FrameCancel), frame_of(cancelled)}}));
  EXPECT_EQ(kinds(client_events()), (std::vector<Seen>{{QORV_EVENT_LIFECYCLE, cancelled}}));

  // A runtime frame from the client: a CANCEL for one operation, pending until its end arrives.
  const auto cancel_payload = control_request(controlled);
  ASSERT_OK(sweep(
      [&] {
        return qorv_runtime_frame_send(
            frame_send(client_session, MessageType::Cancel, cancel_payload, frame_of(controlled)));
      },
      [] {}, {}, tables));
  EXPECT_EQ(frames_of(server_events()),
            (std::vector<Seen>{{to_u8(MessageType::Cancel), frame_of(controlled)}}));

  // A stale result dropped: the operation's end on the server, its terminal reply in the store.
  QorvDropStaleResultRequest drop{};
  drop.operation = server_operations[dropped];
  drop.operation_id = dropped;
  drop.drop_reason_code = 1;
  drop.runtime_role = 2;
  QorvAwaitEventResult drop_out = filled<QorvAwaitEventResult>();
  ASSERT_OK(sweep([&] { return qorv_server_drop_stale_result(drop, &drop_out); },
                  [&] { EXPECT_EQ(status_text(drop_out.status), status_text(fault_status())); }, {},
                  tables));
  EXPECT_EQ(kinds(client_events()), (std::vector<Seen>{{QORV_EVENT_RESULT_DROP, dropped}}));

  // A runtime frame from the server: a RESULT_DROP_REASON through an operation handle, that
  // operation's terminal reply.
  const auto drop_payload = drop_reason(ended);
  ASSERT_OK(sweep(
      [&] {
        return qorv_runtime_frame_send(
            frame_send(server_operations[ended], MessageType::ResultDropReason, drop_payload, 0));
      },
      [] {}, {}, tables));
  EXPECT_EQ(kinds(client_events()), (std::vector<Seen>{{QORV_EVENT_RESULT_DROP, ended}}));

  // The result of the first operation: its end on the server, its terminal reply in the store.
  std::vector<std::uint8_t> result(64 + 5, 0);
  ASSERT_OK(sweep(
      [&] {
        return qorv_server_send_result(server_operation, result.data(),
                                       static_cast<std::uint32_t>(result.size()));
      },
      [] {}, {}, tables));
  EXPECT_EQ(kinds(client_events()), (std::vector<Seen>{{QORV_EVENT_RESULT_PUSH, first}}));

  // The connections, closed under the sweep.
  ASSERT_OK(sweep([&] { return qorv_client_close_connection(client); }));
  ASSERT_OK(sweep([&] { return qorv_client_close_connection(server); }));
}

// ---- the run time's own faults ------------------------------------------------------------------

TEST(AllocationFailure, TheRunTimeCountsAHandlerThatThrowsAndGoesOn) {
  auto rt = transport_runtime();
  const std::uint64_t before = TransportRuntime::handler_faults();
  ASSERT_TRUE(rt->post([] { throw std::runtime_error("thrown by a handler"); }));
  std::promise<void> ran;
  ASSERT_TRUE(rt->post([&ran] { ran.set_value(); }));
  // Both workers go on serving: the next handler runs.
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  for (int i = 0; i < 3000 && TransportRuntime::handler_faults() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(TransportRuntime::handler_faults(), before + 1);
  transport_runtime_shutdown();
}

}  // namespace
}  // namespace qorv::ffi

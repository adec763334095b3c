// Refused allocations inside ngtcp2's callbacks, over loopback QUIC on the C interface's run time.
// Each row refuses, in turn, every allocation one callback makes on one side of a connection (the
// frame arriving split across packets, a new connection id being issued), one refusal per
// connection, until a connection gets through without a refusal. A refused run must end its
// connection with an error on both hosts: the side whose callback failed reports an internal error
// (out of memory), its peer a close with the transport error INTERNAL_ERROR (0x1). No exception may
// reach the run time's worker loop, the next connection on the same listener must work, and so
// must a connection made before the rows ran.
//
// The callbacks are reached through the linker: ngtcp2's two constructors of a connection are
// wrapped (see CMakeLists.txt), and the wrappers hand ngtcp2 a copy of the library's callbacks
// with two of them routed through here, where the failing allocator is armed on the thread that
// runs them. The library itself is built as always.
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ffi/transport_runtime.hpp"
#include "ffi_faults/failing_allocator.hpp"
#include "quic/quic.hpp"
#include "support/certificates.hpp"
#include "support/quic_datagrams.hpp"
#include "support/time_scale.hpp"

namespace qorv::quic {
namespace {

namespace asio = boost::asio;
using ffi::TransportRuntime;
using runtime::RuntimePacket;
using runtime::Task;
using test::FailingAllocations;
using test::round_trip;
using test::submit_frame;

enum class Callback { StreamData, NewConnectionId };

// The refusal asked for: in which callback, on which side, and how many of the callback's
// allocations (counted over its calls from the arming on) go through before the one refused.
struct Plan {
  std::atomic<bool> active{false};
  std::mutex mutex;
  Callback callback = Callback::StreamData;
  bool server = false;
  std::size_t left = 0;
  bool refused = false;
};

Plan& plan() {
  static Plan p;
  return p;
}

void arm(Callback callback, bool server, std::size_t allowed) {
  std::lock_guard lock(plan().mutex);
  plan().callback = callback;
  plan().server = server;
  plan().left = allowed;
  plan().refused = false;
  plan().active = true;
}

// Ends the plan; whether its allocation was refused.
bool disarm() {
  std::lock_guard lock(plan().mutex);
  plan().active = false;
  return plan().refused;
}

// Runs `call`, a library callback of `conn`, under the plan.
template <class Call>
int under_plan(Callback which, ngtcp2_conn* conn, Call&& call) {
  if (!plan().active) return call();
  std::optional<FailingAllocations> armed;
  {
    std::lock_guard lock(plan().mutex);
    if (plan().active && plan().callback == which &&
        plan().server == (ngtcp2_conn_is_server(conn) != 0)) {
      armed.emplace(plan().left);
    }
  }
  if (!armed) return call();
  // Settled on the way out, also when the callback lets an exception out (as it must not).
  struct Settle {
    std::optional<FailingAllocations>& armed;
    ~Settle() {
      std::lock_guard lock(plan().mutex);
      if (armed->refused()) {
        plan().active = false;
        plan().refused = true;
      } else {
        plan().left = armed->left();
      }
      armed.reset();
    }
  } settle{armed};
  return call();
}

// The library's own callbacks, the same functions for every connection.
std::atomic<ngtcp2_recv_stream_data> g_recv_stream_data{nullptr};
std::atomic<ngtcp2_get_new_connection_id> g_get_new_connection_id{nullptr};

int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                     std::uint64_t offset, const std::uint8_t* data, std::size_t len,
                     void* user_data, void* stream_user_data) {
  return under_plan(Callback::StreamData, conn, [&] {
    return g_recv_stream_data.load()(conn, flags, stream_id, offset, data, len, user_data,
                                     stream_user_data);
  });
}

int get_new_connection_id(ngtcp2_conn* conn, ngtcp2_cid* cid, std::uint8_t* token,
                          std::size_t cidlen, void* user_data) {
  return under_plan(Callback::NewConnectionId, conn, [&] {
    return g_get_new_connection_id.load()(conn, cid, token, cidlen, user_data);
  });
}

ngtcp2_callbacks routed(const ngtcp2_callbacks* library) {
  ngtcp2_callbacks cb = *library;
  g_recv_stream_data.store(cb.recv_stream_data);
  g_get_new_connection_id.store(cb.get_new_connection_id);
  cb.recv_stream_data = recv_stream_data;
  cb.get_new_connection_id = get_new_connection_id;
  return cb;
}

}  // namespace
}  // namespace qorv::quic

// The linker sends the library's calls of these two here (--wrap), and ours to ngtcp2.
extern "C" {

int __real_ngtcp2_conn_client_new_versioned(
    ngtcp2_conn** pconn, const ngtcp2_cid* dcid, const ngtcp2_cid* scid, const ngtcp2_path* path,
    std::uint32_t client_chosen_version, int callbacks_version, const ngtcp2_callbacks* callbacks,
    int settings_version, const ngtcp2_settings* settings, int transport_params_version,
    const ngtcp2_transport_params* params, const ngtcp2_mem* mem, void* user_data);
int __real_ngtcp2_conn_server_new_versioned(
    ngtcp2_conn** pconn, const ngtcp2_cid* dcid, const ngtcp2_cid* scid, const ngtcp2_path* path,
    std::uint32_t client_chosen_version, int callbacks_version, const ngtcp2_callbacks* callbacks,
    int settings_version, const ngtcp2_settings* settings, int transport_params_version,
    const ngtcp2_transport_params* params, const ngtcp2_mem* mem, void* user_data);

int __wrap_ngtcp2_conn_client_new_versioned(
    ngtcp2_conn** pconn, const ngtcp2_cid* dcid, const ngtcp2_cid* scid, const ngtcp2_path* path,
    std::uint32_t client_chosen_version, int callbacks_version, const ngtcp2_callbacks* callbacks,
    int settings_version, const ngtcp2_settings* settings, int transport_params_version,
    const ngtcp2_transport_params* params, const ngtcp2_mem* mem, void* user_data) {
  const ngtcp2_callbacks cb = qorv::quic::routed(callbacks);
  return __real_ngtcp2_conn_client_new_versioned(pconn, dcid, scid, path, client_chosen_version,
                                                 callbacks_version, &cb, settings_version, settings,
                                                 transport_params_version, params, mem, user_data);
}

int __wrap_ngtcp2_conn_server_new_versioned(
    ngtcp2_conn** pconn, const ngtcp2_cid* dcid, const ngtcp2_cid* scid, const ngtcp2_path* path,
    std::uint32_t client_chosen_version, int callbacks_version, const ngtcp2_callbacks* callbacks,
    int settings_version, const ngtcp2_settings* settings, int transport_params_version,
    const ngtcp2_transport_params* params, const ngtcp2_mem* mem, void* user_data) {
  const ngtcp2_callbacks cb = qorv::quic::routed(callbacks);
  return __real_ngtcp2_conn_server_new_versioned(pconn, dcid, scid, path, client_chosen_version,
                                                 callbacks_version, &cb, settings_version, settings,
                                                 transport_params_version, params, mem, user_data);
}

}  // extern "C"

namespace qorv::quic {
namespace {

constexpr std::uint32_t kMax = 1u << 20;
// What the host of the side whose callback failed sees, and what its peer's host sees.
constexpr const char* kInternal = "internal error (out of memory)";
constexpr const char* kClosedByPeer = "closed by peer with error 0x1";

std::chrono::seconds hang_limit() { return std::chrono::seconds(60) * test::time_scale(); }

QuicTuning tuning() {
  QuicTuning t;
  // A connection left hanging ends in bounded time instead of holding the test.
  t.idle_timeout = std::chrono::milliseconds(5000) * test::time_scale();
  t.handshake_timeout = std::chrono::milliseconds(5000) * test::time_scale();
  return t;
}

// Runs `task` on the run time; nothing when it has not finished within the hang limit.
template <class T>
std::optional<T> finish(const asio::any_io_executor& ex, Task<T> task) {
  auto done = asio::co_spawn(ex, std::move(task), asio::use_future);
  if (done.wait_for(hang_limit()) != std::future_status::ready) return std::nullopt;
  return done.get();
}

// What the server's host saw of the connections it accepted, by the client's port: the error that
// ended each one, once it has ended.
struct ServerLog {
  std::mutex mutex;
  std::map<std::uint16_t, std::optional<std::string>> accepted;

  // The error that ended the connection from `port`: nothing if it was never accepted, an empty
  // string if it has not ended within the hang limit.
  std::optional<std::string> ending(std::uint16_t port) {
    const auto until = std::chrono::steady_clock::now() + hang_limit();
    for (;;) {
      {
        std::lock_guard lock(mutex);
        auto it = accepted.find(port);
        if (it == accepted.end()) return std::nullopt;
        if (it->second) return it->second;
      }
      if (std::chrono::steady_clock::now() > until) return std::string();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

// Sends every frame back until the connection fails, and logs the failure.
Task<void> echo(std::shared_ptr<ServerLog> log, std::unique_ptr<runtime::FramedTransport> t) {
  const std::uint16_t port = t->peer_addr() ? t->peer_addr()->port : 0;
  {
    std::lock_guard lock(log->mutex);
    log->accepted.emplace(port, std::nullopt);
  }
  for (;;) {
    std::optional<std::string> error;
    auto got = co_await t->read_packet();
    if (!got) {
      error = got.error().message();
    } else if (auto sent = co_await t->write_packet(*got); !sent) {
      error = sent.error().message();
    }
    if (error) {
      std::lock_guard lock(log->mutex);
      log->accepted[port] = std::move(error);
      co_return;
    }
  }
}

Task<void> serve(std::shared_ptr<QuicFramedListener> listener, std::shared_ptr<ServerLog> log) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto accepted = co_await listener->accept();
    if (!accepted) co_return;
    asio::co_spawn(ex, echo(log, std::move(*accepted)), asio::detached);
  }
}

Task<Result<std::unique_ptr<QuicTransport>>> connect(SocketAddress server) {
  const auto& pki = test::shared_test_pki();
  auto config = QuicClientEndpointConfig::with_root_certificate(
      SocketAddress{asio::ip::make_address("127.0.0.1"), 0}, "localhost", pki.ca.certificate_der);
  auto ex = co_await asio::this_coro::executor;
  co_return co_await QuicTransport::connect_with_limits(ex, std::move(config), server, kMax,
                                                        tuning());
}

// A client's conversation: the connection's local port (0 when the connect failed) and the first
// error its host saw, if any.
struct ClientRun {
  std::uint16_t port = 0;
  std::optional<std::string> error;
};

// Connects, has a small frame echoed, then a frame with a body of `len` bytes. `arm_plan` runs
// before the connect when `arm_first`, otherwise between the two frames.
Task<ClientRun> converse(SocketAddress server, std::size_t len, bool arm_first,
                         std::function<void()> arm_plan) {
  ClientRun run;
  if (arm_first) arm_plan();
  auto client = co_await connect(server);
  if (!client) {
    run.error = client.error().message();
    co_return run;
  }
  run.port = (*client)->local_addr().port;
  run.error = co_await round_trip(**client, submit_frame(16, 1));
  if (run.error) co_return run;
  if (!arm_first) arm_plan();
  run.error = co_await round_trip(**client, submit_frame(len, 2));
  co_return run;
}

struct Row {
  const char* name;
  Callback callback;
  bool server;  // the side whose callback refuses
  bool arm_first;
  std::size_t len;
  // The server's host holds the connection when the refusal comes (it has echoed a frame).
  bool server_holds;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// 300 KiB: far more than one packet carries, and a body the reader gathers in several segments.
const Row kRows[] = {
    {"FrameSplitAcrossPacketsToTheServer", Callback::StreamData, true, false, 300 * 1024, true},
    {"FrameSplitAcrossPacketsToTheClient", Callback::StreamData, false, false, 300 * 1024, true},
    {"NewConnectionIdOfTheServer", Callback::NewConnectionId, true, true, 16, false},
    {"NewConnectionIdOfTheClient", Callback::NewConnectionId, false, true, 16, false},
};

class QuicCallbackRefusal : public ::testing::TestWithParam<Row> {
 protected:
  void TearDown() override { ffi::transport_runtime_shutdown(); }
};

TEST_P(QuicCallbackRefusal, EndsItsConnectionOnBothHostsAndNoOther) {
  const Row& row = GetParam();
  auto rt = ffi::transport_runtime();
  const asio::any_io_executor ex = rt->executor();
  const auto& pki = test::shared_test_pki();
  auto config = QuicServerEndpointConfig::with_single_certificate(
      SocketAddress{asio::ip::make_address("127.0.0.1"), 0}, pki.leaf.certificate_der,
      SecretBytes(pki.leaf.key.pkcs8_der.begin(), pki.leaf.key.pkcs8_der.end()));
  auto bound = QuicFramedListener::bind_with_limits(ex, config, kMax, tuning());
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  const std::shared_ptr<QuicFramedListener> listener = std::move(*bound);
  const SocketAddress server = *listener->local_addr();
  auto log = std::make_shared<ServerLog>();
  auto served = asio::co_spawn(ex, serve(listener, log), asio::use_future);

  // A connection made before any refusal, used again after all of them.
  auto bystander = finish(ex, connect(server));
  ASSERT_TRUE(bystander.has_value());
  ASSERT_TRUE(bystander->has_value()) << bystander->error().message();
  QuicTransport& kept = ***bystander;
  auto first = finish(ex, round_trip(kept, submit_frame(16, 1)));
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(*first) << **first;

  const char* const client_sees = row.server ? kClosedByPeer : kInternal;
  const char* const server_sees = row.server ? kInternal : kClosedByPeer;
  std::vector<std::pair<std::size_t, std::uint16_t>> refused_ports;
  for (std::size_t allowed = 0;; ++allowed) {
    ASSERT_LT(allowed, 500u) << "no connection got through";
    const std::uint64_t faults = TransportRuntime::handler_faults();
    auto run = finish(ex, converse(server, row.len, row.arm_first,
                                   [&row, allowed] { arm(row.callback, row.server, allowed); }));
    const bool refused = disarm();
    ASSERT_TRUE(run.has_value()) << "allocation " << allowed << ": the client never finished";
    EXPECT_EQ(TransportRuntime::handler_faults(), faults)
        << "allocation " << allowed << ": an exception crossed ngtcp2 into the run time";
    if (!refused) {
      ASSERT_FALSE(run->error) << *run->error;
      break;
    }
    // A refusal the library absorbed without harm leaves the conversation whole.
    if (!run->error) continue;
    EXPECT_NE(run->error->find(client_sees), std::string::npos)
        << "allocation " << allowed << ": the client saw \"" << *run->error << "\"";
    if (run->port != 0) refused_ports.emplace_back(allowed, run->port);
    // The next connection on the same listener works.
    auto next = finish(ex, converse(server, row.len, false, [] {}));
    ASSERT_TRUE(next.has_value()) << "allocation " << allowed << ": the next client never finished";
    ASSERT_FALSE(next->error) << "allocation " << allowed
                              << ": the next connection failed: " << *next->error;
    if (HasFailure()) return;
  }
  EXPECT_GT(refused_ports.size(), 0u) << "no refusal ended a connection";
  // What the server's host saw of the refused connections it had accepted.
  for (const auto& [at, port] : refused_ports) {
    const auto ending = log->ending(port);
    if (!ending) {
      EXPECT_FALSE(row.server_holds) << "allocation " << at << ": never accepted";
      continue;
    }
    EXPECT_NE(ending->find(server_sees), std::string::npos)
        << "allocation " << at << ": the server saw \"" << *ending << "\"";
  }

  // The connection made before the refusals still works.
  auto last = finish(ex, round_trip(kept, submit_frame(300 * 1024, 3)));
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(*last) << **last;

  bystander.reset();
  listener->close();
  ASSERT_EQ(served.wait_for(hang_limit()), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Callbacks, QuicCallbackRefusal, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row_info) {
                           return std::string(row_info.param.name);
                         });

}  // namespace
}  // namespace qorv::quic

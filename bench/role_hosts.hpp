// The client and server roles over QUIC on loopback for the role benchmarks: one io_context run by
// two threads (as in production) that both roles share, a bound server, and connects and opens
// that block the benchmark's thread on their values.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "loopback_runtime.hpp"
#include "quic/quic.hpp"
#include "runtime/client/client.hpp"
#include "runtime/server/server.hpp"

namespace qorv::bench {

namespace asio = boost::asio;
using runtime::QorvClient;
using runtime::QorvClientSession;
using runtime::QorvServer;
using runtime::QorvServerSession;
using runtime::SocketAddress;
using runtime::Task;

// Unwraps a result-like value: on failure throws std::runtime_error carrying the error's message,
// otherwise moves the held value out.
template <class R>
auto value_or_throw(R r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}
// The same failure check for results whose value is not needed.
template <class R>
void check(const R& r) {
  if (!r) throw std::runtime_error(r.error().message());
}

class Hosts {
 public:
  // The work guard keeps both threads inside run() while no work is queued; the listener's frame
  // limit is 1u << 20, that is 1 MiB.
  Hosts() : guard_(ioc_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    auto config = qorv::bench::loopback_server_config();
    auto listener = value_or_throw(
        qorv::quic::QuicFramedListener::bind_with_limits(executor(), config, 1u << 20));
    // Read before the listener is moved into the server, so that connect() can reach it later.
    address_ = *listener->local_addr();
    server_ = QorvServer::from_boxed_listener(std::move(listener), {});
  }
  ~Hosts() {
    // The server goes first while both threads still run the io_context; then releasing the guard
    // lets run() return once the work is gone, so the joins can finish.
    server_.reset();
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return ioc_.get_executor(); }
  QorvServer& server() { return *server_; }

  template <class T>
  std::future<T> spawn(Task<T> task) {
    // An exception thrown by the task comes back through the future's get().
    return asio::co_spawn(ioc_, std::move(task), asio::use_future);
  }
  template <class T>
  T run(Task<T> task) {
    return spawn(std::move(task)).get();
  }

  Task<std::shared_ptr<QorvClient>> connect() {
    auto config = qorv::bench::loopback_client_config();
    // Copied into the coroutine frame before its first suspension.
    const SocketAddress to = address_;
    auto transport = value_or_throw(co_await qorv::quic::QuicTransport::connect_with_limits(
        executor(), std::move(config), to, 1u << 20));
    co_return QorvClient::from_boxed_transport(std::move(transport));
  }

  struct Pair {
    QorvClientSession client;
    QorvServerSession server;
  };
  Pair open(QorvClient& client) {
    // The accept is started before the client opens, and its result is read only after the open
    // has succeeded.
    auto accepting = spawn(server_->accept());
    auto opened = value_or_throw(run(client.open_session_with({})));
    return Pair{std::move(opened), value_or_throw(accepting.get())};
  }

 private:
  // Declared before guard_, which is built from its executor; members are destroyed in reverse
  // order, so server_ goes before ioc_.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  SocketAddress address_;
  std::shared_ptr<QorvServer> server_;
};

}  // namespace qorv::bench

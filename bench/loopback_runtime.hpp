// What the QUIC benchmarks share: a run time of two threads (as in production) that blocks the
// benchmark's thread on a coroutine's value, and endpoint settings for a loopback server and a
// client that trusts it, both on the shared test certificates.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <exception>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "quic/quic.hpp"
#include "support/certificates.hpp"

namespace qorv::bench {

class LoopbackRuntime {
 public:
  LoopbackRuntime() : guard_(ioc_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~LoopbackRuntime() {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  LoopbackRuntime(const LoopbackRuntime&) = delete;
  LoopbackRuntime& operator=(const LoopbackRuntime&) = delete;

  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

  template <class T>
  T block_on(std::function<runtime::Task<T>()> body) {
    return block_on_at<T>(executor(), std::move(body));
  }

  // Runs `body` on `where` (for example a connection's strand) and waits for its value.
  template <class T>
  T block_on_at(boost::asio::any_io_executor where, std::function<runtime::Task<T>()> body) {
    std::promise<T> promise;
    auto future = promise.get_future();
    boost::asio::co_spawn(where, std::move(body), [&](std::exception_ptr e, T value) {
      if (e) {
        promise.set_exception(e);
      } else {
        promise.set_value(std::move(value));
      }
    });
    return future.get();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A server on 127.0.0.1, any port, with the shared test leaf certificate.
inline quic::QuicServerEndpointConfig loopback_server_config() {
  const auto& pki = test::shared_test_pki();
  return quic::QuicServerEndpointConfig::with_single_certificate(
      runtime::SocketAddress{boost::asio::ip::make_address("127.0.0.1"), 0},
      pki.leaf.certificate_der,
      quic::SecretBytes(pki.leaf.key.pkcs8_der.begin(), pki.leaf.key.pkcs8_der.end()));
}

// A client that trusts the shared test CA and expects the server name "localhost".
inline quic::QuicClientEndpointConfig loopback_client_config() {
  const auto& pki = test::shared_test_pki();
  return quic::QuicClientEndpointConfig::with_root_certificate(
      runtime::SocketAddress{boost::asio::ip::make_address("0.0.0.0"), 0}, "localhost",
      pki.ca.certificate_der);
}

}  // namespace qorv::bench

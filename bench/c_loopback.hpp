// A server and a client connection over loopback QUIC, made through the exported C calls only (the
// library's run time serves both ends), and the small helpers of a host that drives them: a
// benchmark that includes this header sees nothing of the library but qorv/qorv.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qorv/qorv.h"
#include "support/certificates.hpp"

namespace qorv::bench {

// Every blocking call of these hosts waits at most this long.
inline constexpr std::uint32_t kWaitMs = 10'000;

// A benchmark cannot go on after a failed call: say which and stop.
inline void must(QorvFfiStatus s, const char* what) {
  if (s.code == 0) return;
  std::fprintf(stderr, "%s failed: {%u, %u, %u, %u}\n", what, s.code, s.family, s.value, s.detail);
  std::abort();
}

inline void put_u64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void release_payload(const QorvEventRecord& e) {
  if (e.payload.handle.kind != 0) must(qorv_buffer_release(e.payload.handle), "buffer release");
}

// The server connection and the client connection. Sessions are opened asking for (and granted)
// `in_flight` requests in flight. The destructor closes both handles and shuts the library's run
// time down, so every run starts cold.
class CLoopback {
 public:
  explicit CLoopback(std::uint16_t in_flight) : in_flight_(in_flight) {
    const auto& pki = qorv::test::shared_test_pki();
    QorvServerSecurityConfigRequest sc{};
    sc.transport_id = QORV_TRANSPORT_QUIC;
    sc.certificate_ptr = pki.leaf.certificate_der.data();
    sc.certificate_len = static_cast<std::uint32_t>(pki.leaf.certificate_der.size());
    sc.private_key_ptr = pki.leaf.key.pkcs8_der.data();
    sc.private_key_len = static_cast<std::uint32_t>(pki.leaf.key.pkcs8_der.size());
    QorvHandle server_config{};
    must(qorv_transport_server_security_config_create(sc, &server_config), "server config");

    QorvHandle listener{};
    must(qorv_transport_listen(endpoint("quic://127.0.0.1:0", server_config), &listener), "listen");
    QorvHandle text{};
    QorvBufferView view{};
    must(qorv_transport_listener_endpoint(listener, &text, &view), "listener endpoint");
    const std::string address(reinterpret_cast<const char*>(view.data), view.len);
    must(qorv_buffer_release(text), "buffer release");

    QorvServerBindRequest bind{};
    bind.id = kServerKey;
    bind.generation = 1;
    bind.listener = listener;
    bind.profiles = kProfiles;
    bind.profile_count = 1;
    bind.max_in_flight = in_flight_;
    bind.open_ack_value_16 = in_flight_;
    bind.open_ack_value_20 = 30'000;
    must(qorv_server_bind(bind, &server_), "server bind");

    QorvClientSecurityConfigRequest cc{};
    cc.transport_id = QORV_TRANSPORT_QUIC;
    cc.server_name_ptr = reinterpret_cast<const std::uint8_t*>("localhost");
    cc.server_name_len = 9;
    cc.trusted_root_ptr = pki.ca.certificate_der.data();
    cc.trusted_root_len = static_cast<std::uint32_t>(pki.ca.certificate_der.size());
    QorvHandle client_config{};
    must(qorv_transport_client_security_config_create(cc, &client_config), "client config");
    QorvHandle transport{};
    must(qorv_transport_connect(endpoint(address, client_config), &transport), "connect");
    QorvClientConnectRequest connect{};
    connect.id = kClientKey;
    connect.generation = 1;
    connect.transport = transport;
    must(qorv_client_connect(connect, &client_), "client connect");
    must(qorv_transport_close(server_config), "close server config");
    must(qorv_transport_close(client_config), "close client config");
  }
  ~CLoopback() {
    must(qorv_connection_close(client_), "close client connection");
    must(qorv_connection_close(server_), "close server connection");
    must(qorv_transport_runtime_shutdown(), "run-time shutdown");
  }
  CLoopback(const CLoopback&) = delete;
  CLoopback& operator=(const CLoopback&) = delete;

  struct Pair {
    QorvHandle client;
    QorvHandle server;
  };

  // Opens `count` sessions, accepting each on a server thread, and pairs the two ends of each by
  // the wire session id.
  std::vector<Pair> open(std::uint32_t count) {
    std::vector<QorvHandle> accepted(count);
    std::thread acceptor([&] {
      for (std::uint32_t i = 0; i < count; ++i) {
        QorvServerAcceptRequest r{};
        r.handle = server_;
        r.new_id = next_key_ + count + i;
        r.new_generation = 1;
        r.timeout_ms = kWaitMs;
        must(qorv_server_accept(r, &accepted[i]), "server accept");
      }
    });
    std::map<std::uint32_t, QorvHandle> opened;
    for (std::uint32_t i = 0; i < count; ++i) {
      QorvSessionOpenRequest r{};
      r.connection = client_;
      r.session_handle_id = next_key_ + i;
      r.session_handle_generation = 1;
      r.profile_id = kProfiles[0];
      r.session_priority_class = 1;
      r.schema_id = 0x1001;
      r.schema_version = 3;
      r.open_value_16 = 500;
      r.requested_in_flight_limit = in_flight_;
      r.open_value_24 = 30'000;
      QorvHandle session{};
      must(qorv_client_open_session(r, &session), "open session");
      std::uint32_t id = 0;
      must(qorv_session_id(session, &id), "session id");
      opened[id] = session;
    }
    acceptor.join();
    next_key_ += 2ull * count;
    std::vector<Pair> pairs;
    for (const auto& s : accepted) {
      std::uint32_t id = 0;
      must(qorv_session_id(s, &id), "session id");
      pairs.push_back(Pair{opened.at(id), s});
    }
    return pairs;
  }

 private:
  static constexpr std::uint64_t kServerKey = 1;
  static constexpr std::uint64_t kClientKey = 2;
  static constexpr std::uint16_t kProfiles[1] = {2};

  static QorvTransportEndpointRequest endpoint(const std::string& text, QorvHandle config) {
    QorvTransportEndpointRequest r{};
    r.transport_id = QORV_TRANSPORT_QUIC;
    r.endpoint_ptr = reinterpret_cast<const std::uint8_t*>(text.data());
    r.endpoint_len = static_cast<std::uint32_t>(text.size());
    r.security_config = config;
    r.max_frame_len = 1u << 20;
    r.timeout_ms = kWaitMs;
    return r;
  }

  const std::uint16_t in_flight_;
  QorvHandle server_{};
  QorvHandle client_{};
  // Session handle keys of both roles share one store: each open takes a fresh range.
  std::uint64_t next_key_ = 100;
};

}  // namespace qorv::bench

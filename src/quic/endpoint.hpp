// Internals of the QUIC transport: `Endpoint` (one UDP socket, its connection-id routing table,
// the server's accept queue, its count of handshakes in progress and the key of its Retry tokens,
// and a server's listener limits: established connections and bytes in unfinished frames)
// and `Connection` (one ngtcp2 connection with its GnuTLS session, its single bidirectional stream,
// send queue and receive buffer).
//
// Threading: every member of both classes is used only on the endpoint's strand, except where a
// comment says otherwise (the immutable facts a connection records before it is handed out, and
// the static helpers). Public operations reach the strand through `start_*` calls posted there;
// their completions are resumed after the current ngtcp2 call has returned, never from inside an
// ngtcp2 callback.
//
// Cancellation: pending reads, accepts and handshakes can be aborted by operation id; an aborted
// operation completes with operation_aborted and its data stays where it was.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quic/quic.hpp"
#include "quic/tls.hpp"
#include "quic/udp_socket.hpp"
#include "runtime/stream_packet_reader.hpp"

namespace qorv::quic::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
using runtime::RuntimeError;

// A waiting operation's completion handler with the executor it must be resumed on.
template <class T>
struct Handler {
  asio::any_io_executor executor;
  std::move_only_function<void(boost::system::error_code, Result<T>)> fn;
  explicit operator bool() const noexcept { return static_cast<bool>(fn); }
};

ngtcp2_tstamp now_ts() noexcept;

// Resumes a waiting operation on its own executor: inline when allowed (`post` false), otherwise
// through that executor's queue.
template <class T>
void resume(Handler<T> handler, bool post, boost::system::error_code ec, Result<T> result) {
  auto ex = std::move(handler.executor);
  auto fn = [f = std::move(handler.fn), ec, r = std::move(result)]() mutable {
    f(ec, std::move(r));
  };
  if (post) {
    asio::post(ex, std::move(fn));
  } else {
    asio::dispatch(ex, std::move(fn));
  }
}

// A process-wide counter for operation ids (any thread).
std::uint64_t next_op_id() noexcept;

// A frame on its way out: its header and metadata serialized, and its body as the writer gave it
// up. The body is queued as it is (not copied) when it is large, and kept until acknowledged.
struct OutFrame {
  Bytes head;
  Bytes body;
  MessageType type = MessageType::ClientHello;
  std::size_t size() const noexcept { return head.size() + body.size(); }
  void clear() noexcept {
    head = Bytes();
    body = Bytes();
  }
  // The frame's parts: taken over when `owned`, otherwise the body is copied. Fails (leaving the
  // packet untouched) when the header's lengths are out of range.
  static expected<OutFrame, QorvError> from_packet(runtime::RuntimePacket& packet, bool owned);
};

// A socket address in the form ngtcp2 and the socket calls take.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  static SockAddr from(const asio::ip::udp::endpoint& ep);
  asio::ip::udp::endpoint to_endpoint() const;
  static SockAddr from(const ngtcp2_addr& addr);
  friend bool operator==(const SockAddr& a, const SockAddr& b) noexcept {
    return a.len == b.len && std::memcmp(&a.storage, &b.storage, a.len) == 0;
  }
  sockaddr* get() noexcept { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
};

// One pending operation awaiting completion on the strand.
template <class T>
class Waiter {
 public:
  bool active() const noexcept { return static_cast<bool>(handler_); }
  std::uint64_t id() const noexcept { return id_; }
  void arm(Handler<T> handler, std::uint64_t id) {
    handler_ = std::move(handler);
    id_ = id;
  }
  Handler<T> take() {
    Handler<T> h = std::move(handler_);
    handler_ = Handler<T>();
    return h;
  }

 private:
  Handler<T> handler_;
  std::uint64_t id_ = 0;
};

class Connection;

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Opens and binds the UDP socket. Any thread.
  static Result<std::shared_ptr<Endpoint>> open(asio::any_io_executor executor,
                                                const asio::ip::udp::endpoint& bind, bool server,
                                                QuicTuning tuning,
                                                std::shared_ptr<const ServerTls> tls);
  ~Endpoint();

  // Immutable after open; any thread.
  const Strand& strand() const noexcept { return strand_; }
  const QuicTuning& tuning() const noexcept { return tuning_; }
  const asio::ip::udp::endpoint& local_endpoint() const noexcept { return local_; }
  const SockAddr& local_sockaddr() const noexcept { return local_sa_; }

  // --- strand only ---
  void start_receiving();
  void add_connection(const std::shared_ptr<Connection>& conn);
  void remove_connection(Connection* conn);
  void add_cid(const ngtcp2_cid& cid, Connection* conn);
  void remove_cid(const ngtcp2_cid& cid);
  enum class SendResult { Sent, WouldBlock };
  SendResult send(const SockAddr& remote, const std::uint8_t* data, std::size_t len,
                  std::size_t segment);
  void wait_writable(const std::shared_ptr<Connection>& conn);
  void on_established(const std::shared_ptr<Connection>& conn);

  // Completions run after the current ngtcp2 work is done. `run_deferred(false)` resumes waiters
  // inline (network events); `run_deferred(true)` posts them (operation starts, so a caller whose
  // operation completes at once is not resumed inside its own initiation).
  void defer(std::move_only_function<void(bool)> completion);
  void run_deferred(bool post);
  // While the endpoint handles received datagrams and resumes the readers they complete, packets
  // are not written: each connection touched is flushed once at the end, so a response written by
  // a reader that runs on the strand carries the acknowledgement of the request, and frames
  // written in the same turn share datagrams. `flush_after_turn` registers a connection for that.
  bool in_turn() const noexcept { return in_turn_; }
  void flush_after_turn(const std::shared_ptr<Connection>& conn);

  // Accept side (started on the strand by the listener).
  void start_accept(Handler<std::shared_ptr<Connection>> handler, std::uint64_t id);
  void cancel_accept(std::uint64_t id);
  void close_listener();
  // The io_context went away with this endpoint's work pending: drop every connection it holds.
  void abandon();

  // Bytes in unfinished frames (see QuicTuning::unfinished_frame_budget): a connection reports
  // each change of its own count.
  void note_unfinished(std::uint64_t before, std::uint64_t after) noexcept {
    unfinished_total_ = unfinished_total_ - before + after;
  }
  QuicListenerStats stats() const noexcept { return {established_.size(), unfinished_total_}; }

 private:
  Endpoint(asio::any_io_executor executor, QuicTuning tuning, bool server,
           std::shared_ptr<const ServerTls> tls);
  // Queues the wait for the next datagrams. `drained`: the last read came back short, so the
  // socket is empty and the wait costs no system call; otherwise the kernel is asked again.
  void arm_read(bool drained);
  void on_readable();
  void handle_datagram(const SockAddr& remote, std::uint8_t* data, std::size_t len,
                       std::vector<std::shared_ptr<Connection>>& touched);
  void accept_new(const SockAddr& remote, std::uint8_t* data, std::size_t len,
                  std::vector<std::shared_ptr<Connection>>& touched);
  void send_version_negotiation(const SockAddr& remote, const ngtcp2_version_cid& vc);
  // Answers an Initial with a Retry carrying a token bound to `remote` and the client's ids.
  void send_retry(const SockAddr& remote, const ngtcp2_pkt_hd& hd);
  // A server connection stopped being a handshake in progress (established or removed).
  void end_half_open(Connection* conn);
  void try_complete_accept();
  void maybe_shutdown();
  // Whether one more established connection from `address` would pass the connection caps.
  bool under_caps(const asio::ip::address& address) const;
  // Past the budget, closes the connections holding the most bytes in unfinished frames until the
  // total is back within it.
  void enforce_budget();

  Strand strand_;
  UdpSocket socket_;
  QuicTuning tuning_;
  bool server_;
  std::shared_ptr<const ServerTls> server_tls_;
  asio::ip::udp::endpoint local_;
  SockAddr local_sa_;
  bool gso_ = true;
  bool reading_ = false;
  bool write_wait_armed_ = false;
  bool in_turn_ = false;
  std::vector<std::shared_ptr<Connection>> flush_after_turn_;
  // The list of connections a wake-up touched, kept empty between wake-ups so its memory is
  // reused instead of allocated per datagram.
  std::vector<std::shared_ptr<Connection>> touched_spare_;
  bool listening_;
  bool shut_ = false;

  std::unordered_map<Connection*, std::shared_ptr<Connection>> live_;
  // Connection ids to their connection, and each connection's own ids, so that routing a datagram,
  // retiring an id and removing a connection each cost a logarithm (ids are chosen by peers, so
  // no hash table an attacker could fill with collisions).
  // Transparent, so that a datagram's id is looked up without building a string.
  std::map<std::string, Connection*, std::less<>> cids_;
  std::unordered_map<Connection*, std::set<std::string>> ids_of_;
  // Server handshakes in progress and the address each came from, counted apart from the
  // established connections waiting for accept.
  std::unordered_map<Connection*, asio::ip::address> half_open_;
  std::map<asio::ip::address, std::size_t> half_open_per_address_;
  // Established server connections (counted until removed) and how many came from each address.
  std::unordered_map<Connection*, asio::ip::address> established_;
  std::map<asio::ip::address, std::size_t> established_per_address_;
  std::uint64_t unfinished_total_ = 0;
  // Secret of this endpoint's Retry tokens (servers only); random per endpoint, never logged.
  SecretBytes retry_key_;
  std::vector<std::weak_ptr<Connection>> write_blocked_;
  std::deque<std::shared_ptr<Connection>> accept_queue_;
  Waiter<std::shared_ptr<Connection>> accept_waiter_;
  std::uint64_t cancelled_early_ = 0;
  std::deque<std::move_only_function<void(bool)>> deferred_;
};

}  // namespace qorv::quic::detail

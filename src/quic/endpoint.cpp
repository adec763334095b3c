#include "quic/endpoint.hpp"

#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/random.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <tuple>

#include "quic/connection.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace qorv::quic::detail {

using runtime::IoErrorKind;

namespace {

constexpr std::size_t kServerCidLen = 16;
constexpr std::size_t kRxBufSize = 65536;
constexpr std::size_t kRetryKeyLen = 32;
// Datagrams taken from the socket by one receive call, and the calls made per wake-up before
// other work on the strand gets a turn.
constexpr std::size_t kRxBatch = 8;
constexpr int kMaxBatchesPerWake = 8;

// Datagrams are read into these buffers and fully handled before the strand moves on (nothing a
// datagram completes runs before the whole batch is handled), so every endpoint served by one
// thread shares them (client endpoints are one per connection). Pages are touched only as far as
// the datagrams received fill them.
struct RxBatch {
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(kRxBatch * kRxBufSize);
  mmsghdr msgs[kRxBatch]{};
  iovec iovs[kRxBatch]{};
  SockAddr from[kRxBatch]{};
  alignas(cmsghdr) char control[kRxBatch][CMSG_SPACE(sizeof(int))]{};
  std::uint8_t* buffer(std::size_t i) noexcept { return data.data() + i * kRxBufSize; }
  // Resets message i for the next receive call (the kernel overwrites the lengths).
  void prepare(std::size_t i) noexcept {
    iovs[i] = iovec{buffer(i), kRxBufSize};
    msghdr& m = msgs[i].msg_hdr;
    m = msghdr{};
    m.msg_name = &from[i].storage;
    m.msg_namelen = sizeof from[i].storage;
    m.msg_iov = &iovs[i];
    m.msg_iovlen = 1;
    m.msg_control = control[i];
    m.msg_controllen = sizeof control[i];
    msgs[i].msg_len = 0;
  }
};

RxBatch& rx_batch() {
  static thread_local RxBatch batch;
  return batch;
}

// recvmmsg, or one recvmsg where the kernel has no recvmmsg (the process remembers which).
int receive_batch(int fd, RxBatch& b, std::size_t count) {
  static std::atomic<bool> no_mmsg{false};
  for (std::size_t i = 0; i < count; ++i) b.prepare(i);
  for (;;) {
    if (!no_mmsg.load(std::memory_order_relaxed)) {
      const int n = ::recvmmsg(fd, b.msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
      if (n >= 0 || errno != ENOSYS) {
        if (n < 0 && errno == EINTR) continue;
        return n;
      }
      no_mmsg.store(true, std::memory_order_relaxed);
    }
    const ssize_t n = ::recvmsg(fd, &b.msgs[0].msg_hdr, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    b.msgs[0].msg_len = static_cast<unsigned>(n);
    return 1;
  }
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace

ngtcp2_tstamp now_ts() noexcept {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::uint64_t next_op_id() noexcept {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

SockAddr SockAddr::from(const asio::ip::udp::endpoint& ep) {
  SockAddr sa;
  std::memcpy(&sa.storage, ep.data(), ep.size());
  sa.len = static_cast<socklen_t>(ep.size());
  return sa;
}

SockAddr SockAddr::from(const ngtcp2_addr& addr) {
  SockAddr sa;
  const auto len = std::min<std::size_t>(addr.addrlen, sizeof sa.storage);
  std::memcpy(&sa.storage, addr.addr, len);
  sa.len = static_cast<socklen_t>(len);
  return sa;
}

asio::ip::udp::endpoint SockAddr::to_endpoint() const {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &storage, len);
  ep.resize(len);
  return ep;
}

namespace {

// The executor under `executor`'s strands, if it is one: an endpoint serialises its work on a
// strand of its own, so the caller's strand adds nothing but a second queue to cross.
asio::any_io_executor strip_strand(asio::any_io_executor executor) {
  while (const auto* strand = executor.target<Strand>()) {
    asio::any_io_executor inner = strand->get_inner_executor();
    executor = std::move(inner);
  }
  return executor;
}

// The strand of an endpoint and of its connections. Over an io_context it is built so that a host
// thread may take an idle strand for its own write (see runtime/async/caller_turn.hpp): the frame
// then goes out from the caller's thread without a hand-off to a worker and back.
Strand make_turn_strand(const asio::any_io_executor& executor) {
  const asio::any_io_executor base = strip_strand(executor);
  if (const auto* plain = base.target<asio::io_context::executor_type>()) {
    return asio::make_strand(asio::any_io_executor(runtime::async::IoTurnExecutor(*plain)));
  }
  return asio::make_strand(base);
}

}  // namespace

Endpoint::Endpoint(asio::any_io_executor executor, QuicTuning tuning, bool server,
                   std::shared_ptr<const ServerTls> tls)
    : strand_(make_turn_strand(executor)),
      plain_(strip_strand(executor)),
      // Every wait on the socket binds its handler to the strand, so the socket itself is given the
      // plain executor: each wait asks its I/O executor to count outstanding work, and on a strand
      // held in an `any_io_executor` that request copies the strand to the heap (one allocation
      // per received datagram).
      socket_(executor),
      tuning_(tuning),
      server_(server),
      server_tls_(std::move(tls)),
      listening_(server) {}

Endpoint::~Endpoint() = default;

Result<std::shared_ptr<Endpoint>> Endpoint::open(asio::any_io_executor executor,
                                                 const asio::ip::udp::endpoint& bind, bool server,
                                                 QuicTuning tuning,
                                                 std::shared_ptr<const ServerTls> tls) {
  std::shared_ptr<Endpoint> ep(new Endpoint(std::move(executor), tuning, server, std::move(tls)));
  boost::system::error_code ec;
  ep->socket_.open(bind.protocol(), ec);
  if (!ec) ep->socket_.bind(bind, ec);
  if (!ec) ep->socket_.non_blocking(true, ec);
  if (!ec) ep->local_ = ep->socket_.local_endpoint(ec);
  if (ec) {
    IoErrorKind kind = IoErrorKind::Other;
    if (ec == asio::error::address_in_use) kind = IoErrorKind::AddrInUse;
    if (ec.value() == EADDRNOTAVAIL) kind = IoErrorKind::AddrNotAvailable;
    if (ec == asio::error::access_denied) kind = IoErrorKind::PermissionDenied;
    return unexpected(RuntimeError::io(kind, ec.message()));
  }
  ep->local_sa_ = SockAddr::from(ep->local_);
  if (server) {
    // The key that makes Retry tokens unforgeable; it never leaves this endpoint.
    ep->retry_key_.resize(kRetryKeyLen);
    std::size_t filled = 0;
    while (filled < ep->retry_key_.size()) {
      const ssize_t n =
          ::getrandom(ep->retry_key_.data() + filled, ep->retry_key_.size() - filled, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(RuntimeError::io(IoErrorKind::Other, std::strerror(errno)));
      }
      filled += static_cast<std::size_t>(n);
    }
  }

  const int fd = ep->socket_.native_handle();
  const int buf = 8 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  // Coalesced receives where the kernel offers them; segments are split again below.
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one);
  return ep;
}

void Endpoint::start_receiving() {
  if (reading_ || shut_) return;
  reading_ = true;
  // Nothing has been read yet: have the kernel report what is already there.
  arm_read(false);
}

// The read wait's handler. It holds the endpoint while the wait is queued: connections and their
// endpoint refer to each other until each connection has closed, and if the io_context is
// destroyed with the wait still queued (the run time was stopped with connections open), the
// handler is destroyed without being called. That is the one place that learns of it: it breaks
// the cycle so the connections, their sockets and their TLS state are freed. Two other ways to be
// destroyed uncalled are not that: while arm_read is still queuing it (it was never queued), and,
// had the socket handed it over as Asio does, when the memory to hand it to the strand was
// refused; the socket keeps a handler that is `held` instead and tries again (udp_socket.hpp).
class Endpoint::ReadHandler {
 public:
  using allocator_type = ReadWaitAllocator<void>;

  explicit ReadHandler(std::shared_ptr<Endpoint> ep) noexcept
      : ep_(std::move(ep)), memory_(&ep_->read_memory_) {}
  ReadHandler(ReadHandler&& other) noexcept
      : ep_(std::move(other.ep_)), memory_(other.memory_), called_(other.called_) {}
  ReadHandler(const ReadHandler&) = delete;
  ReadHandler& operator=(const ReadHandler&) = delete;
  ReadHandler& operator=(ReadHandler&&) = delete;
  ~ReadHandler() {
    if (ep_ && !called_ && !ep_->arming_read_) ep_->abandon();
  }

  allocator_type get_allocator() const noexcept { return allocator_type(memory_); }
  bool held() const noexcept { return ep_ != nullptr && !called_; }

  void operator()(const boost::system::error_code& ec) {
    called_ = true;
    Endpoint& self = *ep_;
    if (ec || self.shut_) {
      self.reading_ = false;
      return;
    }
    self.on_readable();
  }

 private:
  std::shared_ptr<Endpoint> ep_;
  ReadWaitMemory* memory_;
  bool called_ = false;
};

void Endpoint::arm_read(bool drained) noexcept {
#ifdef QORV_UDP_SOCKET_PERSISTENT_READ
  static_assert(sizeof(ReadableOp<asio::executor_binder<ReadHandler, Strand>,
                                  asio::ip::udp::socket::executor_type>) <= ReadWaitMemory::kSize,
                "a read wait does not fit the endpoint's memory for it");
#endif
  arming_read_ = true;
  try {
    socket_.async_wait_readable(asio::bind_executor(strand_, ReadHandler(shared_from_this())),
                                drained);
  } catch (...) {
    reading_ = false;
  }
  arming_read_ = false;
}

void Endpoint::abandon() {
  shut_.store(true, std::memory_order_release);
  listening_ = false;
  auto live = std::move(live_);
  live_.clear();
  cids_.clear();
  ids_of_.clear();
  half_open_.clear();
  half_open_per_address_.clear();
  established_.clear();
  established_per_address_.clear();
  accept_queue_.clear();
  write_blocked_.clear();
  (void)accept_waiter_.take();
  deferred_.clear();
  for (auto& [ptr, conn] : live) conn->drop_waiters();
  boost::system::error_code ec;
  socket_.close(ec);
  // `live` goes here, and the connections let go before; those still held by a transport go
  // with it.
  while (dropped_) {
    auto conn = std::move(dropped_);
    dropped_ = std::move(conn->next_dropped);
  }
}

void Endpoint::on_readable() {
  // Taken by move so that a wake-up nested in this one (none is expected) would start its own.
  std::vector<std::shared_ptr<Connection>> touched = std::move(touched_spare_);
  touched.clear();
  const int fd = socket_.native_handle();
  // Whether the last read found the socket empty. Only then may the next wait skip asking the
  // kernel; after a full last batch, or an error (ICMP unreachable) that may hide datagrams queued
  // behind it, the socket is asked again. So it is too when this thread has no memory for its
  // receive buffers (made on its first read): nothing is read, and the wait completes again.
  bool drained = false;
  RxBatch* rx = nullptr;
  try {
    rx = &rx_batch();
  } catch (const std::bad_alloc&) {
  }
  for (int round = 0; rx != nullptr && round < kMaxBatchesPerWake; ++round) {
    const int got = receive_batch(fd, *rx, kRxBatch);
    if (got <= 0) {
      drained = got == 0 || errno == EAGAIN || errno == EWOULDBLOCK;
      break;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      msghdr& msg = rx->msgs[i].msg_hdr;
      const std::size_t n = rx->msgs[i].msg_len;
      SockAddr& remote = rx->from[i];
      remote.len = msg.msg_namelen;
      std::size_t segment = n;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
          int gso = 0;
          std::memcpy(&gso, CMSG_DATA(c), sizeof gso);
          if (gso > 0) segment = static_cast<std::size_t>(gso);
        }
      }
      if (segment == 0) continue;  // an empty datagram carries no QUIC packet
      std::uint8_t* const data = rx->buffer(i);
      for (std::size_t off = 0; off < n; off += segment) {
        try {
          handle_datagram(remote, data + off, std::min(segment, n - off), touched);
        } catch (const std::bad_alloc&) {
          // The datagram is lost; every table is as it was.
        }
      }
    }
    // A short batch emptied the socket. No further read is made to see it fail: a datagram that
    // arrives from here on wakes the wait queued below (the reactor keeps the socket registered and
    // notes readiness that comes in while no wait is queued).
    if (static_cast<std::size_t>(got) < kRxBatch) {
      drained = true;
      break;
    }
  }
  if (server_) {
    // Each connection handles its datagrams on its own strand, in one turn per wake-up here. The
    // others go to whichever threads are free; the last one runs on this thread at once when its
    // strand is idle (a lone connection is then served as if it shared this strand: no hand-over
    // to another thread, which cost a context switch per call).
    for (std::size_t i = 0; i < touched.size(); ++i) {
      auto& conn = touched[i];
      const Strand& strand = conn->strand();
      try {
        if (i + 1 < touched.size()) {
          asio::post(strand, [conn] { conn->drain_datagrams(); });
        } else {
          asio::dispatch(strand, [conn] { conn->drain_datagrams(); });
        }
      } catch (const std::bad_alloc&) {
        // No memory to hand them over: the connection's datagrams of this wake-up are lost, as on
        // the way, and its next datagram finds the inbox empty and asks for a drain again.
        conn->discard_inbox();
      }
    }
  } else {
    // Readers completed by these datagrams run (inline when they are on this strand) before
    // anything is sent, so what they write goes out with the acknowledgements in one flush.
    for (auto& conn : touched) conn->finish_turn();
  }
  run_deferred(false);
  touched.clear();  // the connections are not held past the wake-up
  touched_spare_ = std::move(touched);
  if (!shut_) {
    arm_read(drained);
  } else {
    reading_ = false;
  }
}

void Endpoint::handle_datagram(const SockAddr& remote, std::uint8_t* data, std::size_t len,
                               std::vector<std::shared_ptr<Connection>>& touched) {
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kServerCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (server_ && listening_) send_version_negotiation(remote, vc);
    return;
  }
  if (rv != 0) return;
  Connection* const routed = route(vc.dcid, vc.dcidlen);
  if (routed == nullptr) {
    if (server_ && listening_) accept_new(remote, data, len);
    return;
  }
  auto found = live_.find(routed);
  if (found == live_.end()) return;
  const std::shared_ptr<Connection>& conn = found->second;
  if (server_) {
    // Copied for the connection's strand; one drain per connection and wake-up is posted. Without
    // room to note that, the inbox holds this datagram alone, and lets it go.
    if (conn->push_datagram(remote, data, len)) {
      try {
        touched.push_back(conn);
      } catch (const std::bad_alloc&) {
        conn->discard_inbox();
        throw;
      }
    }
    return;
  }
  // A client connection shares this strand: a refusal inside ends it (see on_datagram).
  conn->on_datagram(remote, data, len, now_ts());
  if (touched.empty() || touched.back() != conn) {
    bool seen = false;
    for (auto& t : touched) seen = seen || t == conn;
    if (!seen) {
      try {
        touched.push_back(conn);
      } catch (const std::bad_alloc&) {
        // No room to finish its turn with the others: it is finished now.
        conn->finish_turn();
      }
    }
  }
}

void Endpoint::accept_new(const SockAddr& remote, std::uint8_t* data, std::size_t len) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0 || hd.type != NGTCP2_PKT_INITIAL) return;
  // Established connections nobody has accepted yet: a new handshake would have nowhere to go.
  if (accept_queue_.size() >= tuning_.accept_backlog) return;

  // An Initial that returns our Retry token proves the client receives at its address.
  ngtcp2_cid odcid;
  bool validated = false;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    const ngtcp2_duration lifetime =
        static_cast<ngtcp2_duration>(tuning_.retry_token_lifetime.count()) * NGTCP2_MILLISECONDS;
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_key_.data(),
                                         retry_key_.size(), hd.version, remote.get(), remote.len,
                                         &hd.dcid, lifetime, now_ts()) != 0) {
      return;  // forged, expired or from another address: not worth an answer
    }
    validated = true;
  }
  const asio::ip::address address = remote.to_endpoint().address();
  if (!validated) {
    auto per = half_open_per_address_.find(address);
    const std::size_t from_address = per == half_open_per_address_.end() ? 0 : per->second;
    if (half_open_.size() >= tuning_.retry_threshold ||
        from_address >= tuning_.max_handshakes_per_address) {
      send_retry(remote, hd);
      return;
    }
  }
  if (half_open_.size() >= tuning_.max_handshakes) return;

  auto conn = std::make_shared<Connection>(shared_from_this(), true);
  // Over the caps the Initial is read only so that the close can be written under its keys: the
  // client's connect fails at once instead of after its handshake time-out. A refused attempt
  // takes no handshake slot.
  const bool over_caps = !under_caps(address);
  std::optional<ngtcp2_cid> retry_odcid;
  if (validated) retry_odcid = odcid;
  // Listed in every table, or (a refused allocation) in none: a connection listed but never
  // started would hold its handshake slot and its routes for good.
  add_connection(conn);
  try {
    // The id the client addresses routes its Initial retransmissions to this connection.
    add_cid(hd.dcid, conn.get());
    if (!over_caps) {
      half_open_.emplace(conn.get(), address);
      ++half_open_per_address_[address];
    }
    // The connection's state is used only on its strand from here on; datagrams routed to it
    // meanwhile queue behind this.
    asio::post(conn->strand(), [conn, remote, initial = std::vector<std::uint8_t>(data, data + len),
                                retry_odcid, tls = server_tls_,
                                limit = tuning_.limit_frames_until_hello, over_caps]() mutable {
      conn->start_server(remote, std::move(initial), retry_odcid, std::move(tls), limit, over_caps);
    });
  } catch (...) {
    (void)unlist(conn.get());
    throw;
  }
}

Connection* Endpoint::route(const std::uint8_t* dcid, std::size_t len) {
  std::lock_guard lock(cids_mutex_);
  auto it = cids_.find(std::string_view(reinterpret_cast<const char*>(dcid), len));
  return it == cids_.end() ? nullptr : it->second;
}

void Endpoint::note_unfinished(std::uint64_t before, std::uint64_t after) noexcept {
  if (after == before) return;
  std::uint64_t total;
  if (after > before) {
    total = unfinished_total_.fetch_add(after - before, std::memory_order_relaxed) + after - before;
  } else {
    total =
        unfinished_total_.fetch_sub(before - after, std::memory_order_relaxed) - (before - after);
  }
  if (!server_ || total <= tuning_.unfinished_frame_budget) return;
  if (budget_check_posted_.exchange(true)) return;
  try {
    asio::post(strand_, [self = shared_from_this()] {
      self->budget_check_posted_.store(false);
      try {
        self->enforce_budget();
      } catch (const std::bad_alloc&) {
        // Cut short: the next report past the budget asks again.
      }
      self->run_deferred(false);
    });
  } catch (...) {
    // No memory to queue the check: the next report past the budget asks again.
    budget_check_posted_.store(false);
  }
}

void Endpoint::run_on_strand(std::move_only_function<void(Endpoint&)> fn) {
  if (!server_) {
    fn(*this);
    return;
  }
  asio::post(strand_, [self = shared_from_this(), fn = std::move(fn)]() mutable {
    fn(*self);
    self->run_deferred(false);
  });
}

void Endpoint::on_connection_strand(const std::shared_ptr<Connection>& conn,
                                    std::move_only_function<void(Connection&)> fn) {
  if (!server_) {
    conn->contain([&] { fn(*conn); });
    return;
  }
  asio::post(conn->strand(), [conn, fn = std::move(fn)]() mutable {
    conn->contain([&] { fn(*conn); });
    conn->run_deferred(false);
  });
}

bool Endpoint::under_caps(const asio::ip::address& address) const {
  if (established_.size() >= tuning_.max_connections) return false;
  auto it = established_per_address_.find(address);
  return it == established_per_address_.end() || it->second < tuning_.max_connections_per_address;
}

void Endpoint::enforce_budget() {
  // The connections chosen are closed on their own strands, which frees their bytes; until then
  // what they hold is counted as freed, so that no more connections are closed than needed.
  std::uint64_t total = unfinished_total_.load(std::memory_order_relaxed);
  for (auto& [ptr, conn] : live_) {
    if (conn->over_budget_marked()) {
      const std::uint64_t held = conn->unfinished_bytes();
      total -= std::min(total, held);
    }
  }
  while (total > tuning_.unfinished_frame_budget) {
    std::shared_ptr<Connection> largest;
    // Connections already closing hold theirs only until they are removed.
    for (auto& [ptr, conn] : live_) {
      if (conn->is_dead() || conn->over_budget_marked()) continue;
      if (!largest || conn->unfinished_bytes() > largest->unfinished_bytes()) largest = conn;
    }
    if (!largest || largest->unfinished_bytes() == 0) return;
    // Marked once its close is queued: a refusal leaves it unmarked, for the next check.
    on_connection_strand(largest, [](Connection& c) {
      c.refuse(NGTCP2_INTERNAL_ERROR, "unfinished frames over the server's budget",
               RuntimeError::io(IoErrorKind::ConnectionAborted,
                                "QUIC connection closed: unfinished frames over the "
                                "server's budget"));
    });
    (void)largest->mark_over_budget();
    total -= std::min(total, largest->unfinished_bytes());
  }
}

void Endpoint::send_retry(const SockAddr& remote, const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid;
  scid.datalen = kServerCidLen;
  if (gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen) != 0) return;
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  const ngtcp2_ssize tokenlen =
      ngtcp2_crypto_generate_retry_token(token, retry_key_.data(), retry_key_.size(), hd.version,
                                         remote.get(), remote.len, &scid, &hd.dcid, now_ts());
  if (tokenlen < 0) return;
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                static_cast<std::size_t>(tokenlen));
  if (n > 0) (void)send(remote, buf, static_cast<std::size_t>(n), 0);
}

void Endpoint::end_half_open(Connection* conn) {
  auto it = half_open_.find(conn);
  if (it == half_open_.end()) return;
  if (auto per = half_open_per_address_.find(it->second); per != half_open_per_address_.end()) {
    if (--per->second == 0) half_open_per_address_.erase(per);
  }
  half_open_.erase(it);
}

void Endpoint::send_version_negotiation(const SockAddr& remote, const ngtcp2_version_cid& vc) {
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  std::uint8_t unused = 0;
  (void)gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
      buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) (void)send(remote, buf, static_cast<std::size_t>(n), 0);
}

void Endpoint::add_connection(const std::shared_ptr<Connection>& conn) {
  live_.emplace(conn.get(), conn);
}

void Endpoint::remove_connection(Connection* conn) {
  // Let go once the current work is done: the connection's destructor may drop the last other
  // reference to this endpoint, or to a connection whose call brought us here.
  if (std::shared_ptr<Connection> keep = unlist(conn)) {
    keep->next_dropped = std::move(dropped_);
    dropped_ = std::move(keep);
  }
  maybe_shutdown();
}

std::shared_ptr<Connection> Endpoint::unlist(Connection* conn) noexcept {
  end_half_open(conn);
  if (auto it = established_.find(conn); it != established_.end()) {
    if (auto per = established_per_address_.find(it->second);
        per != established_per_address_.end() && --per->second == 0) {
      established_per_address_.erase(per);
    }
    established_.erase(it);
  }
  {
    std::lock_guard lock(cids_mutex_);
    if (auto ids = ids_of_.find(conn); ids != ids_of_.end()) {
      for (const auto& key : ids->second) {
        if (auto it = cids_.find(key); it != cids_.end() && it->second == conn) cids_.erase(it);
      }
      ids_of_.erase(ids);
    }
  }
  // Destroyed outside the table (see remove_connection).
  std::shared_ptr<Connection> keep;
  if (auto it = live_.find(conn); it != live_.end()) {
    keep = std::move(it->second);
    live_.erase(it);
  }
  return keep;
}

void Endpoint::add_cid(const ngtcp2_cid& cid, Connection* conn) {
  std::string key = cid_key(cid.data, cid.datalen);
  std::lock_guard lock(cids_mutex_);
  // Both tables or neither: a route without its entry among the connection's own ids would outlive
  // the connection (remove_connection clears only those), and route datagrams to freed memory.
  const auto [own, made] = ids_of_.try_emplace(conn);
  std::set<std::string>::iterator id;
  bool added = false;
  try {
    std::tie(id, added) = own->second.insert(key);
    cids_.insert_or_assign(std::move(key), conn);
  } catch (...) {
    if (added) own->second.erase(id);
    if (made) ids_of_.erase(own);
    throw;
  }
}

void Endpoint::remove_cid(const ngtcp2_cid& cid) {
  std::lock_guard lock(cids_mutex_);
  // Looked up without building a key: nothing here allocates.
  auto it = cids_.find(std::string_view(reinterpret_cast<const char*>(cid.data), cid.datalen));
  if (it == cids_.end()) return;
  if (auto ids = ids_of_.find(it->second); ids != ids_of_.end()) ids->second.erase(it->first);
  cids_.erase(it);
}

Endpoint::RouteCounts Endpoint::route_counts() {
  std::lock_guard lock(cids_mutex_);
  RouteCounts counts{cids_.size(), ids_of_.size(), 0};
  for (const auto& [conn, ids] : ids_of_) counts.owned += ids.size();
  return counts;
}

Endpoint::SendResult Endpoint::send(const SockAddr& remote, const std::uint8_t* data,
                                    std::size_t len, std::size_t segment) {
  if (shut_.load(std::memory_order_acquire)) return SendResult::Sent;
  const int fd = socket_.native_handle();
  for (;;) {
    iovec iov{const_cast<std::uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_storage*>(&remote.storage);
    msg.msg_namelen = remote.len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))];
    const bool gso = gso_.load(std::memory_order_relaxed) && segment > 0 && len > segment;
    if (gso) {
      std::memset(control, 0, sizeof control);
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = IPPROTO_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto seg = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    }
    const ssize_t n = ::sendmsg(fd, &msg, 0);
    if (n >= 0) return SendResult::Sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return SendResult::WouldBlock;
    if (gso && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == EMSGSIZE)) {
      // No segmentation offload for this batch (EIO, EOPNOTSUPP: none on this path at all, so
      // stop asking): send its datagrams one by one.
      if (errno == EIO || errno == EOPNOTSUPP) gso_.store(false, std::memory_order_relaxed);
      for (std::size_t off = 0; off < len; off += segment) {
        if (send(remote, data + off, std::min(segment, len - off), 0) == SendResult::WouldBlock) {
          return SendResult::WouldBlock;  // the rest is retransmitted by QUIC loss recovery
        }
      }
      return SendResult::Sent;
    }
    // Other errors (unreachable peer, ...) are treated as loss; QUIC recovers or times out.
    return SendResult::Sent;
  }
}

void Endpoint::wait_writable(const std::shared_ptr<Connection>& conn) {
  bool listed = false;
  try {
    write_blocked_.push_back(conn);
    listed = true;
    if (!write_wait_armed_ && !shut_) arm_write_wait();
  } catch (const std::bad_alloc&) {
    // A client connection asks from within its own step, which the refusal ends (see
    // Connection::contain).
    if (!server_) throw;
    // A server connection asks through the strand's queue. With no room to wait, the connections
    // try their sends again at once, and come back here while the socket is still full.
    if (listed) {
      wake_writers();
    } else {
      try {
        on_connection_strand(conn, [](Connection& waiting) { waiting.on_writable(); });
      } catch (const std::bad_alloc&) {
        // Nor to ask it: it ends at its idle time-out.
      }
    }
  }
}

void Endpoint::arm_write_wait() {
  // Completed off the strand and handed to it from there, so that a refused hand-over is tried
  // again instead of leaving every waiting connection blocked (see hand_to_strand).
  socket_.async_wait(
      asio::socket_base::wait_write,
      asio::bind_executor(plain_, [self = shared_from_this()](const boost::system::error_code&) {
        (void)hand_to_strand(self->strand_, self->plain_, [self] {
          self->write_wait_armed_ = false;
          self->wake_writers();
          self->run_deferred(false);
        });
      }));
  write_wait_armed_ = true;
}

void Endpoint::wake_writers() {
  auto blocked = std::move(write_blocked_);
  write_blocked_.clear();
  std::size_t missed = 0;
  for (std::size_t i = 0; i < blocked.size(); ++i) {
    auto c = blocked[i].lock();
    if (!c) continue;
    try {
      on_connection_strand(c, [](Connection& waiting) { waiting.on_writable(); });
    } catch (const std::bad_alloc&) {
      if (missed != i) blocked[missed] = std::move(blocked[i]);
      ++missed;
    }
  }
  if (missed == 0) return;
  // Those that could not be reached wait for the next writable socket, which is at once. (Only a
  // server's are reached through a queue, which adds nobody to the list meanwhile.)
  blocked.resize(missed);
  if (write_blocked_.empty()) write_blocked_ = std::move(blocked);
  if (!write_wait_armed_ && !shut_) {
    try {
      arm_write_wait();
    } catch (const std::bad_alloc&) {
      // They wait on the list; the next connection to block asks again.
    }
  }
}

void Endpoint::on_established(const std::shared_ptr<Connection>& conn) {
  end_half_open(conn.get());
  if (!live_.contains(conn.get())) return;  // removed while this was on its way
  try {
    if (!listening_) {
      on_connection_strand(conn, [](Connection& c) { c.release(); });
      return;
    }
    const asio::ip::address address = conn->remote_endpoint.address();
    if (!under_caps(address)) {
      // The caps filled while this handshake ran.
      on_connection_strand(conn, [](Connection& c) { c.refuse_connection_limit(); });
      return;
    }
    // Counted, queued and offered to a waiting accept, or (a refused allocation) none of it.
    const auto [entry, added] = established_.emplace(conn.get(), address);
    bool counted = false;
    try {
      ++established_per_address_[address];
      counted = true;
      accept_queue_.push_back(conn);
      try {
        try_complete_accept();
      } catch (...) {
        if (!accept_queue_.empty() && accept_queue_.back() == conn) accept_queue_.pop_back();
        throw;
      }
    } catch (...) {
      if (counted) {
        if (auto per = established_per_address_.find(address);
            per != established_per_address_.end() && --per->second == 0) {
          established_per_address_.erase(per);
        }
      }
      if (added) established_.erase(entry);
      throw;
    }
  } catch (const std::bad_alloc&) {
    // As if this had not come yet: the connection announces itself again at its next event (its
    // timer or a datagram).
    conn->withdraw_announcement();
  }
}

void Endpoint::defer(std::move_only_function<void(bool)> completion) {
  deferred_.push(std::move(completion));
}

void Endpoint::run_deferred(bool post) {
  deferred_.run(post);
  // Taken whole first: letting a connection go may let this endpoint go too.
  std::shared_ptr<Connection> dropped = std::move(dropped_);
  while (dropped) {
    std::shared_ptr<Connection> next = std::move(dropped->next_dropped);
    dropped = std::move(next);
  }
}

void Endpoint::start_accept(Handler<std::shared_ptr<Connection>> handler, std::uint64_t id) {
  auto complete = [this](Handler<std::shared_ptr<Connection>> h,
                         Result<std::shared_ptr<Connection>> r, boost::system::error_code ec) {
    defer([h = std::move(h), r = std::move(r), ec](bool post) mutable {
      resume(std::move(h), post, ec, std::move(r));
    });
  };
  if (accept_waiter_.active()) {
    // One accept at a time; refuse the overlapping one rather than lose the first.
    complete(std::move(handler),
             unexpected(RuntimeError::internal("QUIC accept already in progress")),
             boost::system::error_code());
  } else if (id == cancelled_early_) {
    complete(std::move(handler), std::shared_ptr<Connection>(), asio::error::operation_aborted);
  } else {
    accept_waiter_.arm(std::move(handler), id);
    try {
      try_complete_accept();
    } catch (const std::bad_alloc&) {
      // The accept waits, and is offered what is queued (or, the listener closed, its end) again.
      retry_accept();
    }
  }
  run_deferred(true);
}

void Endpoint::try_complete_accept() {
  if (!accept_waiter_.active()) return;
  while (!accept_queue_.empty() && accept_queue_.front()->is_dead()) {
    auto conn = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    try {
      on_connection_strand(conn, [](Connection& c) { c.release(); });
    } catch (const std::bad_alloc&) {
      // It has failed and is ending on its own.
    }
  }
  std::optional<Result<std::shared_ptr<Connection>>> result;
  if (!accept_queue_.empty()) {
    result.emplace(accept_queue_.front());
  } else if (!listening_) {
    result.emplace(unexpected(RuntimeError::internal("QUIC endpoint closed")));
  } else {
    return;
  }
  // The completion, and room for it, are made before the connection and the waiter's handler are
  // taken: a refused allocation leaves both where they were.
  auto accepted = std::make_shared<PendingResume<std::shared_ptr<Connection>>>();
  DeferredCompletions::Completion completion([this, accepted](bool post) {
    if (try_resume(accepted, post)) return;
    // No memory to resume the accept: it waits again, and the connection is as if not yet
    // taken in. It announces itself again at its next event (its timer or a datagram), and
    // is offered then. Once the listener is closed, nothing more is offered: the accept is
    // told of the end again.
    if (!listening_) retry_accept();
    if (accepted->result && *accepted->result) {
      Connection* const conn = accepted->result->get();
      if (auto it = established_.find(conn); it != established_.end()) {
        if (auto per = established_per_address_.find(it->second);
            per != established_per_address_.end() && --per->second == 0) {
          established_per_address_.erase(per);
        }
        established_.erase(it);
      }
      conn->withdraw_announcement();
    }
  });
  deferred_.reserve_one();
  accepted->waiter = &accept_waiter_;
  accepted->id = accept_waiter_.id();
  accepted->handler = accept_waiter_.take();
  accepted->result = std::move(*result);
  if (!accept_queue_.empty()) accept_queue_.pop_front();
  deferred_.push(std::move(completion));
}

void Endpoint::cancel_accept(std::uint64_t id) {
  if (!accept_waiter_.active() || accept_waiter_.id() != id) {
    cancelled_early_ = id;
    return;
  }
  defer([h = accept_waiter_.take()](bool) mutable {
    resume(std::move(h), true, boost::system::error_code(asio::error::operation_aborted),
           Result<std::shared_ptr<Connection>>());
  });
  run_deferred(true);
}

void Endpoint::close_listener() {
  if (!listening_) return;
  listening_ = false;
  // Emptied in place: moving the queue out would allocate (a moved-from deque makes a new map),
  // and a close cut short there would leave a pending accept waiting for good.
  while (!accept_queue_.empty()) {
    std::shared_ptr<Connection> conn = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    try {
      on_connection_strand(conn, [](Connection& c) { c.release(); });
    } catch (const std::bad_alloc&) {
      // Out of the queue, but not told: it announces itself again, and is released then.
      conn->withdraw_announcement();
    }
  }
  std::vector<std::shared_ptr<Connection>> handshaking;
  try {
    for (auto& [ptr, conn] : live_) {
      if (!conn->announced()) handshaking.push_back(conn);
    }
  } catch (const std::bad_alloc&) {
    // Those left out are released when they announce themselves.
  }
  for (auto& conn : handshaking) {
    try {
      on_connection_strand(conn, [](Connection& c) { c.release(); });
    } catch (const std::bad_alloc&) {
      // Released when it announces itself (or ended by its handshake time-out).
    }
  }
  try {
    try_complete_accept();
  } catch (const std::bad_alloc&) {
    // A pending accept is told of the end from the strand's queue.
    retry_accept();
  }
  maybe_shutdown();
  run_deferred(false);
}

void Endpoint::request_close_listener() noexcept {
  (void)hand_to_strand(
      strand_, plain_,
      [self = shared_from_this()] {
        try {
          self->close_listener();
        } catch (const std::bad_alloc&) {
          // None comes: close_listener catches each (and leaves the rest to retry_accept).
        }
      },
      true);
}

void Endpoint::retry_accept() noexcept {
  (void)hand_to_strand(
      strand_, plain_,
      [self = shared_from_this()] {
        try {
          self->try_complete_accept();
        } catch (const std::bad_alloc&) {
          self->retry_accept();
        }
        self->run_deferred(false);
      },
      true);
}

void Endpoint::maybe_shutdown() {
  if (shut_ || listening_ || !live_.empty()) return;
  shut_.store(true, std::memory_order_release);
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace qorv::quic::detail

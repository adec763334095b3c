// Internals of the QUIC transport: `Endpoint`, one UDP socket with its connection-id routing
// table, the server's accept queue, its count of handshakes in progress and the key of its Retry
// tokens, and a server's listener limits (established connections, memory reserved for unfinished
// frames). The connections it drives (`Connection`, quic/connection.hpp) follow the same rules.
//
// Threading: an endpoint's members are used only on the endpoint's strand, and a connection's
// only on the connection's strand, except where a comment says otherwise (the immutable facts a
// connection records before it is handed out, the routing table, the counters shared as atomics,
// and the static helpers). A client connection shares its endpoint's strand (the endpoint serves
// it alone). Each server connection has a strand of its own, so that a listener's connections are
// served in parallel: the endpoint's strand reads the socket and hands each connection its
// datagrams, and the two sides reach each other's state only by posting to the other's strand.
// Public operations reach the strand through `start_*` calls posted there; their completions are
// resumed after the current ngtcp2 call has returned, never from inside an ngtcp2 callback.
// Strands over an io_context are built for caller turns (runtime/async/caller_turn.hpp): a host
// thread that finds a connection's strand idle may queue and send its own frame there itself;
// whatever that completes is resumed on the io_context's threads.
//
// Cancellation: pending reads, accepts and handshakes can be aborted by operation id; an aborted
// operation completes with operation_aborted and its data stays where it was.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <algorithm>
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
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quic/quic.hpp"
#include "quic/tls.hpp"
#include "quic/udp_socket.hpp"
#include "runtime/async/caller_turn.hpp"
#include "runtime/stream_packet_reader.hpp"

namespace qorv::quic::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
using runtime::RuntimeError;

// Completions gathered while a strand does its ngtcp2 work, run once that work is done. A
// completion may resume a caller inline, which may start another operation on the same strand and
// add completions of its own: `run` takes them one at a time until none is left. Kept in a vector,
// which unlike a deque allocates nothing until the first completion. Used on one strand only.
class DeferredCompletions {
 public:
  using Completion = std::move_only_function<void(bool)>;

  void push(Completion completion) { items_.push_back(std::move(completion)); }
  // Makes room for one more completion, so that the next push allocates nothing (the completion
  // itself then only needs building first).
  void reserve_one() {
    if (items_.size() == items_.capacity()) {
      items_.reserve(std::max<std::size_t>(4, 2 * items_.capacity()));
    }
  }
  // Runs every completion, those added meanwhile included, each with `post`. A completion refused
  // the memory to resume its waiter is dropped, and the others still run.
  void run(bool post) {
    while (front_ < items_.size()) {
      auto next = std::move(items_[front_++]);
      try {
        next(post);
      } catch (const std::bad_alloc&) {
      }
    }
    items_.clear();
    front_ = 0;
  }
  bool empty() const noexcept { return front_ == items_.size(); }
  // Drops every completion without running it.
  void clear() noexcept {
    items_.clear();
    front_ = 0;
  }

 private:
  std::vector<Completion> items_;
  std::size_t front_ = 0;  // the next one to run
};

// A waiting operation's completion handler with the executor it must be resumed on.
template <class T>
struct Handler {
  asio::any_io_executor executor;
  std::move_only_function<void(boost::system::error_code, Result<T>)> fn;
  explicit operator bool() const noexcept { return static_cast<bool>(fn); }
};

ngtcp2_tstamp now_ts() noexcept;

// Runs `fn` on `strand`, from any thread (a completion that ran off the strand). Handing a
// function to a strand allocates (Asio queues it there, and asks the type-erased executor under
// it for properties through the heap); when that is refused, it is tried again from `plain`'s
// queue (the executor under the strand), turn after turn, until it gets through. False only when
// neither queue would take it. `fn` is copied; it must not let std::bad_alloc out. `post`: `fn`
// is queued even when the caller already runs on the strand (a destructor, which a completion
// resumed inline may run in the middle of the strand's work), instead of running at once.
template <class Fn>
bool hand_to_strand(const asio::strand<asio::any_io_executor>& strand,
                    const asio::any_io_executor& plain, const Fn& fn, bool post = false) noexcept {
  try {
    if (post) {
      asio::post(strand, fn);
    } else {
      asio::dispatch(strand, fn);
    }
    return true;
  } catch (const std::bad_alloc&) {
  }
  try {
    asio::post(plain, [strand, plain, fn, post] { (void)hand_to_strand(strand, plain, fn, post); });
    return true;
  } catch (const std::bad_alloc&) {
  }
  return false;
}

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

// A waiting operation taken from its waiter to be resumed with `result`. It is made, with room to
// queue its completion, before anything is taken from the waiter, so that a refused allocation
// loses nothing; see try_resume for what follows.
template <class T>
struct PendingResume {
  Handler<T> handler;
  Result<T> result;
  boost::system::error_code ec;
  // Resumed through the executor's queue even where it could be resumed inline.
  bool always_post = false;
  // Where it waits again, under its id, when resuming it is refused.
  Waiter<T>* waiter = nullptr;
  std::uint64_t id = 0;
  // The handler has been called, or given back to the waiter.
  bool taken = false;
};

// Resumes `pending` as `resume` does, but keeps it when that is refused: true once it is on its
// way; false when no memory could be had for handing it to its executor (Asio takes the function
// it is given before it allocates, so a handler handed over whole would be lost). The handler is
// then back in its waiter, which the caller must see to.
template <class T>
bool try_resume(const std::shared_ptr<PendingResume<T>>& pending, bool post) {
  auto run = [pending] {
    if (pending->taken) return;
    pending->taken = true;
    pending->handler.fn(pending->ec, std::move(pending->result));
  };
  try {
    if (post || pending->always_post) {
      asio::post(pending->handler.executor, std::move(run));
    } else {
      asio::dispatch(pending->handler.executor, std::move(run));
    }
    return true;
  } catch (const std::bad_alloc&) {
    if (pending->taken) throw;  // it ran, and let this out
    // A copy queued on a strand that could not be scheduled never runs; none other was queued.
    pending->taken = true;
    pending->waiter->arm(std::move(pending->handler), pending->id);
    return false;
  }
}

class Connection;

// Memory for the operation of an endpoint's socket wait (see Endpoint::arm_read): each wait is
// started in the memory the last one freed before its handler ran, so re-arming the read asks the
// allocator for nothing. A request it cannot serve (too large, or while a wait still holds it) is
// passed to operator new.
class ReadWaitMemory {
 public:
  ReadWaitMemory() = default;
  ReadWaitMemory(const ReadWaitMemory&) = delete;
  ReadWaitMemory& operator=(const ReadWaitMemory&) = delete;

  // Room for the operation of an endpoint's read wait (checked where it is started).
  static constexpr std::size_t kSize = 384;

  void* allocate(std::size_t size) {
    if (size <= kSize && !in_use_.exchange(true, std::memory_order_acquire)) {
      return storage_;
    }
    return ::operator new(size);
  }
  void deallocate(void* p) noexcept {
    if (p == storage_) {
      in_use_.store(false, std::memory_order_release);
    } else {
      ::operator delete(p);
    }
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[kSize];
  std::atomic<bool> in_use_{false};
};

// The allocator a read wait's handler associates with itself (Asio allocates the wait's operation
// through it).
template <class T>
class ReadWaitAllocator {
 public:
  using value_type = T;
  explicit ReadWaitAllocator(ReadWaitMemory* memory) noexcept : memory_(memory) {}
  template <class U>
  ReadWaitAllocator(const ReadWaitAllocator<U>& other) noexcept : memory_(other.memory()) {}
  T* allocate(std::size_t n) { return static_cast<T*>(memory_->allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { memory_->deallocate(p); }
  ReadWaitMemory* memory() const noexcept { return memory_; }
  template <class U>
  friend bool operator==(const ReadWaitAllocator& a, const ReadWaitAllocator<U>& b) noexcept {
    return a.memory_ == b.memory();
  }

 private:
  ReadWaitMemory* memory_;
};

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
  // The executor the endpoint was opened with, for sockets and timers (see the constructor).
  const asio::any_io_executor& plain_executor() const noexcept { return plain_; }
  const QuicTuning& tuning() const noexcept { return tuning_; }
  const asio::ip::udp::endpoint& local_endpoint() const noexcept { return local_; }
  const SockAddr& local_sockaddr() const noexcept { return local_sa_; }

  // Whether connections have strands of their own (server endpoints).
  bool own_strands() const noexcept { return server_; }

  // --- strand only ---
  void start_receiving();
  void add_connection(const std::shared_ptr<Connection>& conn);
  void remove_connection(Connection* conn);
  // The routing table; any thread (connections add and retire their ids on their own strands).
  // `add_cid` changes it whole or, when an allocation is refused, not at all; `remove_cid`
  // allocates nothing.
  void add_cid(const ngtcp2_cid& cid, Connection* conn);
  void remove_cid(const ngtcp2_cid& cid);
  // The routing table's sizes, for tests: ids routed, connections listed with ids of their own,
  // and those ids. Any thread.
  struct RouteCounts {
    std::size_t routed = 0;
    std::size_t connections = 0;
    std::size_t owned = 0;
  };
  RouteCounts route_counts();
  // The connection tables' sizes, for tests: connections held, handshakes in progress, and
  // established connections counted against the caps. Strand only.
  struct ConnectionCounts {
    std::size_t live = 0;
    std::size_t half_open = 0;
    std::size_t established = 0;
  };
  ConnectionCounts connection_counts() const noexcept {
    return {live_.size(), half_open_.size(), established_.size()};
  }
  enum class SendResult { Sent, WouldBlock };
  // Any thread (concurrent datagram sends on one socket are safe; nothing is sent once the
  // endpoint has removed every connection and closed it).
  SendResult send(const SockAddr& remote, const std::uint8_t* data, std::size_t len,
                  std::size_t segment);
  // Strand only: `conn` is told (on_writable) once the socket takes datagrams again. A refused
  // allocation makes a server's connections try their sends again at once; a client connection
  // gets it back (its step then ends it).
  void wait_writable(const std::shared_ptr<Connection>& conn);
  void on_established(const std::shared_ptr<Connection>& conn);

  // Completions of the endpoint's own operations (accepts) run after the current work is done.
  // `run_deferred(false)` resumes waiters inline (network events); `run_deferred(true)` posts them
  // (operation starts, so a caller whose operation completes at once is not resumed inside its
  // own initiation).
  void defer(std::move_only_function<void(bool)> completion);
  void run_deferred(bool post);
  // Runs `fn` on the endpoint's strand: at once when the caller shares it (client connections),
  // otherwise posted there; then whatever it completed is resumed. Any thread.
  void run_on_strand(std::move_only_function<void(Endpoint&)> fn);

  // Accept side (started on the strand by the listener).
  void start_accept(Handler<std::shared_ptr<Connection>> handler, std::uint64_t id);
  void cancel_accept(std::uint64_t id);
  // Stops accepting: connections not yet accepted are released, and a pending accept fails with
  // "QUIC endpoint closed". Lets no refused allocation out; one that cuts it short leaves the
  // accept's end to retry_accept, and connections it could not reach to their next event.
  void close_listener();
  // Any thread: close_listener on the strand, queued there even from the strand's own work. When
  // handing it there is refused, it is tried again from the io_context's queue, turn after turn;
  // with no memory for that either, the listener stays open. Lets nothing out: the listener calls
  // it from its destructor.
  void request_close_listener() noexcept;
  // The io_context went away with this endpoint's work pending: drop every connection it holds.
  void abandon();

  // Memory reserved for unfinished frames (see QuicTuning::unfinished_frame_budget): a
  // connection reports each change of its own count.
  // Any thread: the connection reports from its own strand. Past the budget, the endpoint's
  // strand is asked to enforce it.
  void note_unfinished(std::uint64_t before, std::uint64_t after) noexcept;
  QuicListenerStats stats() const noexcept {
    return {established_.size(), unfinished_total_.load(std::memory_order_relaxed)};
  }

 private:
  Endpoint(asio::any_io_executor executor, QuicTuning tuning, bool server,
           std::shared_ptr<const ServerTls> tls);
  class ReadHandler;
  // Queues the wait for the next datagrams. `drained`: the last read came back short, so the
  // socket is empty and the wait costs no system call; otherwise the kernel is asked again. The
  // wait's memory is the endpoint's own (read_memory_), so this allocates nothing; should it fail
  // all the same, the endpoint stops reading until start_receiving is called again.
  void arm_read(bool drained) noexcept;
  // Reads what the socket holds and hands it on, then queues the next wait. A refused allocation
  // loses at most the datagram it came with (see handle_datagram), or ends the connection whose
  // state it hit; the next wait is queued whatever happened.
  void on_readable();
  // Routes one datagram. A refused allocation leaves every table as it was (the datagram is then
  // lost, as on the way: QUIC's loss recovery sends it again); one inside a client connection's
  // handling ends that connection (see Connection::on_datagram).
  void handle_datagram(const SockAddr& remote, std::uint8_t* data, std::size_t len,
                       std::vector<std::shared_ptr<Connection>>& touched);
  // Starts a server connection for a client's first Initial: all of it, or (a refused
  // allocation) nothing.
  void accept_new(const SockAddr& remote, std::uint8_t* data, std::size_t len);
  // Takes a connection out of every table and returns the table's reference to it. Allocates
  // nothing.
  std::shared_ptr<Connection> unlist(Connection* conn) noexcept;
  // Hands the connections waiting for a writable socket to their strands; those that cannot be
  // reached for want of memory wait for the next writable socket.
  void wake_writers();
  // Queues the wait for a writable socket; a refused allocation leaves it unqueued.
  void arm_write_wait();
  // Runs `fn` on the connection's strand (see run_on_strand), then resumes what it completed.
  void on_connection_strand(const std::shared_ptr<Connection>& conn,
                            std::move_only_function<void(Connection&)> fn);
  void send_version_negotiation(const SockAddr& remote, const ngtcp2_version_cid& vc);
  // Answers an Initial with a Retry carrying a token bound to `remote` and the client's ids.
  void send_retry(const SockAddr& remote, const ngtcp2_pkt_hd& hd);
  // A server connection stopped being a handshake in progress (established or removed).
  void end_half_open(Connection* conn);
  void try_complete_accept();
  // try_complete_accept again from the strand's queue, where a refused allocation cut it short
  // and no later event need come to offer the pending accept what is queued (or, the listener
  // closed, its end). Tried turn after turn while the memory for it is refused (hand_to_strand).
  void retry_accept() noexcept;
  void maybe_shutdown();
  // Whether one more established connection from `address` would pass the connection caps.
  bool under_caps(const asio::ip::address& address) const;
  // Past the budget, closes the connections holding the most memory for unfinished frames until
  // the total is back within it.
  void enforce_budget();
  Connection* route(const std::uint8_t* dcid, std::size_t len);

  Strand strand_;
  asio::any_io_executor plain_;
  UdpSocket socket_;
  QuicTuning tuning_;
  bool server_;
  std::shared_ptr<const ServerTls> server_tls_;
  asio::ip::udp::endpoint local_;
  SockAddr local_sa_;
  // Shared with the connections' strands, which send on the socket themselves.
  std::atomic<bool> gso_{true};
  std::atomic<bool> shut_{false};
  // An enforcement of the unfinished-frame budget is queued on the strand.
  std::atomic<bool> budget_check_posted_{false};
  bool reading_ = false;
  // arm_read is queuing a wait: a read handler destroyed meanwhile was never queued, and leaves
  // the endpoint as it is (see ReadHandler).
  bool arming_read_ = false;
  bool write_wait_armed_ = false;
  ReadWaitMemory read_memory_;
  // The list of connections a wake-up touched, kept empty between wake-ups so its memory is
  // reused instead of allocated per datagram.
  std::vector<std::shared_ptr<Connection>> touched_spare_;
  bool listening_;

  std::unordered_map<Connection*, std::shared_ptr<Connection>> live_;
  // Connection ids to their connection, and each connection's own ids, so that routing a datagram,
  // retiring an id and removing a connection each cost a logarithm (ids are chosen by peers, so
  // no hash table an attacker could fill with collisions). Guarded by `cids_mutex_`: connections
  // issue and retire ids on their own strands. Transparent, so that a datagram's id is looked up
  // without building a string.
  std::mutex cids_mutex_;
  std::map<std::string, Connection*, std::less<>> cids_;
  std::unordered_map<Connection*, std::set<std::string>> ids_of_;
  // Server handshakes in progress and the address each came from, counted apart from the
  // established connections waiting for accept.
  std::unordered_map<Connection*, asio::ip::address> half_open_;
  std::map<asio::ip::address, std::size_t> half_open_per_address_;
  // Established server connections (counted until removed) and how many came from each address.
  std::unordered_map<Connection*, asio::ip::address> established_;
  std::map<asio::ip::address, std::size_t> established_per_address_;
  std::atomic<std::uint64_t> unfinished_total_{0};
  // Secret of this endpoint's Retry tokens (servers only); random per endpoint, never logged.
  SecretBytes retry_key_;
  std::vector<std::weak_ptr<Connection>> write_blocked_;
  std::deque<std::shared_ptr<Connection>> accept_queue_;
  Waiter<std::shared_ptr<Connection>> accept_waiter_;
  std::uint64_t cancelled_early_ = 0;
  DeferredCompletions deferred_;
  // Connections taken out of the tables, let go once the current work is done (after the deferred
  // completions): a list through Connection::next_dropped, so that letting one go never needs
  // memory.
  std::shared_ptr<Connection> dropped_;
};

}  // namespace qorv::quic::detail

/*
 * Keeps the relay's state in one shared object that each pending receive and delay timer holds, so
 * it outlives the UdpRelay handle. from_clients reads the front socket. When a client address is
 * new, it creates a Session with its own back socket and spawns from_server for it. Both loops
 * hand each datagram to forward, which applies cut, filter, loss, duplication and delay, then
 * sends. Sessions, sockets and generators are touched only on the strand. Impairments sit behind a
 * mutex, while cut and the counters are atomic.
 */
#include "support/udp_relay.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <random>
#include <vector>

namespace qorv::test {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::size_t kMaxDatagram = 65536;

// Indexes the per-direction arrays: ToServer is 0, ToClient is 1.
std::size_t slot(UdpRelay::Direction d) { return d == UdpRelay::Direction::ToServer ? 0 : 1; }

// The relay listens on loopback in the server's own address family, so a v6 server gets a v6
// relay.
asio::ip::address loopback_of(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return asio::ip::address_v6::loopback();
  return asio::ip::address_v4::loopback();
}

}  // namespace

struct UdpRelay::State : std::enable_shared_from_this<State> {
  // One client as the relay knows it: its address and the socket that speaks for it to the server.
  struct Session {
    udp::endpoint client;
    udp::socket back;
    std::size_t index[2] = {0, 0};  // datagrams seen on this path, per direction
    Session(const udp::endpoint& c, udp::socket s) : client(c), back(std::move(s)) {}
  };

  struct AtomicCounters {
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> forwarded{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> duplicated{0};
    std::atomic<std::uint64_t> delayed{0};
  };

  // Each direction has its own generator (seed and seed + 1), so traffic one way never shifts the
  // draws of the other.
  State(asio::any_io_executor ex, udp::endpoint srv, std::uint64_t seed)
      : strand(asio::make_strand(ex)),
        front(strand, udp::endpoint(loopback_of(srv), 0)),
        server(srv),
        rng{std::mt19937_64(seed), std::mt19937_64(seed + 1)} {
    // Non-blocking, so the synchronous send_to in send never stalls the strand; a full buffer
    // comes back as an error and counts as dropped.
    front.non_blocking(true);
    // Room for bursts from many clients at once.
    front.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    local = front.local_endpoint();
  }

  asio::strand<asio::any_io_executor> strand;
  udp::socket front;
  udp::endpoint local;
  udp::endpoint server;
  Filter filter;

  // Strand only.
  std::map<udp::endpoint, std::shared_ptr<Session>> sessions;
  std::mt19937_64 rng[2];
  bool closed = false;

  // Any thread.
  mutable std::mutex mu;
  Impairment impairment[2];
  std::atomic<bool> cut{false};
  std::atomic<std::size_t> clients{0};
  AtomicCounters counters[2];

  // Runs on the strand because stop posts it there. Closing the sockets ends the pending receives,
  // and closed makes the loops return and later sends count as drops.
  void close() {
    closed = true;
    boost::system::error_code ec;
    front.close(ec);
    for (auto& [ep, s] : sessions) s->back.close(ec);
  }

  // Sends `data` on `out` to `to`, `copies` times.
  void send(Direction d, udp::socket& out, const udp::endpoint& to,
            std::span<const std::uint8_t> data, int copies) {
    // Each copy is counted on its own, so a duplicated datagram adds 2 to forwarded or dropped.
    for (int i = 0; i < copies; ++i) {
      boost::system::error_code ec;
      if (!closed) out.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
      if (closed || ec) {
        counters[slot(d)].dropped.fetch_add(1);
      } else {
        counters[slot(d)].forwarded.fetch_add(1);
      }
    }
  }

  // Decides the fate of one datagram and carries it out. `session` is the client's session.
  void forward(Direction d, const std::shared_ptr<Session>& session,
               std::span<const std::uint8_t> data) {
    const std::size_t s = slot(d);
    counters[s].received.fetch_add(1);
    // The index counts every arrival on the path, including datagrams later dropped.
    const std::size_t idx = session->index[s]++;
    // Every datagram draws the same numbers whatever the settings, so changing one probability
    // does not shift the fate of the others.
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const double lose = uniform(rng[s]);
    const double dup = uniform(rng[s]);
    const double delay = uniform(rng[s]);
    Impairment imp;
    {
      std::lock_guard lock(mu);
      imp = impairment[s];
    }
    // A cut, a refused filter or a loss draw drops the datagram before duplication or delay are
    // considered. The filter is not called while cut. With loss 0.1, a draw of 0.05 drops the
    // datagram and 0.2 passes it.
    if (cut.load() || (filter && !filter(d, session->client, idx, data)) || lose < imp.loss) {
      counters[s].dropped.fetch_add(1);
      return;
    }
    // duplicated is counted when chosen, even if send later drops both copies.
    const int copies = dup < imp.duplicate ? 2 : 1;
    if (copies == 2) counters[s].duplicated.fetch_add(1);
    udp::socket& out = d == Direction::ToServer ? session->back : front;
    const udp::endpoint to = d == Direction::ToServer ? server : session->client;
    // The datagram is copied into the handler because buf is reused by the next receive. The
    // handler ignores the wait's error code and relies on closed in send.
    if (delay < imp.reorder) {
      counters[s].delayed.fetch_add(1);
      auto timer = std::make_shared<asio::steady_timer>(strand, imp.reorder_delay);
      timer->async_wait([self = shared_from_this(), timer, session, d, to, copies,
                         bytes = std::vector<std::uint8_t>(data.begin(), data.end())](
                            const boost::system::error_code&) {
        // The captured session keeps the back socket alive until the delayed send.
        udp::socket& o = d == Direction::ToServer ? session->back : self->front;
        self->send(d, o, to, bytes, copies);
      });
      return;
    }
    send(d, out, to, data, copies);
  }

  asio::awaitable<void> from_clients() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(kMaxDatagram);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await front.async_receive_from(asio::buffer(buf), from,
                                                       asio::as_tuple(asio::use_awaitable));
      // closed is checked first so the loop ends after close whatever error the receive reports.
      if (closed || ec == asio::error::operation_aborted) co_return;
      if (ec) continue;  // an ICMP error from an earlier send
      auto it = sessions.find(from);
      // A new client gets a fresh ephemeral back socket as its source toward the server; if setup
      // fails, the datagram is discarded uncounted.
      if (it == sessions.end()) {
        boost::system::error_code bec;
        udp::socket back(strand);
        back.open(server.protocol(), bec);
        if (!bec) back.bind(udp::endpoint(server.protocol(), 0), bec);
        if (!bec) back.non_blocking(true, bec);
        if (bec) continue;
        auto session = std::make_shared<Session>(from, std::move(back));
        it = sessions.emplace(from, session).first;
        clients.fetch_add(1);
        // Its reader runs on the same strand, so sessions and the generators need no lock.
        asio::co_spawn(strand, from_server(session), asio::detached);
      }
      forward(Direction::ToServer, it->second, std::span<const std::uint8_t>(buf.data(), n));
    }
  }

  asio::awaitable<void> from_server(std::shared_ptr<Session> session) {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(kMaxDatagram);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await session->back.async_receive_from(asio::buffer(buf), from,
                                                               asio::as_tuple(asio::use_awaitable));
      // The sender's address is not checked; anything arriving on this back socket goes to the
      // session's client.
      if (closed || ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      forward(Direction::ToClient, session, std::span<const std::uint8_t>(buf.data(), n));
    }
  }
};

UdpRelay::UdpRelay(asio::any_io_executor executor, udp::endpoint server, std::uint64_t seed)
    : state_(std::make_shared<State>(std::move(executor), server, seed)) {}

UdpRelay::~UdpRelay() { stop(); }

udp::endpoint UdpRelay::address() const { return state_->local; }

// Assigned without locking while forward reads it on the strand, so it belongs before start().
void UdpRelay::set_filter(Filter filter) { state_->filter = std::move(filter); }

// Only the client-side loop starts here; each server-side loop starts with its session.
void UdpRelay::start() { asio::co_spawn(state_->strand, state_->from_clients(), asio::detached); }

void UdpRelay::stop() {
  // Posted because sockets and sessions are strand-only; the lambda's copy of state_ keeps the
  // state alive until close runs, even after the handle is gone.
  asio::post(state_->strand, [s = state_] { s->close(); });
}

void UdpRelay::set_impairment(Impairment both) {
  std::lock_guard lock(state_->mu);
  state_->impairment[0] = both;
  state_->impairment[1] = both;
}

void UdpRelay::set_impairment(Direction direction, Impairment impairment) {
  std::lock_guard lock(state_->mu);
  state_->impairment[slot(direction)] = impairment;
}

void UdpRelay::cut() { state_->cut.store(true); }

void UdpRelay::restore() { state_->cut.store(false); }

// The five counters are loaded one by one, so while traffic flows they may come from slightly
// different moments.
UdpRelay::Counters UdpRelay::counters(Direction direction) const {
  const auto& c = state_->counters[slot(direction)];
  return Counters{c.received.load(), c.forwarded.load(), c.dropped.load(), c.duplicated.load(),
                  c.delayed.load()};
}

std::size_t UdpRelay::clients() const { return state_->clients.load(); }

}  // namespace qorv::test

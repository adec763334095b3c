// UdpRelay: a user-space UDP relay for tests of datagram transports over a misbehaving path.
//
// Clients send to `address()`; the relay forwards each client's datagrams to the server from a
// socket of its own per client (so the server sees one source address per client, as behind a
// NAT) and the server's answers back to that client. Each direction can lose, duplicate and
// reorder datagrams; the choices come from a random generator seeded per direction, so a given
// arrival order always meets the same fate. A filter passes only chosen datagrams, `cut()` stops
// forwarding altogether (a path or peer that vanished without a word), and counters say what
// happened.
//
// Threading: the relay runs on a strand of the executor it is given. Its controls (impairment,
// cut, counters) may be used from any thread at any time; the filter is called on the relay's
// strand and must be set before `start()`.
//
// Lifetime: `stop()` closes the sockets and ends the forwarding; the destructor stops it too. The
// relay's state lives until the last of its pending operations has finished, so destroying the
// relay while the io_context still runs is safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace qorv::test {

class UdpRelay {
 public:
  enum class Direction { ToServer, ToClient };

  // What happens to the datagrams of one direction. Each datagram is first lost with probability
  // `loss`; one that survives is delayed by `reorder_delay` with probability `reorder` (so later
  // datagrams overtake it) and sent a second time with probability `duplicate`.
  struct Impairment {
    double loss = 0.0;
    double duplicate = 0.0;
    double reorder = 0.0;
    std::chrono::milliseconds reorder_delay{5};
  };

  // Returns whether the datagram goes on (before any impairment applies). `client` is the address
  // of the client whose path it travels; `index` counts the datagrams that arrived on that path in
  // that direction, from 0.
  using Filter =
      std::function<bool(Direction direction, const boost::asio::ip::udp::endpoint& client,
                         std::size_t index, std::span<const std::uint8_t> datagram)>;

  struct Counters {
    std::uint64_t received = 0;    // datagrams that arrived
    std::uint64_t forwarded = 0;   // datagrams sent on, duplicates included
    std::uint64_t dropped = 0;     // filtered out, lost or cut
    std::uint64_t duplicated = 0;  // sent twice
    std::uint64_t delayed = 0;     // held back to be overtaken
  };

  // Listens on the loopback address of the server's family; `seed` seeds both directions.
  UdpRelay(boost::asio::any_io_executor executor, boost::asio::ip::udp::endpoint server,
           std::uint64_t seed = 1);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // Where clients send.
  boost::asio::ip::udp::endpoint address() const;

  void set_filter(Filter filter);
  void start();
  void stop();

  void set_impairment(Impairment both);
  void set_impairment(Direction direction, Impairment impairment);
  // Drop everything from now on, both ways, until `restore()`.
  void cut();
  void restore();

  Counters counters(Direction direction) const;
  // Clients seen so far (distinct source addresses).
  std::size_t clients() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qorv::test

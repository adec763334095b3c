// The run loop of a host that runs out of memory, for the tests and fuzz targets that refuse
// allocations on one thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <new>

#include "runtime/async/parked.hpp"

namespace qorv::test {

// Runs every handler of `io` that is ready, then those they made ready, until none is left. As a
// host's run loop does, a handler that throws std::bad_alloc is passed over (`on_refused` is told)
// and the rest run on, and resumptions refused memory are queued again. Work that waits for
// something outside stays parked.
template <class OnRefused>
void poll_through_refusals(boost::asio::io_context& io, OnRefused on_refused) {
  if (io.stopped()) io.restart();
  for (;;) {
    try {
      runtime::async::retry_stalled_wakes(io);
      if (io.poll() == 0) return;
    } catch (const std::bad_alloc&) {
      on_refused();
    }
  }
}

}  // namespace qorv::test

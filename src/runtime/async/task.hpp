// Task<T>: the coroutine type of the run time, a Boost.Asio awaitable. The primitives of this
// folder need nothing else of the run time, so it lives here, below everything that uses it.
//
// Any thread; a task runs on the executor it was spawned or awaited on.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace qorv::runtime {

template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace qorv::runtime

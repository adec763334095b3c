// A UDP socket whose wait for readability costs no system call while nothing has arrived since the
// last read emptied the socket, and whose completion is never lost for want of memory.
//
// Asio's epoll reactor registers a socket once, edge-triggered, and keeps it registered; but a
// plain `async_wait(wait_read)` is started without a speculative attempt, and for those the reactor
// re-registers the descriptor (EPOLL_CTL_MOD) on every wait so that the kernel reports data that
// arrived while no wait was queued. Operations started speculatively skip that call once the
// reactor knows the socket is drained: it records, per descriptor, whether a readiness event has
// come in since an operation last reported the socket exhausted, and only then tries the operation
// at once instead of queueing it.
//
// `async_wait_readable(handler, drained)` starts such an operation when `drained`. Its attempt
// makes no system call: it completes (reporting the socket exhausted) and leaves the reading to the
// handler. The contract that makes that sound is the caller's: the handler reads until a read
// comes back short, so that the socket is empty when the next wait is queued. A caller that stops
// reading earlier passes `drained` false, and the wait is started like a plain `async_wait`, whose
// re-registration has the kernel check readiness again. Completions without data are possible and
// harmless (the first wait on a new socket is one): the read finds nothing.
//
// Handing a completed wait to the handler's executor allocates when that executor is a strand
// (Asio queues the handler there, and asks the type-erased inner executor for properties through
// the heap). Asio lets such a refusal out of the completion, and the handler goes with it. Here a
// handler that says it is still held (`held()`, see still_held) is kept instead: the completion is
// queued again on the context and tried anew on a later turn, so that a refused allocation delays
// the wait instead of ending it. The operation's memory comes from the handler's allocator, and is
// freed before the hand-over, so that the handler may start the next wait in the same memory.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/query.hpp>
#include <new>
#include <utility>

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && \
    !defined(BOOST_ASIO_WINDOWS) && !defined(BOOST_ASIO_DISABLE_EPOLL)
#define QORV_UDP_SOCKET_PERSISTENT_READ 1
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#endif

namespace qorv::quic::detail {

#ifdef QORV_UDP_SOCKET_PERSISTENT_READ

// Whether a completion handler is still held where it was made, for the retry above: a handler (or
// the target of an executor binder) answers through `held()`; any other is taken as gone.
template <typename Handler>
bool still_held(const Handler& handler) noexcept {
  if constexpr (requires { handler.get().held(); }) {
    return handler.get().held();
  } else if constexpr (requires { handler.held(); }) {
    return handler.held();
  } else {
    return false;
  }
}

// A reactor operation that completes as soon as the reactor runs it and tells the reactor the
// socket is exhausted (the handler takes what is there).
template <typename Handler, typename IoExecutor>
class ReadableOp : public boost::asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReadableOp);
  using Work = boost::asio::detail::handler_work<Handler, IoExecutor>;

  ReadableOp(boost::asio::detail::epoll_reactor& reactor, Handler& handler, const IoExecutor& io_ex)
      : reactor_op(boost::system::error_code(), &ReadableOp::do_perform, &ReadableOp::do_complete),
        reactor_(reactor),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  // A completion whose hand-over was refused, queued again with its handler and work.
  ReadableOp(boost::asio::detail::epoll_reactor& reactor, Handler& handler, Work&& work,
             const boost::system::error_code& ec)
      : reactor_op(ec, &ReadableOp::do_perform, &ReadableOp::do_complete),
        reactor_(reactor),
        handler_(std::move(handler)),
        work_(std::move(work)) {}

  static status do_perform(reactor_op*) { return done_and_exhausted; }

  // `owner` is null when the io_context is destroyed with the operation queued: the handler is
  // then destroyed without being called.
  static void do_complete(void* owner, boost::asio::detail::operation* base,
                          const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<ReadableOp*>(base);
    boost::asio::detail::epoll_reactor& reactor = o->reactor_;
    ptr p = {boost::asio::detail::addressof(o->handler_), o, o};
    Work w(std::move(o->work_));
    // The handler is moved out so that the operation's memory is freed before the call.
    boost::asio::detail::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
    p.h = boost::asio::detail::addressof(handler.handler_);
    p.reset();
    if (!owner) return;
    boost::asio::detail::fenced_block b(boost::asio::detail::fenced_block::half);
    try {
      w.complete(handler, handler.handler_);
    } catch (const std::bad_alloc&) {
      if (!still_held(handler.handler_)) throw;
      // Refused on the way to the handler's executor, with the handler still here: queued again
      // in the memory just freed (the handler's allocator gives it back first).
      ptr again = {boost::asio::detail::addressof(handler.handler_),
                   ptr::allocate(handler.handler_), 0};
      again.p = new (again.v) ReadableOp(reactor, handler.handler_, std::move(w), handler.arg1_);
      reactor.post_immediate_completion(again.p, false);
      again.v = again.p = 0;
    }
  }

 private:
  boost::asio::detail::epoll_reactor& reactor_;
  Handler handler_;
  Work work_;
};

#endif

class UdpSocket : public boost::asio::ip::udp::socket {
 public:
  using boost::asio::ip::udp::socket::basic_datagram_socket;

  // Calls `handler(error_code)` when the socket may have data (see the top of this file for the
  // caller's part and `drained`). A closed socket completes it with operation_aborted or
  // bad_descriptor. Meant to be called from the handler of the previous wait (or another handler
  // run by the io_context).
  template <typename Handler>
  void async_wait_readable(Handler handler, bool drained = true) {
#ifdef QORV_UDP_SOCKET_PERSISTENT_READ
    namespace ad = boost::asio::detail;
    using IoExecutor = boost::asio::ip::udp::socket::executor_type;
    using Op = ReadableOp<Handler, IoExecutor>;
    if (reactor_ == nullptr) {
      reactor_ = &boost::asio::use_service<ad::epoll_reactor>(
          boost::asio::query(get_executor(), boost::asio::execution::context));
    }
    // Not flagged as a continuation: when the wait completes at once (data came in while no wait
    // was queued), its handler goes to the shared queue where an idle thread may take it, as for
    // asio's own waits (kept on this thread, it measured slower).
    const bool is_continuation = false;
    typename Op::ptr p = {ad::addressof(handler), Op::ptr::allocate(handler), 0};
    p.p = new (p.v) Op(*reactor_, handler, impl_.get_executor());
    auto& impl = impl_.get_implementation();
    reactor_->start_op(ad::epoll_reactor::read_op, impl.socket_, impl.reactor_data_, p.p,
                       is_continuation, drained);
    p.v = p.p = 0;
#else
    (void)drained;
    async_wait(boost::asio::socket_base::wait_read, std::move(handler));
#endif
  }

 private:
#ifdef QORV_UDP_SOCKET_PERSISTENT_READ
  boost::asio::detail::epoll_reactor* reactor_ = nullptr;
#endif
};

}  // namespace qorv::quic::detail

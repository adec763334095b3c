#include "runtime/multiplex.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <set>
#include <utility>

#include "core/header.hpp"
#include "core/message_table.hpp"
#include "core/text.hpp"
#include "runtime/async/caller_turn.hpp"
#include "runtime/async/parked.hpp"

namespace qorv::runtime {
namespace {

constexpr std::string_view kCommandChannelClosed = "connection driver command channel closed";
constexpr std::string_view kDroppedWrite = "connection driver dropped write completion";
constexpr std::string_view kDroppedRegister = "connection driver dropped register completion";
constexpr std::string_view kDroppedClose = "connection driver dropped close completion";
constexpr std::string_view kControlClosed = "connection driver control channel closed";
constexpr std::string_view kSessionChannelClosed = "session event channel closed";
constexpr std::string_view kSessionTransportClosed = "session transport is closed";
constexpr std::string_view kSessionReadInProgress = "session transport read already in progress";
constexpr std::string_view kPendingLimit = "pre-registration packet buffer limit exceeded";
constexpr std::string_view kPendingOverflow = "pre-registration packet byte count overflowed";

// A queue the driver fills holds at most this much before the driver stops reading (the figures of
// the pre-registration hold).
constexpr std::size_t kMaxQueuedPackets = PendingSessionPackets::kMaxPackets;
constexpr std::size_t kMaxQueuedBytes = PendingSessionPackets::kMaxBytes;

// A frame counts 40 + metadata + body bytes, as in the pre-registration hold; a failure nothing.
std::size_t event_weight(const DriverEvent& event) {
  const auto* packet = std::get_if<RuntimePacket>(&event);
  if (packet == nullptr) return 0;
  return std::size_t{CommonHeader::size} + packet->header.meta_len + packet->header.body_len;
}

// True when code of a coroutine on `executor` may as well run on `strand`: a plain executor of the
// strand's own io_context promises no order among its handlers, so nothing relies on it. A strand
// (another one than `strand`) or any other executor keeps its code on its own.
bool may_run_on(const boost::asio::any_io_executor& executor, const WorkStrand& strand) {
  const auto* plain = executor.target<boost::asio::io_context::executor_type>();
  if (plain == nullptr) return false;
  auto& context =
      boost::asio::query(strand.get_inner_executor(),
                         boost::asio::execution::context_as<boost::asio::execution_context&>);
  return &static_cast<boost::asio::execution_context&>(plain->context()) == &context;
}

bool is_session_open_ack(const CommonHeader& header) {
  return header.message_type == MessageType::SessionOpenAck;
}

// Waits for a one-shot reply and turns it into the caller's result.
Task<Result<void>> await_reply(async::OneShotReceiver<DriverReply> answer,
                               RuntimeTransportKind kind, std::string_view dropped_text) {
  auto reply = co_await answer.receive();
  if (!reply) co_return unexpected(RuntimeError::transport_closed(kind, std::string(dropped_text)));
  if (!*reply) co_return unexpected(reply->error().to_error());
  co_return Result<void>{};
}

// How a command interrupts the driver's wait for a frame. The driver coroutine runs on `strand`
// with `signal` bound to its cancellation slot. Before it waits on a read it arms a watch on the
// command queue with a fresh token; a command (or the end of the queue) fires the watch, which
// defers to the strand and, if the read armed with that token is still pending, cancels it through
// the driver's slot (unless `serve` carried out every waiting command and armed the watch again).
// A token that no longer matches (the read completed first) cancels nothing, so a late wake-up
// never reaches a later read or any other wait of the driver. The driver's writer task, on the same
// strand, abandons the pending read the same way when the driver must act on its outcome.
struct Wake {
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  explicit Wake(Strand s) : strand(std::move(s)) {}

  Strand strand;
  // The rest is touched on `strand` only.
  boost::asio::cancellation_signal signal;
  std::uint64_t pending_read = 0;  // token of the read now pending, 0 when none
  std::uint64_t last_token = 0;
  // Set while the driver lives: takes on, while the read armed with the token stays pending, the
  // waiting commands that are writes; true when it did so for every waiting command and armed the
  // watch again.
  std::function<bool(std::uint64_t)> serve;
  // What `serve` threw (for want of memory, say), for the driver to rethrow once its read is
  // abandoned: a command it had taken may be lost, so the driver ends as when a step of its own
  // loop throws.
  std::exception_ptr fault;

  static void fire(const std::shared_ptr<Wake>& wake, std::uint64_t token) {
    boost::asio::defer(wake->strand, [wake, token] {
      if (wake->pending_read != token) return;
      try {
        if (wake->serve && wake->serve(token)) return;
      } catch (...) {
        wake->fault = std::current_exception();
      }
      wake->interrupt();
    });
  }

  // Abandons the read now pending, if any. On `strand` only.
  void interrupt() {
    if (pending_read == 0) return;
    pending_read = 0;
    signal.emit(boost::asio::cancellation_type::terminal);
  }
};

// The writes the driver has taken on but the transport has not finished. A write that cannot be
// handed over at once (the peer has not yet granted room for it) is written here by the lane's
// writer task on the driver's strand while the driver goes on reading: if both ends of a
// connection waited in such a write without reading, neither would ever grant the other room.
// Later writes queue behind it so frames still reach the transport in command order. Touched on
// the strand only.
struct WriteLane {
  std::shared_ptr<FramedTransport> transport;
  RuntimeTransportKind kind = RuntimeTransportKind::Quic;
  std::deque<DriverCommand::Write> queue;
  bool writing = false;  // the writer is busy with the queue
  // Wakes the parked writer; dropped when the driver ends, which ends the writer.
  async::QueueSender<bool> doorbell;
  bool stopped = false;  // the writer starts no further write (the driver failed or ended)
  // The reply of the write now in progress; the driver takes it to answer the write itself when it
  // ends before the write does.
  std::optional<async::OneShotSender<DriverReply>> in_flight;
  // Its bytes in the write lane, given back before it is answered (so that the caller, answered,
  // finds them gone) or when the driver answers it itself.
  WriteLaneTicket in_flight_ticket;
  // The failure of the write that stopped the writer, for the driver to act on.
  std::optional<DriverFailure> failure;
  // Set while the driver waits for the lane to empty: the writer then wakes it when done.
  bool wake_when_idle = false;
  std::optional<async::OneShotSender<bool>> idle_notice;

  bool idle() const noexcept { return !writing && queue.empty(); }
};

// What a connection ends with when a step of its driver could not be carried out for want of
// memory. Short enough to be kept without an allocation of its own.
constexpr std::string_view kOutOfMemory = "out of memory";

DriverFailure out_of_memory(RuntimeTransportKind kind) {
  return DriverFailure{std::string(kOutOfMemory), kind};
}

// True for the exception now being handled when it is a refused allocation.
bool refused_allocation() { return async::detail::is_refused_allocation(std::current_exception()); }

Task<DriverReply> write_one(FramedTransport& transport, RuntimePacket packet,
                            RuntimeTransportKind kind) {
  DriverReply reply;
  try {
    // The command owns the frame: the transport may keep its buffers instead of copying them.
    auto op = transport.write_packet_owned(std::move(packet));
    auto written = co_await std::move(op);
    if (!written) reply = unexpected(DriverFailure::from_error(kind, written.error()));
  } catch (const std::exception& e) {
    // A fault in a transport implementation fails the write like any write error.
    reply = unexpected(refused_allocation() ? out_of_memory(kind) : DriverFailure{e.what(), kind});
  }
  co_return reply;
}

// Stops the lane as a failed write does, for a step of the writer that could not be carried out
// for want of memory: the write in progress, if any, is answered with the failure, and the driver,
// woken by the writer, ends the connection with it. Allocates nothing.
void stop_for_want_of_memory(WriteLane& lane) noexcept {
  lane.stopped = true;
  if (!lane.failure) lane.failure = out_of_memory(lane.kind);
  lane.in_flight_ticket.reset();
  if (lane.in_flight) {
    auto reply = std::move(*lane.in_flight);
    lane.in_flight.reset();
    try {
      reply.send(unexpected(*lane.failure));
    } catch (...) {
      // Its waiter could not be woken; it learns of the end with the connection.
    }
  }
}

// The lane's one writer: parked while the lane is empty, it writes the queue in order until it is
// empty, the lane is stopped or a write fails. It ends when the driver lets go of the doorbell. A
// driver that ends while a write is in progress answers that write itself and drops the transport
// (which ends the write, see FramedTransport); the writer then discards the write's outcome. A step
// that finds no memory (a write, an answer, the wait for the doorbell) stops the lane as a failed
// write would; a writer whose lane has stopped and that cannot wait for the doorbell any more
// ends at once, the driver having been told.
Task<void> run_writer(std::shared_ptr<WriteLane> lane, async::QueueReceiver<bool> doorbell,
                      std::shared_ptr<Wake> wake) {
  for (;;) {
    bool parking = false;
    try {
      if (lane->stopped || lane->queue.empty()) {
        parking = true;
        lane->writing = false;
        if (lane->idle_notice) {
          lane->idle_notice->send(true);
          lane->idle_notice.reset();
        }
        if (lane->failure || lane->wake_when_idle) wake->interrupt();
        if (!co_await doorbell.receive()) co_return;
        continue;
      }
      lane->writing = true;
      DriverCommand::Write write = std::move(lane->queue.front());
      lane->queue.pop_front();
      lane->in_flight = std::move(write.reply);
      lane->in_flight_ticket = std::move(write.ticket);
      auto op = write_one(*lane->transport, std::move(write.packet), lane->kind);
      auto written = co_await std::move(op);
      if (!lane->in_flight) continue;  // the driver ended meanwhile and answered it
      lane->in_flight_ticket.reset();
      std::exchange(lane->in_flight, std::nullopt)->send(written);
      if (!written) {
        lane->failure = std::move(written).error();
        lane->stopped = true;
      }
    } catch (...) {
      if (!refused_allocation()) throw;
      if (parking && lane->failure) co_return;
      stop_for_want_of_memory(*lane);
    }
  }
}

// The driver's state; lives in the driver task (and its strand) only, so nothing in it needs a
// lock. Members are declared so that destruction drops them in the order the driver lets go at its
// end: held frames, announced ids, session queues, the control sender, the command receiver, the
// writes not yet started, the transport.
class Driver {
 public:
  Driver(DriverStart start, std::shared_ptr<Wake> wake)
      : door_(std::move(start.door)),
        transport_(std::move(start.transport)),
        lane_(std::make_shared<WriteLane>()),
        commands_(std::move(start.commands)),
        control_(std::move(start.control)),
        kind_(start.transport_kind),
        side_(start.side),
        connection_scope_(std::move(start.connection_scope)),
        on_work_strand_(transport_->work_strand().has_value()),
        wake_(std::move(wake)) {
    // Everything that may fail for want of memory comes before the writer starts: a driver that
    // cannot be made leaves nothing running, and nothing that points at it.
    lane_->transport = transport_;
    lane_->kind = kind_;
    auto [doorbell, rung] = async::Queue<bool>::make();
    lane_->doorbell = std::move(doorbell);
    commands_.set_watcher([wake = wake_](std::uint64_t token) { Wake::fire(wake, token); });
    auto [drained_sender, drained] = async::Queue<bool>::make();
    drained_ = std::move(drained);
    gauge_ = std::make_shared<async::QueueGauge>(
        [drained_sender = std::move(drained_sender)] { drained_sender.send(true); });
    control_.meter(meter());
    // The writer runs here until it parks on the doorbell. A spawn that throws leaves no writer
    // behind: Asio fails before the writer starts, or after it has ended.
    boost::asio::co_spawn(wake_->strand, run_writer(lane_, std::move(rung), wake_),
                          boost::asio::detached);
    // These two hold a function that fits in place: nothing is allocated.
    wake_->serve = [this](std::uint64_t token) { return serve_during_read(token); };
    door_->write = [this](DriverCommand::Write& write) { return write_from_strand(write); };
  }
  ~Driver() {
    door_->write = nullptr;
    wake_->serve = nullptr;
    if (lane_) {
      // Ended by a fault of the transport: a write in progress learns its reply was dropped.
      lane_->stopped = true;
      lane_->in_flight_ticket.reset();
      lane_->in_flight.reset();
      lane_->doorbell.reset();
      lane_->transport.reset();
    }
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  Task<void> run();

 private:
  enum class Next { Continue, End };

  Task<std::optional<Result<RuntimePacket>>> read_until_command(bool watch_commands, bool paused);
  bool must_pause();
  async::QueueMeter<DriverEvent> meter() const {
    return {kMaxQueuedPackets, kMaxQueuedBytes, &event_weight, gauge_};
  }
  async::TryReceived<DriverCommand> next_command();
  bool serve_during_read(std::uint64_t token);
  Task<Next> handle(DriverCommand command);
  void handle_write(DriverCommand::Write write);
  void take_write(DriverCommand::Write write);
  bool write_from_strand(DriverCommand::Write& write);
  Next handle_register(DriverCommand::Register registration);
  Task<Next> begin_close(std::optional<DriverCommand::Close> close);
  Task<void> finish_close();
  Task<void> close_failed();
  Task<void> lane_idle();
  Task<Next> route(Result<RuntimePacket> read);
  Task<Next> send_control(RuntimePacket packet);
  void record(DriverFailure failure);
  void broadcast(const DriverFailure& failure);
  void forget(std::uint32_t session_id);
  void end();

  DriverFailure failure_text(std::string text) const {
    return DriverFailure{std::move(text), kind_};
  }

  // Shared with the sessions; its `write` points here while the driver lives.
  std::shared_ptr<DriverDoor> door_;
  std::shared_ptr<FramedTransport> transport_;
  std::shared_ptr<WriteLane> lane_;
  async::QueueReceiver<DriverCommand> commands_;
  async::QueueSender<DriverEvent> control_;
  std::map<std::uint32_t, async::QueueSender<DriverEvent>> sessions_;
  std::set<std::uint32_t> announced_;
  std::map<std::uint32_t, PendingSessionPackets> pending_;
  // What `pending_` holds across all ids, capped like one id's hold.
  std::size_t pending_packets_ = 0;
  std::uint64_t pending_bytes_ = 0;
  RetiredSessionIds retired_;
  // Counts the queues the driver fills that are over their limits; while any is, the driver reads
  // nothing, so the transport's flow control holds the peer back. `drained_` rings when the last
  // one has been drained back within its limits.
  std::shared_ptr<async::QueueGauge> gauge_;
  async::QueueReceiver<bool> drained_;
  std::optional<DriverFailure> failure_;
  // The failure that ended the driver without being recorded (a refused hold).
  std::optional<DriverFailure> ended_by_;
  // A command taken from the queue during a read that needs the driver itself; it goes first.
  std::optional<DriverCommand> held_;
  // Set once the driver is to close the transport as soon as the writes it took on are done: it
  // takes no more commands, and reads on so that those writes can finish. `close_` is the Close
  // command to answer, if one asked for it.
  bool closing_ = false;
  std::optional<DriverCommand::Close> close_;
  RuntimeTransportKind kind_;
  ConnectionSide side_;
  std::shared_ptr<ConnectionScopeFrames> connection_scope_;
  bool on_work_strand_;
  std::shared_ptr<Wake> wake_;
};

Task<void> Driver::run() {
  // Set after a command was carried out: its caller (and others like it) often queues the next
  // command as soon as it has the reply, so the driver lets the callers it just answered run once
  // before it starts a read that such a command would only abandon again.
  bool answered = false;
  for (;;) {
    if (lane_->failure && !failure_) {
      // A write failed: every waiter learns it, and the transport is dropped without a close.
      broadcast(*lane_->failure);
      break;
    }

    if (failure_) {
      if (closing_) {
        co_await close_failed();
        break;
      }
      // Failed: no more reads; commands only, until a Close or the last holder goes.
      auto command = co_await commands_.receive();
      if (!command) {
        co_await lane_idle();
        co_await finish_close();
        break;
      }
      if (co_await handle(std::move(*command)) == Next::End) break;
      continue;
    }

    if (closing_) {
      if (lane_->idle()) {
        co_await finish_close();
        break;
      }
    } else {
      // A command that is already waiting goes before any frame, without starting a read.
      auto ready = next_command();
      if (ready.status == async::ReceiveStatus::Item) {
        if (co_await handle(std::move(*ready.item)) == Next::End) break;
        answered = true;
        continue;
      }
      if (ready.status == async::ReceiveStatus::Ended) {
        if (co_await begin_close(std::nullopt) == Next::End) break;
        continue;
      }
    }

    // While a queue the driver fills is over its limits, nothing is read until its reader has
    // drained it (commands are still served).
    if (must_pause()) {
      (void)co_await read_until_command(!closing_, true);
      continue;
    }

    // A frame the transport already holds is taken without starting a wait (a read that completes
    // at once); commands were looked at first.
    auto buffered = transport_->try_read_packet();
    if (!buffered || *buffered) {
      Result<RuntimePacket> read =
          buffered ? Result<RuntimePacket>(std::move(**buffered))
                   : Result<RuntimePacket>(unexpected(std::move(buffered).error()));
      if (co_await route(std::move(read)) == Next::End) break;
      continue;
    }

    if (answered) {
      answered = false;
      co_await boost::asio::defer(boost::asio::use_awaitable);
      continue;
    }

    // Otherwise wait for a frame until a command comes (or, while closing, until the writes are
    // done). A read abandoned for a command loses nothing (the transport keeps what it had taken);
    // a frame that completed in the same instant as a command is routed right after the command.
    auto read = co_await read_until_command(!closing_, false);
    if (!closing_) {
      auto waiting = next_command();
      if (waiting.status == async::ReceiveStatus::Item) {
        if (co_await handle(std::move(*waiting.item)) == Next::End) break;
        answered = true;
      } else if (waiting.status == async::ReceiveStatus::Ended) {
        if (co_await begin_close(std::nullopt) == Next::End) break;
      }
    }
    if (read) {
      if (co_await route(std::move(*read)) == Next::End) break;
    }
  }
  end();
}

// True while a queue the driver fills is over its limits; rings of the drain bell that came before
// this look are used up.
bool Driver::must_pause() {
  if (!gauge_->any_over()) return false;
  while (drained_.try_receive().status == async::ReceiveStatus::Item) {
  }
  return gauge_->any_over();
}

// One read of the transport (or, when `paused`, a wait until the queues are drained), abandoned as
// soon as a command the read must not overlap is queued or the command queue ends (when
// `watch_commands`), or the writer wakes the driver: the read's result, or nothing when it was
// abandoned, paused, or a command was already there.
Task<std::optional<Result<RuntimePacket>>> Driver::read_until_command(bool watch_commands,
                                                                      bool paused) {
  const std::uint64_t token = ++wake_->last_token;
  if (watch_commands && !commands_.arm_watch(token)) co_return std::nullopt;
  wake_->pending_read = token;
  std::optional<Result<RuntimePacket>> read;
  std::exception_ptr fault;
  try {
    if (paused) {
      (void)co_await drained_.receive();
    } else {
      read.emplace(co_await transport_->read_packet());
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) fault = std::current_exception();
  } catch (...) {
    fault = std::current_exception();
  }
  wake_->pending_read = 0;
  if (!fault) fault = std::exchange(wake_->fault, nullptr);
  if (watch_commands) commands_.disarm_watch();
  // A cancellation that reached the read, or came just as it completed, must not abort the
  // driver's next wait.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    co_await boost::asio::this_coro::reset_cancellation_state();
  }
  if (fault) std::rethrow_exception(fault);
  co_return read;
}

async::TryReceived<DriverCommand> Driver::next_command() {
  if (held_) {
    async::TryReceived<DriverCommand> out{async::ReceiveStatus::Item, std::move(held_)};
    held_.reset();
    return out;
  }
  return commands_.try_receive();
}

// Runs on the driver's strand while the driver waits in the read armed with `token`. Writes are
// taken on here, in queue order, so the read is not abandoned for them; the first other command
// is held for the driver, and the read is then abandoned as usual.
bool Driver::serve_during_read(std::uint64_t token) {
  for (;;) {
    auto ready = commands_.try_receive();
    if (ready.status == async::ReceiveStatus::Empty) {
      if (commands_.arm_watch(token)) return true;
      continue;  // a command came in the meantime
    }
    if (ready.status == async::ReceiveStatus::Ended) return false;
    auto* write = std::get_if<DriverCommand::Write>(&ready.item->op);
    if (write == nullptr) {
      held_ = std::move(ready.item);
      return false;
    }
    take_write(std::move(*write));
  }
}

Task<Driver::Next> Driver::handle(DriverCommand command) {
  if (auto* write = std::get_if<DriverCommand::Write>(&command.op)) {
    handle_write(std::move(*write));
    co_return Next::Continue;
  }
  if (auto* registration = std::get_if<DriverCommand::Register>(&command.op)) {
    co_return handle_register(std::move(*registration));
  }
  if (auto* unregister = std::get_if<DriverCommand::Unregister>(&command.op)) {
    forget(unregister->session_id);
    co_return Next::Continue;
  }
  auto& close = std::get<DriverCommand::Close>(command.op);
  if (failure_) {
    // Failed: answered with the failure; the transport is dropped without a close.
    close.reply.send(unexpected(*failure_));
    co_return Next::End;
  }
  co_return co_await begin_close(std::move(close));
}

void Driver::handle_write(DriverCommand::Write write) {
  if (failure_) {
    write.ticket.reset();
    write.reply.send(unexpected(*failure_));
    return;
  }
  take_write(std::move(write));
}

// Hands the frame to the transport at once when nothing is queued before it and the transport
// takes it without waiting; otherwise queues it in the lane, waking the writer if it is parked.
void Driver::take_write(DriverCommand::Write write) {
  const auto& header = write.packet.header;
  if (is_session_open_ack(header) && header.session_id != 0) announced_.insert(header.session_id);
  if (!lane_->stopped && lane_->idle() && on_work_strand_ &&
      transport_->try_write_packet_owned(write.packet)) {
    write.ticket.reset();
    write.reply.send(DriverReply{});
    return;
  }
  const bool ring = lane_->idle() && !lane_->stopped;
  lane_->queue.push_back(std::move(write));
  if (ring) lane_->doorbell.send(true);
}

// A session's write made on the driver's strand, taken without the command queue when that keeps
// the order of the calls: nothing may wait in the queue (or be held) before it. A closing or failed
// driver leaves the write to the queue, which answers it as before.
bool Driver::write_from_strand(DriverCommand::Write& write) {
  if (closing_ || failure_ || held_ || !lane_ || lane_->stopped || lane_->failure) return false;
  if (commands_.size() != 0) return false;
  take_write(std::move(write));
  return true;
}

Driver::Next Driver::handle_register(DriverCommand::Register registration) {
  const std::uint32_t id = registration.session_id;
  if (const auto known = sessions_.find(id); known != sessions_.end()) {
    if (!known->second.is_closed()) {
      registration.reply.send(
          unexpected(failure_text("session " + dec(id) + " is already registered")));
      return Next::Continue;  // the caller's queue ends with `registration.events`
    }
    // Nobody reads that session's queue (the call that registered it gave up or failed after its
    // command was queued, or its transport went without a word): the new registration replaces it.
    sessions_.erase(known);
  }
  announced_.erase(id);
  retired_.forget(id);
  registration.events.meter(meter());
  if (auto held = pending_.extract(id)) {
    pending_packets_ -= held.mapped().size();
    pending_bytes_ -= held.mapped().byte_count();
    for (auto& packet : held.mapped().take()) {
      if (registration.events.send(DriverEvent(std::move(packet))) != async::SendStatus::Sent) {
        break;
      }
    }
  }
  if (failure_) registration.events.send(DriverEvent(*failure_));
  sessions_.emplace(id, std::move(registration.events));
  registration.reply.send(DriverReply{});
  return Next::Continue;
}

// Closes the transport now, or once the writes already taken on are done (the driver reading on
// meanwhile); `close` is answered then, when given.
Task<Driver::Next> Driver::begin_close(std::optional<DriverCommand::Close> close) {
  closing_ = true;
  close_ = std::move(close);
  // After a failed write the driver ends without a close; the next pass sees to that.
  if (lane_->failure || !lane_->idle()) {
    lane_->wake_when_idle = true;
    co_return Next::Continue;
  }
  co_await finish_close();
  co_return Next::End;
}

Task<void> Driver::finish_close() {
  auto closed = co_await transport_->close();
  if (!close_) co_return;
  if (closed) {
    close_->reply.send(DriverReply{});
  } else {
    close_->reply.send(unexpected(DriverFailure::from_error(kind_, closed.error())));
  }
}

// The connection failed while it was closing: a Close is answered with the failure and the
// transport dropped unclosed, as a Close in the failed state is; the end of the command queue still
// closes it once the writes in progress are done.
Task<void> Driver::close_failed() {
  if (close_) {
    close_->reply.send(unexpected(*failure_));
    co_return;
  }
  co_await lane_idle();
  co_await finish_close();
}

Task<void> Driver::lane_idle() {
  if (lane_->idle()) co_return;
  auto [notice, idle] = async::make_one_shot<bool>();
  lane_->idle_notice = std::move(notice);
  (void)co_await idle.receive();
}

Task<Driver::Next> Driver::route(Result<RuntimePacket> read) {
  if (!read) {
    record(DriverFailure::from_error(kind_, read.error()));
    co_return Next::Continue;
  }
  RuntimePacket& packet = *read;
  const std::uint32_t id = packet.header.session_id;
  const bool ack = is_session_open_ack(packet.header);
  // Only the server legitimately sends SESSION_OPEN_ACK, so only a client trusts one it reads.
  if (ack && id != 0 && side_ == ConnectionSide::Client) announced_.insert(id);

  if (id == 0) {
    // A client keeps only the newest connection-scope frame of each kind (ConnectionScopeFrames).
    if (side_ == ConnectionSide::Client &&
        ConnectionScopeFrames::holds(packet.header.message_type)) {
      connection_scope_->keep(std::move(packet));
      co_return Next::Continue;
    }
    co_return co_await send_control(std::move(packet));
  }

  if (auto session = sessions_.find(id); session != sessions_.end()) {
    // A session read waiting on this strand takes the frame at once, without a pass through the
    // scheduler; the session may write from there (see `write_from_strand`), which touches no
    // state this function relies on.
    if (session->second.send_inline(DriverEvent(std::move(packet))) != async::SendStatus::Sent) {
      forget(id);  // the session's reader is gone; the frame goes with it
    }
    co_return Next::Continue;
  }

  if (announced_.contains(id)) {
    if (ack) co_return co_await send_control(std::move(packet));
    // Every id's hold counts against one cap too, or a peer could make this side hold frames for
    // any number of ids it announced.
    const std::uint64_t weight =
        std::uint64_t{CommonHeader::size} + packet.header.meta_len + packet.header.body_len;
    auto& hold = pending_[id];
    const auto before = hold.byte_count();
    const bool over_cap =
        pending_packets_ >= kMaxQueuedPackets || pending_bytes_ + weight > kMaxQueuedBytes;
    // A frame whose count overflows is refused by the id's own hold, with its own text.
    auto held = over_cap && weight <= 0xFFFF'FFFFu
                    ? expected<void, std::string_view>(unexpected(kPendingLimit))
                    : hold.push(std::move(packet));
    if (held) {
      ++pending_packets_;
      pending_bytes_ += hold.byte_count() - before;
    }
    if (!held) {
      ended_by_ = failure_text(std::string(held.error()));
      broadcast(*ended_by_);
      co_return Next::End;  // not recorded; the transport is dropped without a close
    }
    co_return Next::Continue;
  }

  if (ack) co_return co_await send_control(std::move(packet));
  // The peer may still send for a session this side has ended before it learns of the end.
  if (retired_.contains(id)) co_return Next::Continue;
  record(failure_text("received packet for unknown session " + dec(id)));
  co_return Next::Continue;
}

Task<Driver::Next> Driver::send_control(RuntimePacket packet) {
  if (control_.send(DriverEvent(std::move(packet))) == async::SendStatus::Sent) {
    co_return Next::Continue;
  }
  // The connection object is gone. Without sessions nobody can use the connection any more.
  if (sessions_.empty() && !closing_) co_return co_await begin_close(std::nullopt);
  co_return Next::Continue;
}

// Enters the failed state: every waiter learns the failure, and writes not yet started fail with
// it as later ones will (a write already in progress finishes and answers for itself).
void Driver::record(DriverFailure failure) {
  broadcast(failure);
  lane_->stopped = true;
  for (auto& write : std::exchange(lane_->queue, {})) {
    write.ticket.reset();
    write.reply.send(unexpected(failure));
  }
  failure_ = std::move(failure);
}

void Driver::broadcast(const DriverFailure& failure) {
  control_.send(DriverEvent(failure));
  for (auto& [id, events] : sessions_) events.send(DriverEvent(failure));
}

void Driver::forget(std::uint32_t session_id) {
  if (sessions_.erase(session_id) != 0) retired_.remember(session_id);
  announced_.erase(session_id);
  if (auto held = pending_.extract(session_id)) {
    pending_packets_ -= held.mapped().size();
    pending_bytes_ -= held.mapped().byte_count();
  }
}

void Driver::end() {
  door_->write = nullptr;
  pending_.clear();
  announced_.clear();
  sessions_.clear();
  control_.reset();
  commands_.reset();
  // Writes not yet started are dropped. A write still in progress (only a failure ends the driver
  // before its writes are done) is answered with that failure and cut short by dropping the
  // transport: its data may never reach the peer, so it must not report success later.
  lane_->stopped = true;
  lane_->queue.clear();
  lane_->in_flight_ticket.reset();
  if (lane_->in_flight) {
    const auto& reason = failure_ ? failure_ : ended_by_;
    if (reason) lane_->in_flight->send(unexpected(*reason));
    lane_->in_flight.reset();
  }
  lane_->doorbell.reset();
  lane_->transport.reset();
  lane_.reset();
  transport_.reset();
  drained_.reset();
}

}  // namespace

RuntimeError write_lane_full_error() {
  return RuntimeError::unexpected_message("connection write queue exceeded its high-water mark");
}

bool WriteLaneBudget::try_take(std::uint64_t bytes) noexcept {
  std::uint64_t queued = queued_.load(std::memory_order_relaxed);
  for (;;) {
    // An empty lane takes any frame; otherwise the frame must fit below the mark.
    if (queued != 0 && (bytes > high_water_ || queued > high_water_ - bytes)) return false;
    if (queued_.compare_exchange_weak(queued, queued + bytes, std::memory_order_relaxed)) {
      return true;
    }
  }
}

bool ConnectionScopeFrames::holds(MessageType type) noexcept {
  return client_decodes(to_u8(type)) && connection_scope(to_u8(type));
}

void ConnectionScopeFrames::keep(RuntimePacket packet) {
  std::lock_guard lock(mutex_);
  const MessageType type = packet.header.message_type;
  latest_.insert_or_assign(type, std::move(packet));
  ++received_;
}

std::optional<RuntimePacket> ConnectionScopeFrames::latest(MessageType type) const {
  std::lock_guard lock(mutex_);
  const auto found = latest_.find(type);
  if (found == latest_.end()) return std::nullopt;
  return found->second;
}

std::uint64_t ConnectionScopeFrames::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

DriverFailure DriverFailure::from_error(RuntimeTransportKind kind, const RuntimeError& error) {
  return DriverFailure{error.message(), kind};
}

RuntimeError DriverFailure::to_error() const {
  return RuntimeError::transport_closed(transport_kind, message);
}

void RetiredSessionIds::remember(std::uint32_t id) {
  if (ids_.contains(id)) {
    // Moved to the newest place where it is: nothing allocates.
    const auto at = std::find(order_.begin(), order_.end(), id);
    std::rotate(at, std::next(at), order_.end());
    return;
  }
  // The id's node in the set is made first and spliced in once the order has taken the id, so a
  // refusal leaves both as they were.
  std::set<std::uint32_t> entry{id};
  order_.push_back(id);
  ids_.insert(entry.extract(entry.begin()));
  if (order_.size() > kMaxRemembered) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

void RetiredSessionIds::forget(std::uint32_t id) {
  if (ids_.erase(id) != 0) std::erase(order_, id);
}

expected<void, std::string_view> PendingSessionPackets::push(RuntimePacket packet) {
  constexpr std::uint64_t kU32Max = 0xFFFF'FFFFu;
  const std::uint64_t size = std::uint64_t{packet.header.meta_len} + packet.header.body_len;
  if (size > kU32Max || size + CommonHeader::size > kU32Max) return unexpected(kPendingOverflow);
  const std::uint64_t total = bytes_ + size + CommonHeader::size;
  if (total > kU32Max) return unexpected(kPendingOverflow);
  if (packets_.size() >= kMaxPackets || total > kMaxBytes) return unexpected(kPendingLimit);
  // Counted once it is kept.
  packets_.push_back(std::move(packet));
  bytes_ = static_cast<std::uint32_t>(total);
  return {};
}

namespace {

Task<void> drive(DriverStart start, std::shared_ptr<Wake> wake) {
  Driver driver(std::move(start), std::move(wake));
  try {
    co_await driver.run();
  } catch (const std::exception&) {
    // A fault in a transport implementation: the driver ends, and every waiter learns it from its
    // queue ending or its reply being dropped when `driver` goes.
  }
}

}  // namespace

Task<void> run_driver(DriverStart start) {
  // On the transport's own strand when it has one: the driver's reads, writes and their
  // completions then stay on one strand, where a hand-off to another thread would cost a wake-up
  // of that thread each time.
  auto placed = start.transport->work_strand();
  auto executor = co_await boost::asio::this_coro::executor;
  // Otherwise on a strand of its own over the context's executor, not over the strand the first
  // user of the connection happened to run on (one side of a race, say): a strand over a strand
  // passes each of the driver's steps through both queues, and every property Asio asks of the
  // driver's executor copies the pair to the heap.
  if (const auto* outer = executor.target<WorkStrand>()) executor = outer->get_inner_executor();
  auto wake =
      std::make_shared<Wake>(placed ? std::move(*placed) : boost::asio::make_strand(executor));
  auto slot = wake->signal.slot();
  auto strand = wake->strand;
  start.door->strand = strand;
  start.door->strand_executor.emplace(strand);
  // The driver's coroutine uses the signal in `wake` (through its cancellation slot) until its
  // last step, after the driver has let go of `wake` and while the writer task may let go of it
  // too; the completion handler keeps it until that step is over on the strand.
  auto done = [wake](std::exception_ptr) mutable {
    auto on = wake->strand;
    boost::asio::post(on, [keep = std::move(wake)] {});
  };
  boost::asio::co_spawn(strand, drive(std::move(start), wake),
                        boost::asio::bind_cancellation_slot(slot, std::move(done)));
}

MultiplexedConnection::MultiplexedConnection(std::unique_ptr<FramedTransport> transport,
                                             ConnectionSide side, DriverSettings settings)
    : control_(std::make_shared<ControlSlot>()),
      start_(std::make_shared<StartSlot>()),
      lane_budget_(std::make_shared<WriteLaneBudget>(settings.write_high_water.value_or(
          transport->send_high_water().value_or(kDefaultSendHighWater)))),
      transport_kind_(transport->transport_kind()),
      side_(side) {
  auto [command_sender, command_receiver] = async::Queue<DriverCommand>::make();
  auto [control_sender, control_receiver] = async::Queue<DriverEvent>::make();
  commands_ = std::move(command_sender);
  control_->receiver = std::move(control_receiver);
  start_->start = DriverStart{std::move(transport), std::move(command_receiver),
                              std::move(control_sender), transport_kind_, side_};
  door_ = start_->start->door;
  connection_scope_ = start_->start->connection_scope;
}

RuntimeError MultiplexedConnection::closed_error(std::string_view text) const {
  return RuntimeError::transport_closed(transport_kind_, std::string(text));
}

Task<void> MultiplexedConnection::ensure_started() {
  if (start_->started.load(std::memory_order_acquire)) co_return;
  std::optional<DriverStart> taken;
  {
    auto guard = co_await start_->mutex.lock();
    taken.swap(start_->start);
    start_->started.store(true, std::memory_order_release);
  }
  if (taken) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, run_driver(std::move(*taken)), boost::asio::detached);
  }
}

Task<Result<void>> MultiplexedConnection::write_packet(RuntimePacket packet) {
  if (!start_->started.load(std::memory_order_acquire)) co_await ensure_started();
  auto [reply, answer] = async::make_one_shot<DriverReply>();
  // The connection's own writes are counted in the lane but never refused (see the header).
  const std::uint64_t weight = packet.wire_size();
  lane_budget_->take(weight);
  if (commands_.send(DriverCommand{DriverCommand::Write{std::move(packet), std::move(reply),
                                                        WriteLaneTicket(lane_budget_, weight)}}) !=
      async::SendStatus::Sent) {
    co_return unexpected(closed_error(kCommandChannelClosed));
  }
  co_return co_await await_reply(std::move(answer), transport_kind_, kDroppedWrite);
}

Task<Result<RuntimePacket>> MultiplexedConnection::read_control_packet() {
  if (!start_->started.load(std::memory_order_acquire)) co_await ensure_started();
  auto control = control_;
  std::optional<DriverEvent> event;
  {
    auto guard = co_await control->mutex.lock();
    event = co_await control->receiver.receive();
  }
  if (!event) co_return unexpected(closed_error(kControlClosed));
  if (auto* failure = std::get_if<DriverFailure>(&*event)) {
    co_return unexpected(failure->to_error());
  }
  co_return std::move(std::get<RuntimePacket>(*event));
}

Task<Result<std::unique_ptr<MultiplexedSessionTransport>>> MultiplexedConnection::register_session(
    std::uint32_t session_id) {
  if (session_id == 0) {
    co_return unexpected(
        RuntimeError::unexpected_message("multiplexed session id must be non-zero"));
  }
  if (!start_->started.load(std::memory_order_acquire)) co_await ensure_started();
  auto [events_sender, events_receiver] = async::Queue<DriverEvent>::make();
  auto [reply, answer] = async::make_one_shot<DriverReply>();
  if (commands_.send(DriverCommand{DriverCommand::Register{
          session_id, std::move(events_sender), std::move(reply)}}) != async::SendStatus::Sent) {
    co_return unexpected(closed_error(kCommandChannelClosed));
  }
  auto registered = co_await await_reply(std::move(answer), transport_kind_, kDroppedRegister);
  if (!registered) co_return unexpected(std::move(registered).error());
  co_return std::make_unique<MultiplexedSessionTransport>(
      session_id, commands_, std::move(events_receiver), transport_kind_, door_, lane_budget_);
}

Task<Result<void>> MultiplexedConnection::close() {
  if (!start_->started.load(std::memory_order_acquire)) co_await ensure_started();
  auto [reply, answer] = async::make_one_shot<DriverReply>();
  if (commands_.send(DriverCommand{DriverCommand::Close{std::move(reply)}}) !=
      async::SendStatus::Sent) {
    co_return unexpected(closed_error(kCommandChannelClosed));
  }
  co_return co_await await_reply(std::move(answer), transport_kind_, kDroppedClose);
}

MultiplexedSessionTransport::MultiplexedSessionTransport(
    std::uint32_t session_id, async::QueueSender<DriverCommand> commands,
    async::QueueReceiver<DriverEvent> events, RuntimeTransportKind transport_kind,
    std::shared_ptr<DriverDoor> door, std::shared_ptr<WriteLaneBudget> lane_budget)
    : session_id_(session_id),
      commands_(std::move(commands)),
      events_(std::move(events)),
      transport_kind_(transport_kind),
      door_(std::move(door)),
      lane_budget_(std::move(lane_budget)) {}

MultiplexedSessionTransport::~MultiplexedSessionTransport() { unregister(); }

RuntimeError MultiplexedSessionTransport::closed_error(std::string_view text) const {
  return RuntimeError::transport_closed(transport_kind_, std::string(text));
}

void MultiplexedSessionTransport::unregister() {
  if (closed_.exchange(true)) return;
  // A driver that has ended needs no Unregister; a failed send is fine. So is one that found no
  // memory: this runs in the destructor, which must not fail, and the driver forgets the session
  // at its next frame anyway, finding no reader on the session's queue.
  try {
    commands_.send(DriverCommand{DriverCommand::Unregister{session_id_}});
  } catch (...) {
  }
}

Result<RuntimePacket> MultiplexedSessionTransport::from_event(DriverEvent event) const {
  if (auto* failure = std::get_if<DriverFailure>(&event)) return unexpected(failure->to_error());
  return std::move(std::get<RuntimePacket>(event));
}

Result<std::optional<RuntimePacket>> MultiplexedSessionTransport::try_read_packet() {
  if (!events_) return unexpected(closed_error(kSessionChannelClosed));
  auto next = events_.try_receive();
  switch (next.status) {
    case async::ReceiveStatus::Empty:
      return std::optional<RuntimePacket>();
    case async::ReceiveStatus::Ended:
      events_.reset();
      return unexpected(closed_error(kSessionChannelClosed));
    case async::ReceiveStatus::Item:
      break;
  }
  auto packet = from_event(std::move(*next.item));
  if (!packet) return unexpected(std::move(packet).error());
  return std::optional<RuntimePacket>(std::move(*packet));
}

Task<Result<RuntimePacket>> MultiplexedSessionTransport::read_packet() {
  if (!events_) co_return unexpected(closed_error(kSessionChannelClosed));
  std::optional<DriverEvent> event;
  bool overlapping = false;
  try {
    // A read that waits resumes on the driver's strand, where the driver hands it the next frame
    // in place; the session then goes on there until it waits again (its writes meanwhile are
    // taken by the driver at once, see `write_packet_owned`), instead of crossing to its own
    // executor and back through the command queue.
    std::optional<boost::asio::any_io_executor> resume_on;
    if (door_ && door_->strand) {
      auto executor = co_await boost::asio::this_coro::executor;
      auto cancellation = co_await boost::asio::this_coro::cancellation_state;
      // Only a read nobody can abandon: a cancellation comes from the reader's own executor and
      // must not race with the read's completion on another one.
      if (!cancellation.slot().is_connected() && may_run_on(executor, *door_->strand)) {
        resume_on = door_->strand_executor;
      }
    }
    event = co_await events_.receive(std::move(resume_on));
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::already_started) throw;
    overlapping = true;
  }
  if (overlapping) co_return unexpected(RuntimeError::internal(kSessionReadInProgress));
  if (!event) {
    events_.reset();
    co_return unexpected(closed_error(kSessionChannelClosed));
  }
  co_return from_event(std::move(*event));
}

Task<Result<void>> MultiplexedSessionTransport::write_packet(const RuntimePacket& packet) {
  // The driver keeps the frame beyond this call: it gets a copy.
  auto op = write_packet_owned(packet);
  co_return co_await std::move(op);
}

std::optional<std::uint64_t> MultiplexedSessionTransport::send_high_water() const {
  if (!lane_budget_) return std::nullopt;
  return lane_budget_->high_water();
}

Result<void> MultiplexedSessionTransport::reserve_write_room(std::size_t bytes) {
  reserved_.reset();
  // A closed transport refuses the write itself, with its own error.
  if (!lane_budget_ || closed_.load()) return {};
  if (!lane_budget_->try_take(bytes)) return unexpected(write_lane_full_error());
  reserved_.emplace(lane_budget_, bytes);
  return {};
}

Task<Result<void>> MultiplexedSessionTransport::write(RuntimePacket packet, bool* handed_over) {
  // Room taken for this write is given back whatever becomes of it.
  std::optional<WriteLaneTicket> ticket = std::exchange(reserved_, std::nullopt);
  if (closed_.load()) co_return unexpected(closed_error(kSessionTransportClosed));
  // Decided before anything is queued and before the first wait, so a refused write has queued
  // nothing even when its caller gives up at once.
  if (lane_budget_) {
    const std::uint64_t weight = packet.wire_size();
    // A frame that ends the session is counted but never refused (see the header).
    const MessageType type = packet.header.message_type;
    const bool ends_session =
        type == MessageType::SessionClose || type == MessageType::SessionCloseAck;
    if (ticket) {
      ticket->resize(weight);
    } else if (ends_session) {
      lane_budget_->take(weight);
      ticket.emplace(lane_budget_, weight);
    } else if (lane_budget_->try_take(weight)) {
      ticket.emplace(lane_budget_, weight);
    } else {
      co_return unexpected(write_lane_full_error());
    }
  }
  auto [reply, answer] = async::make_one_shot<DriverReply>();
  DriverCommand::Write write{std::move(packet), std::move(reply),
                             ticket ? std::move(*ticket) : WriteLaneTicket()};
  // On the driver's strand the driver takes the write itself when nothing is queued before it;
  // so does a thread outside the run time (a host's blocking call) that finds the strand idle.
  const bool taken = door_ && door_->strand && write_through_door(write);
  bool unannounced = false;
  if (!taken) {
    async::SendStatus sent = async::SendStatus::Sent;
    try {
      sent = commands_.send(DriverCommand{std::move(write)});
    } catch (const async::QueuedUnannounced&) {
      // Queued, but the driver was not woken: it is told again below.
      if (handed_over == nullptr) throw;
      unannounced = true;
    }
    if (sent != async::SendStatus::Sent) co_return unexpected(closed_error(kCommandChannelClosed));
  }
  if (handed_over != nullptr) *handed_over = true;
  if (unannounced) {
    try {
      commands_.announce();
    } catch (const std::bad_alloc&) {
      // Still no memory to wake the driver: the frame goes out at its next wake-up (a frame read,
      // another command), and no answer can be awaited before that.
      co_return Result<void>{};
    }
  }
  // A write the driver took in place is usually answered already: no wait, and no coroutine frame
  // for one.
  if (taken) {
    if (auto now = answer.try_receive(); now.status == async::ReceiveStatus::Item) {
      if (!*now.item) co_return unexpected(now.item->error().to_error());
      co_return Result<void>{};
    }
  }
  if (handed_over == nullptr) {
    co_return co_await await_reply(std::move(answer), transport_kind_, kDroppedWrite);
  }
  // The frame is the driver's: only the abandonment of the wait leaves as an exception.
  try {
    co_return co_await await_reply(std::move(answer), transport_kind_, kDroppedWrite);
  } catch (...) {
    if (!refused_allocation()) throw;
  }
  co_return Result<void>{};
}

bool MultiplexedSessionTransport::write_through_door(DriverCommand::Write& write) {
  const WorkStrand& strand = *door_->strand;
  if (strand.running_in_this_thread()) return door_->write && door_->write(write);
  if (!async::may_take_turn(strand.get_inner_executor())) return false;
  // A caller turn: when the strand is idle the function runs here and now, holding the strand,
  // and hands the frame to the transport itself (which sends it from this thread); the driver's
  // coroutine, its writer and every completion stay on the run time's threads. When the strand is
  // busy the function is queued there and finds itself outside the turn: it touches nothing of
  // this call (which has gone on through the command queue by then).
  bool taken = false;
  {
    async::CallerTurn turn;
    boost::asio::dispatch(strand, [door = door_.get(), &write, &taken] {
      if (!async::in_caller_turn()) return;
      taken = door->write && door->write(write);
    });
  }
  return taken;
}

Task<Result<void>> MultiplexedSessionTransport::close() {
  unregister();
  co_return Result<void>{};
}

}  // namespace qorv::runtime

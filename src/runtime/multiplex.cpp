#include "runtime/multiplex.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include "core/header.hpp"
#include "core/text.hpp"
#include "runtime/async/race.hpp"

namespace qorv::runtime {
namespace {

constexpr std::string_view kCommandChannelClosed = "connection driver command channel closed";
constexpr std::string_view kDroppedWrite = "connection driver dropped write completion";
constexpr std::string_view kDroppedRegister = "connection driver dropped register completion";
constexpr std::string_view kDroppedClose = "connection driver dropped close completion";
constexpr std::string_view kControlClosed = "connection driver control channel closed";
constexpr std::string_view kSessionChannelClosed = "session event channel closed";
constexpr std::string_view kSessionTransportClosed = "session transport is closed";
constexpr std::string_view kPendingLimit = "pre-registration packet buffer limit exceeded";
constexpr std::string_view kPendingOverflow = "pre-registration packet byte count overflowed";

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

// The driver's state; lives in the driver task only, so nothing in it needs a lock. Members are
// declared so that destruction drops them in the order the driver lets go at its end: held frames,
// announced ids, session queues, the control sender, the command receiver, the transport.
class Driver {
 public:
  explicit Driver(DriverStart start)
      : transport_(std::move(start.transport)),
        commands_(std::move(start.commands)),
        control_(std::move(start.control)),
        kind_(start.transport_kind),
        side_(start.side) {}

  Task<void> run();

 private:
  enum class Next { Continue, End };

  Task<Next> handle(DriverCommand command);
  Task<Next> handle_write(DriverCommand::Write write);
  Next handle_register(DriverCommand::Register registration);
  Task<Next> handle_close(DriverCommand::Close close);
  Task<Next> route(Result<RuntimePacket> read);
  Task<Next> send_control(RuntimePacket packet);
  Task<void> close_quietly();
  void broadcast(const DriverFailure& failure);
  void forget(std::uint32_t session_id);
  void end();

  DriverFailure failure_text(std::string text) const {
    return DriverFailure{std::move(text), kind_};
  }

  std::unique_ptr<FramedTransport> transport_;
  async::QueueReceiver<DriverCommand> commands_;
  async::QueueSender<DriverEvent> control_;
  std::map<std::uint32_t, async::QueueSender<DriverEvent>> sessions_;
  std::set<std::uint32_t> announced_;
  std::map<std::uint32_t, PendingSessionPackets> pending_;
  std::optional<DriverFailure> failure_;
  RuntimeTransportKind kind_;
  ConnectionSide side_;
};

Task<void> Driver::run() {
  for (;;) {
    if (failure_) {
      // Failed: no more reads; commands only, until a Close or the last holder goes.
      auto command = co_await commands_.receive();
      if (!command) {
        co_await close_quietly();
        break;
      }
      if (co_await handle(std::move(*command)) == Next::End) break;
      continue;
    }

    // A command that is already waiting goes before any frame, without starting a read.
    auto ready = commands_.try_receive();
    if (ready.status == async::ReceiveStatus::Item) {
      if (co_await handle(std::move(*ready.item)) == Next::End) break;
      continue;
    }
    if (ready.status == async::ReceiveStatus::Ended) {
      co_await close_quietly();
      break;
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

    // Otherwise wait for whichever comes first. The loser is cancelled; the transport keeps what a
    // cancelled read had taken, and a frame that completed in the same instant as a command is
    // routed right after the command.
    auto outcome = co_await async::race(commands_.receive(), transport_->read_packet());
    if (outcome.first) {
      if (!*outcome.first) {
        co_await close_quietly();
        break;
      }
      if (co_await handle(std::move(**outcome.first)) == Next::End) break;
    }
    if (outcome.second) {
      if (co_await route(std::move(*outcome.second)) == Next::End) break;
    }
  }
  end();
}

Task<Driver::Next> Driver::handle(DriverCommand command) {
  if (auto* write = std::get_if<DriverCommand::Write>(&command.op)) {
    co_return co_await handle_write(std::move(*write));
  }
  if (auto* registration = std::get_if<DriverCommand::Register>(&command.op)) {
    co_return handle_register(std::move(*registration));
  }
  if (auto* unregister = std::get_if<DriverCommand::Unregister>(&command.op)) {
    forget(unregister->session_id);
    co_return Next::Continue;
  }
  co_return co_await handle_close(std::move(std::get<DriverCommand::Close>(command.op)));
}

Task<Driver::Next> Driver::handle_write(DriverCommand::Write write) {
  if (failure_) {
    write.reply.send(unexpected(*failure_));
    co_return Next::Continue;
  }
  const auto& header = write.packet.header;
  if (is_session_open_ack(header) && header.session_id != 0) announced_.insert(header.session_id);
  auto written = co_await transport_->write_packet(write.packet);
  if (written) {
    write.reply.send(DriverReply{});
    co_return Next::Continue;
  }
  // Not recorded: the driver ends, and the transport is dropped without a close.
  auto failure = DriverFailure::from_error(kind_, written.error());
  write.reply.send(unexpected(failure));
  broadcast(failure);
  co_return Next::End;
}

Driver::Next Driver::handle_register(DriverCommand::Register registration) {
  const std::uint32_t id = registration.session_id;
  if (sessions_.contains(id)) {
    registration.reply.send(
        unexpected(failure_text("session " + dec(id) + " is already registered")));
    return Next::Continue;  // the caller's queue ends with `registration.events`
  }
  announced_.erase(id);
  if (auto held = pending_.extract(id)) {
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

Task<Driver::Next> Driver::handle_close(DriverCommand::Close close) {
  if (failure_) {
    close.reply.send(unexpected(*failure_));
    co_return Next::End;
  }
  auto closed = co_await transport_->close();
  if (closed) {
    close.reply.send(DriverReply{});
  } else {
    close.reply.send(unexpected(DriverFailure::from_error(kind_, closed.error())));
  }
  co_return Next::End;
}

Task<Driver::Next> Driver::route(Result<RuntimePacket> read) {
  if (!read) {
    auto failure = DriverFailure::from_error(kind_, read.error());
    broadcast(failure);
    failure_ = std::move(failure);
    co_return Next::Continue;
  }
  RuntimePacket& packet = *read;
  const std::uint32_t id = packet.header.session_id;
  const bool ack = is_session_open_ack(packet.header);
  // Only the server legitimately sends SESSION_OPEN_ACK, so only a client trusts one it reads.
  if (ack && id != 0 && side_ == ConnectionSide::Client) announced_.insert(id);

  if (id == 0) co_return co_await send_control(std::move(packet));

  if (auto session = sessions_.find(id); session != sessions_.end()) {
    if (session->second.send(DriverEvent(std::move(packet))) != async::SendStatus::Sent) {
      forget(id);  // the session's reader is gone; the frame goes with it
    }
    co_return Next::Continue;
  }

  if (announced_.contains(id)) {
    if (ack) co_return co_await send_control(std::move(packet));
    auto held = pending_[id].push(std::move(packet));
    if (!held) {
      broadcast(failure_text(std::string(held.error())));
      co_return Next::End;  // not recorded; the transport is dropped without a close
    }
    co_return Next::Continue;
  }

  if (ack) co_return co_await send_control(std::move(packet));
  auto failure = failure_text("received packet for unknown session " + dec(id));
  broadcast(failure);
  failure_ = std::move(failure);
  co_return Next::Continue;
}

Task<Driver::Next> Driver::send_control(RuntimePacket packet) {
  if (control_.send(DriverEvent(std::move(packet))) == async::SendStatus::Sent) {
    co_return Next::Continue;
  }
  // The connection object is gone. Without sessions nobody can use the connection any more.
  if (sessions_.empty()) {
    co_await close_quietly();
    co_return Next::End;
  }
  co_return Next::Continue;
}

Task<void> Driver::close_quietly() { (void)co_await transport_->close(); }

void Driver::broadcast(const DriverFailure& failure) {
  control_.send(DriverEvent(failure));
  for (auto& [id, events] : sessions_) events.send(DriverEvent(failure));
}

void Driver::forget(std::uint32_t session_id) {
  sessions_.erase(session_id);
  announced_.erase(session_id);
  pending_.erase(session_id);
}

void Driver::end() {
  pending_.clear();
  announced_.clear();
  sessions_.clear();
  control_.reset();
  commands_.reset();
  transport_.reset();
}

}  // namespace

DriverFailure DriverFailure::from_error(RuntimeTransportKind kind, const RuntimeError& error) {
  return DriverFailure{error.message(), kind};
}

RuntimeError DriverFailure::to_error() const {
  return RuntimeError::transport_closed(transport_kind, message);
}

expected<void, std::string_view> PendingSessionPackets::push(RuntimePacket packet) {
  constexpr std::uint64_t kU32Max = 0xFFFF'FFFFu;
  const std::uint64_t size = std::uint64_t{packet.header.meta_len} + packet.header.body_len;
  if (size > kU32Max || size + CommonHeader::size > kU32Max) return unexpected(kPendingOverflow);
  const std::uint64_t total = bytes_ + size + CommonHeader::size;
  if (total > kU32Max) return unexpected(kPendingOverflow);
  if (packets_.size() >= kMaxPackets || total > kMaxBytes) return unexpected(kPendingLimit);
  bytes_ = static_cast<std::uint32_t>(total);
  packets_.push_back(std::move(packet));
  return {};
}

Task<void> run_driver(DriverStart start) {
  Driver driver(std::move(start));
  try {
    co_await driver.run();
  } catch (const std::exception&) {
    // A fault in a transport implementation: the driver ends, and every waiter learns it from its
    // queue ending or its reply being dropped when `driver` goes.
  }
}

MultiplexedConnection::MultiplexedConnection(std::unique_ptr<FramedTransport> transport,
                                             ConnectionSide side)
    : control_(std::make_shared<ControlSlot>()),
      start_(std::make_shared<StartSlot>()),
      transport_kind_(transport->transport_kind()),
      side_(side) {
  auto [command_sender, command_receiver] = async::Queue<DriverCommand>::make();
  auto [control_sender, control_receiver] = async::Queue<DriverEvent>::make();
  commands_ = std::move(command_sender);
  control_->receiver = std::move(control_receiver);
  start_->start = DriverStart{std::move(transport), std::move(command_receiver),
                              std::move(control_sender), transport_kind_, side_};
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
  co_await ensure_started();
  auto [reply, answer] = async::make_one_shot<DriverReply>();
  if (commands_.send(DriverCommand{DriverCommand::Write{std::move(packet), std::move(reply)}}) !=
      async::SendStatus::Sent) {
    co_return unexpected(closed_error(kCommandChannelClosed));
  }
  co_return co_await await_reply(std::move(answer), transport_kind_, kDroppedWrite);
}

Task<Result<RuntimePacket>> MultiplexedConnection::read_control_packet() {
  co_await ensure_started();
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
  co_await ensure_started();
  auto [events_sender, events_receiver] = async::Queue<DriverEvent>::make();
  auto [reply, answer] = async::make_one_shot<DriverReply>();
  if (commands_.send(DriverCommand{DriverCommand::Register{
          session_id, std::move(events_sender), std::move(reply)}}) != async::SendStatus::Sent) {
    co_return unexpected(closed_error(kCommandChannelClosed));
  }
  auto registered = co_await await_reply(std::move(answer), transport_kind_, kDroppedRegister);
  if (!registered) co_return unexpected(std::move(registered).error());
  co_return std::make_unique<MultiplexedSessionTransport>(
      session_id, commands_, std::move(events_receiver), transport_kind_);
}

Task<Result<void>> MultiplexedConnection::close() {
  co_await ensure_started();
  auto [reply, answer] = async::make_one_shot<DriverReply>();
  if (commands_.send(DriverCommand{DriverCommand::Close{std::move(reply)}}) !=
      async::SendStatus::Sent) {
    co_return unexpected(closed_error(kCommandChannelClosed));
  }
  co_return co_await await_reply(std::move(answer), transport_kind_, kDroppedClose);
}

MultiplexedSessionTransport::MultiplexedSessionTransport(std::uint32_t session_id,
                                                         async::QueueSender<DriverCommand> commands,
                                                         async::QueueReceiver<DriverEvent> events,
                                                         RuntimeTransportKind transport_kind)
    : session_id_(session_id),
      commands_(std::move(commands)),
      events_(std::move(events)),
      transport_kind_(transport_kind) {}

MultiplexedSessionTransport::~MultiplexedSessionTransport() { unregister(); }

RuntimeError MultiplexedSessionTransport::closed_error(std::string_view text) const {
  return RuntimeError::transport_closed(transport_kind_, std::string(text));
}

void MultiplexedSessionTransport::unregister() {
  if (closed_.exchange(true)) return;
  // A driver that has ended needs no Unregister; a failed send is fine.
  commands_.send(DriverCommand{DriverCommand::Unregister{session_id_}});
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
  auto event = co_await events_.receive();
  if (!event) {
    events_.reset();
    co_return unexpected(closed_error(kSessionChannelClosed));
  }
  co_return from_event(std::move(*event));
}

Task<Result<void>> MultiplexedSessionTransport::write_packet(const RuntimePacket& packet) {
  if (closed_.load()) co_return unexpected(closed_error(kSessionTransportClosed));
  auto [reply, answer] = async::make_one_shot<DriverReply>();
  if (commands_.send(DriverCommand{DriverCommand::Write{packet, std::move(reply)}}) !=
      async::SendStatus::Sent) {
    co_return unexpected(closed_error(kCommandChannelClosed));
  }
  co_return co_await await_reply(std::move(answer), transport_kind_, kDroppedWrite);
}

Task<Result<void>> MultiplexedSessionTransport::close() {
  unregister();
  co_return Result<void>{};
}

}  // namespace qorv::runtime

/*
 * Plays the test's end of a framed transport. One coroutine on a strand reads frames in a loop. It
 * offers each frame to the current responder and either writes the answers back or queues the
 * frame under a mutex. The test thread waits on a condition variable in next_frame, expect and
 * nothing_within. send and close run as coroutines on the same strand, and the test thread waits
 * on their futures. The destructor cancels the reader through the stop signal, waits for it to
 * end, then drops the transport on the strand.
 */
#include "support/scripted_peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

namespace qorv::test {

namespace asio = boost::asio;
using runtime::Bytes;
using runtime::Result;
using runtime::RuntimePacket;

RuntimePacket make_frame(MessageType type, Bytes metadata, Bytes body, std::uint32_t session_id,
                         std::uint32_t frame_id) {
  auto packet = RuntimePacket::make(CommonHeader::for_message(type, session_id, frame_id),
                                    std::move(metadata), std::move(body));
  // A frame that cannot be built becomes a test failure rather than an exception, and the caller
  // gets an empty default packet.
  if (!packet) {
    ADD_FAILURE() << "frame does not fit: " << packet.error().message();
    return RuntimePacket{};
  }
  return std::move(*packet);
}

ScriptedPeer::ScriptedPeer(TwoThreadContext& ctx,
                           std::unique_ptr<runtime::FramedTransport> transport)
    : ctx_(ctx), strand_(asio::make_strand(ctx.executor())), transport_(std::move(transport)) {
  // The reader starts at once; its future is what the destructor waits on, and the bound slot lets
  // the stop signal cancel the pending read.
  reader_done_ = asio::co_spawn(strand_, read_loop(),
                                asio::bind_cancellation_slot(stop_.slot(), asio::use_future));
}

ScriptedPeer::~ScriptedPeer() {
  // The signal belongs to the strand: emit it there, then wait for the reader to finish.
  asio::dispatch(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
  // The five-second limit is not scaled by time_scale(); a reader that will not end aborts the
  // process rather than outlive this object.
  if (reader_done_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    std::fprintf(stderr, "scripted peer: reader did not stop\n");
    std::abort();
  }
  // Drop the transport on the strand, where its last operations ran.
  std::promise<void> dropped;
  // Waiting on the promise keeps members from being destroyed before the reset has run on the
  // strand.
  asio::dispatch(strand_, [this, &dropped] {
    transport_.reset();
    dropped.set_value();
  });
  dropped.get_future().wait();
}

runtime::Task<void> ScriptedPeer::read_loop() {
  for (;;) {
    // Initialised as a success only so the variable lives outside the try; the read overwrites it.
    Result<RuntimePacket> frame = RuntimePacket{};
    try {
      // On the cancellation path read_failure_ stays empty, so read_failure() reports nothing for
      // a reader stopped by the destructor.
      frame = co_await transport_->read_packet();
    } catch (const boost::system::system_error&) {
      // Stopped by the destructor.
      std::lock_guard lock(mutex_);
      ended_ = true;
      arrived_.notify_all();
      co_return;
    }
    // A read error, end of stream included, ends the reader for good; next_frame still drains what
    // was queued before.
    if (!frame) {
      std::lock_guard lock(mutex_);
      read_failure_ = frame.error();
      ended_ = true;
      arrived_.notify_all();
      co_return;
    }
    // Copied under the lock and called without it, so set_responder from the test thread does not
    // wait for a running responder.
    Responder responder;
    {
      std::lock_guard lock(mutex_);
      responder = responder_;
    }
    if (responder) {
      // Only an engaged optional consumes the frame: an empty vector still counts as answered, and
      // the frame is never queued.
      if (auto answers = responder(*frame)) {
        for (const auto& answer : *answers) {
          auto written = co_await transport_->write_packet(answer);
          if (!written)
            ADD_FAILURE() << "scripted answer not written: " << written.error().message();
        }
        continue;
      }
    }
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(*frame));
    arrived_.notify_all();
  }
}

void ScriptedPeer::set_responder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::optional<RuntimePacket> ScriptedPeer::next_frame(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate also wakes on end of stream, so a waiter does not sit out the whole limit after
  // the reader stopped.
  if (!arrived_.wait_for(lock, limit, [this] { return !frames_.empty() || ended_; })) {
    return std::nullopt;
  }
  // Woken by the end with nothing queued: the same result as a time-out.
  if (frames_.empty()) return std::nullopt;
  RuntimePacket frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

RuntimePacket ScriptedPeer::expect(MessageType type, std::chrono::milliseconds limit) {
  auto frame = next_frame(limit);
  if (!frame) {
    ADD_FAILURE() << "expected a frame of type " << static_cast<int>(type) << ", none came";
    return RuntimePacket{};
  }
  EXPECT_EQ(static_cast<int>(frame->header.message_type), static_cast<int>(type));
  return std::move(*frame);
}

bool ScriptedPeer::nothing_within(std::chrono::milliseconds quiet) {
  std::unique_lock lock(mutex_);
  // Unlike next_frame, this does not return early at end of stream and takes no frame; a frame
  // already queued makes it false at once.
  return !arrived_.wait_for(lock, quiet, [this] { return !frames_.empty(); });
}

std::size_t ScriptedPeer::pending() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

Result<void> ScriptedPeer::send(const RuntimePacket& packet) {
  // The coroutine refers to packet, which stays valid because ctx_.wait blocks this call until the
  // write completes.
  return ctx_.wait(asio::co_spawn(
      strand_,
      [this, &packet]() -> runtime::Task<Result<void>> {
        co_return co_await transport_->write_packet(packet);
      },
      asio::use_future));
}

Result<void> ScriptedPeer::close() {
  return ctx_.wait(asio::co_spawn(
      strand_, [this]() -> runtime::Task<Result<void>> { co_return co_await transport_->close(); },
      asio::use_future));
}

std::optional<runtime::RuntimeError> ScriptedPeer::read_failure() const {
  std::lock_guard lock(mutex_);
  // While the reader still runs this is empty, even when the test asks just before a failure is
  // recorded.
  return ended_ ? read_failure_ : std::nullopt;
}

}  // namespace qorv::test

// ScriptedPeer: the far end of a transport, played by the test. It reads every frame the code under
// test writes and either answers it at once through a responder (for exchanges that must happen
// while the test thread is blocked elsewhere, such as many concurrent opens) or keeps it for the
// test thread to take with `next_frame` / `expect`. The test writes prepared answers with `send`.
//
// The same helper plays a server against the client role and a client against the server role: it
// only sees frames. Build frames with `make_frame`, metadata with the records' own writers or
// `ByteBuilder`.
//
// Threading: the peer's reader runs as one task on a strand of the given context; the test thread
// calls the public functions. A responder runs on that strand and must not block.
// Destruction stops the reader and drops the transport (the code under test then sees the end of
// the stream).
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/header.hpp"
#include "runtime/packet.hpp"
#include "runtime/runtime_error.hpp"
#include "runtime/transport.hpp"
#include "support/two_thread_context.hpp"

namespace qorv::test {

// A frame as the runtime would build it: header for `type`, lengths from the vectors.
runtime::RuntimePacket make_frame(MessageType type, runtime::Bytes metadata,
                                  runtime::Bytes body = {}, std::uint32_t session_id = 0,
                                  std::uint32_t frame_id = 0);

class ScriptedPeer {
 public:
  // Answers one frame: the frames to write back, or nothing to keep the frame for the test.
  using Responder = std::function<std::optional<std::vector<runtime::RuntimePacket>>(
      const runtime::RuntimePacket&)>;

  ScriptedPeer(TwoThreadContext& ctx, std::unique_ptr<runtime::FramedTransport> transport);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // From now on every frame read is offered to `responder` first (replaces any earlier one).
  void set_responder(Responder responder);

  // The next frame not taken by the responder, or nothing when none arrives within `limit` (or
  // the stream ended first).
  std::optional<runtime::RuntimePacket> next_frame(
      std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The next frame, which must be of `type` (a gtest failure otherwise; the frame is returned
  // either way, an empty default frame when none came).
  runtime::RuntimePacket expect(MessageType type,
                                std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True when no frame arrives within `quiet`.
  bool nothing_within(std::chrono::milliseconds quiet);
  // Frames kept for the test and not yet taken.
  std::size_t pending() const;

  // Writes one frame and waits until the transport took it.
  runtime::Result<void> send(const runtime::RuntimePacket& packet);
  // Finishes the sending side (the code under test reads the end of the stream).
  runtime::Result<void> close();

  // The read failure that ended the peer's reader (end of stream included), once it has ended.
  std::optional<runtime::RuntimeError> read_failure() const;

 private:
  runtime::Task<void> read_loop();

  TwoThreadContext& ctx_;
  runtime::WorkStrand strand_;
  std::unique_ptr<runtime::FramedTransport> transport_;
  boost::asio::cancellation_signal stop_;
  std::future<void> reader_done_;

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<runtime::RuntimePacket> frames_;
  Responder responder_;
  std::optional<runtime::RuntimeError> read_failure_;
  bool ended_ = false;
};

}  // namespace qorv::test

// Internals of the QUIC transport: `Connection`, one ngtcp2 connection with its GnuTLS session,
// its single bidirectional stream, send queue and receive buffer, driven by the `Endpoint` that
// owns its socket (quic/endpoint.hpp, whose threading and cancellation rules it shares).
#pragma once

#include "quic/endpoint.hpp"

namespace qorv::quic::detail {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Endpoint> endpoint, bool server);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // --- strand only ---
  // Round-trip estimates of the connection's path; zeros once it has ended.
  QuicPathStats path_stats() const;
  Result<void> init_client(const SockAddr& remote, std::shared_ptr<const ClientTls> tls);
  // `retry_odcid`: the id the client first chose, when this Initial carries a valid Retry token
  // (the client's address is then validated).
  Result<void> init_server(const SockAddr& remote, const ngtcp2_pkt_hd& hd,
                           const ngtcp2_cid* retry_odcid, std::shared_ptr<const ServerTls> tls);
  // Handles one received datagram. A refused allocation ends this connection with an internal
  // error (see contain) instead of leaving.
  void on_datagram(const SockAddr& remote, const std::uint8_t* data, std::size_t len,
                   ngtcp2_tstamp ts);
  // A server connection's datagrams are copied here by the endpoint's strand and handled on the
  // connection's. `push_datagram` (endpoint's strand) returns whether the inbox was empty, that is
  // whether a `drain_datagrams` must be posted; it keeps the datagram whole or, when an allocation
  // is refused, not at all. `discard_inbox` (endpoint's strand) drops what waits when the drain
  // could not be posted, so that the next datagram asks for one again. `drain_datagrams` handles
  // all of them in one turn and lets no refused allocation out.
  bool push_datagram(const SockAddr& remote, const std::uint8_t* data, std::size_t len);
  void discard_inbox() noexcept;
  void drain_datagrams();
  // A server connection's first Initial, handled on its strand (`refuse_over_caps`: the listener's
  // connection caps were full when it came, so it is read only to be refused).
  void start_server(const SockAddr& remote, std::vector<std::uint8_t> initial,
                    std::optional<ngtcp2_cid> retry_odcid, std::shared_ptr<const ServerTls> tls,
                    bool limit_frames, bool refuse_over_caps);
  // After received datagrams: resumes the readers they completed before anything is written, then
  // flushes once (see in_turn_). Lets no refused allocation out (see contain).
  void finish_turn();
  // Runs `step`, a piece of this connection's work on its strand. A refused allocation it lets
  // out ends this connection with an internal error, as a failed callback does (see
  // note_callback_failure), and goes no further: the connection's state may be half-way through
  // the step, so none of it is used again.
  template <class Step>
  void contain(Step&& step) {
    try {
      step();
    } catch (const std::bad_alloc&) {
      end_after_refusal();
    }
  }
  // Sends what can be sent, completes what can be completed, re-arms the timer.
  void after_event();
  void on_writable();
  bool established() const noexcept { return handshake_done_; }
  // Still serving (not closing, draining or gone): what `refuse` can end.
  bool open() const noexcept {
    return state_ == State::Handshaking || state_ == State::Established;
  }
  // Any thread: the connection has failed (or is gone).
  bool is_dead() const noexcept { return ended_.load(std::memory_order_acquire); }
  // Any thread.
  bool announced() const noexcept { return announced_.load(std::memory_order_acquire); }
  void set_announced() noexcept { announced_.store(true, std::memory_order_release); }
  // Any thread: the endpoint could not take the connection in (no memory); it announces itself
  // again at its next event.
  void withdraw_announcement() noexcept { announced_.store(false, std::memory_order_release); }
  // Any thread: the endpoint chose to close this connection for the frame budget (once).
  bool mark_over_budget() noexcept { return !over_budget_.exchange(true); }
  bool over_budget_marked() const noexcept { return over_budget_.load(); }

  // Completions run after the current ngtcp2 work is done. `run_deferred(false)` resumes waiters
  // inline (network events); `run_deferred(true)` posts them (operation starts, so a caller whose
  // operation completes at once is not resumed inside its own initiation). A client connection
  // also runs its endpoint's, which shares its strand.
  void defer(std::move_only_function<void(bool)> completion);
  void run_deferred(bool post);

  void start_handshake(Handler<void> handler, std::uint64_t id);
  void start_read(Handler<runtime::RuntimePacket> handler, std::uint64_t id,
                  std::uint32_t max_frame_len);
  void cancel_read(std::uint64_t id);
  // A whole frame already received, without waiting: nothing when none is complete or a read is
  // pending (it gets the frames first); the reader's error when the stream is malformed. Stream
  // ends and failures are left to the next read.
  Result<std::optional<runtime::RuntimePacket>> try_take(std::uint32_t max_frame_len);
  void start_write(Handler<void> handler, std::uint64_t id, OutFrame frame);
  // Any thread: whether a write of `size` bytes may be queued without waiting (the stream is
  // usable and the unacknowledged bytes are below the high-water mark). When it may, the caller
  // counts the bytes and hands the frame to `enqueue` on the strand. With `batch` (the writer
  // runs on the strand, where more writes may follow), the frame is sent once the strand has
  // run what is queued on it; otherwise at once.
  bool try_reserve_write(std::size_t size) noexcept;
  void enqueue(OutFrame frame, bool batch);
  void start_close(Handler<void> handler, std::uint64_t id);
  // The last holder let go (or the listener closed before accepting it): close the connection.
  void release();
  // The run time is being destroyed: drop the waiting operations' handlers, which hold the
  // awaiting coroutines and through them this connection.
  void drop_waiters() {
    (void)handshake_waiter_.take();
    (void)read_waiter_.take();
    (void)write_waiter_.take();
    (void)close_waiter_.take();
  }
  // Drops a connection whose set-up failed before anything was sent.
  void discard() { remove(); }
  // Server side: ends a connection the endpoint will not serve (over a connection cap, or holding
  // the most of an exhausted frame budget) with CONNECTION_CLOSE carrying the transport error
  // `code`; what was received and not yet cut into frames is freed, and local operations fail
  // with `error`.
  void refuse(std::uint64_t code, std::string_view reason, RuntimeError error);
  // refuse() for a connection over the endpoint's connection caps (CONNECTION_REFUSED).
  void refuse_connection_limit();
  // See QuicTransport::limit_frames_until_hello.
  void limit_frames_until_hello() noexcept { hello_gate_ = true; }
  // Memory reserved for bytes not yet cut into whole frames, as last reported (any thread).
  std::uint64_t unfinished_bytes() const noexcept {
    return unfinished_.load(std::memory_order_relaxed);
  }
  QuicReceiveStats receive_stats() const noexcept;
  // release(), then resumes whatever it completed (for callers outside the strand's own loops).
  void release_and_settle();
  // Any thread: release_and_settle on the strand, queued there even from the strand's own work
  // (a transport dropped by a host resumed inline). When handing it there is refused, it is tried
  // again from the io_context's queue, turn after turn; with no memory for that either, the
  // connection's timer (which runs while the connection lives) releases it. Lets nothing out:
  // transports call it from their destructors.
  void request_release() noexcept;

  // Fixed; any thread.
  const Strand& strand() const noexcept { return strand_; }
  // The endpoint's tuning: fixed, so any thread.
  const QuicTuning& tuning() const noexcept;

  // Recorded before the connection is handed to a transport; read-only afterwards (any thread).
  std::uint64_t peer_max_streams_bidi = 0;
  std::uint64_t peer_max_streams_uni = 0;
  asio::ip::udp::endpoint local_endpoint;
  asio::ip::udp::endpoint remote_endpoint;

  // The endpoint's, on its strand: the next connection it has taken out of its tables and lets go
  // once its current work is done (see Endpoint::remove_connection).
  std::shared_ptr<Connection> next_dropped;

 private:
  friend struct Callbacks;
  enum class State : std::uint8_t { Handshaking, Established, Closing, Draining, Gone };

  void setup_common(ngtcp2_settings& settings, ngtcp2_transport_params& params);
  void handle_error(int rv);
  // Writes the CONNECTION_CLOSE packet carrying `ccerr`, sends it and enters the closing period;
  // when nothing could be written the connection is removed instead and false is returned.
  bool send_connection_close(const ngtcp2_connection_close_error& ccerr);
  void fail(RuntimeError error);
  // Frees what was received and not yet cut into whole frames, the reader's partial frame
  // included; frames already whole stay for the reads.
  void drop_unfinished() noexcept;
  // A callback let an exception out (caught by the callback's guard, inside ngtcp2's call), or a
  // step of the connection's own work did (see contain): it is recorded, and the reader, which
  // the exception may have left half-way through a step, is dropped. The ngtcp2 call then fails
  // and handle_error ends the connection (end_after_callback_failure); until it has ended, no
  // datagram is read.
  void note_callback_failure(bool out_of_memory) noexcept;
  // What contain does with a refused allocation: notes it, then ends the connection and fails what
  // waits (after_event). When that is cut short itself, the next event tries again.
  void end_after_refusal() noexcept;
  // Fails the operations with "QUIC connection failed: internal error (out of memory)" ("QUIC
  // handshake failed: ..." before the handshake is done; "internal error" alone for another
  // exception) and sends CONNECTION_CLOSE with the transport error INTERNAL_ERROR. Does nothing
  // once the connection is no longer open; when it is cut short itself (no memory for it), the
  // next event tries again. A connection never set up (no ngtcp2 connection) is removed instead.
  void end_after_callback_failure();
  void enter_period(State state);
  // Has the endpoint take the connection out of its tables, and marks it gone. Asking the endpoint
  // comes first: when that is refused, nothing has changed, and the next event (the timer, or a
  // datagram for a connection never set up) asks again.
  void remove();
  void flush();
  bool send_batch(const SockAddr& dest, const std::uint8_t* data, std::size_t len,
                  std::size_t segment);
  void try_open_stream();
  // Appends a frame's parts to the send queue (see Chunk).
  void queue_frame(OutFrame frame);
  void queue_part(Bytes part);
  // An empty buffer for small frames, reserved at its full size: a spare one when there is one.
  Bytes take_shared_buffer();
  void update_credit();
  void feed_reader();
  // The largest frame the reader accepts next (see limit_frames_until_hello).
  std::uint32_t frame_limit() const;
  // Reports a change of the unfinished bytes to the endpoint.
  void sync_unfinished() noexcept;
  // The oldest frame set aside whole (counted as taken), if any.
  std::optional<runtime::RuntimePacket> take_ready();
  void complete_read();
  void complete_waiters();
  void arm_timer();
  void on_timer();
  ngtcp2_tstamp next_deadline() const;
  bool fin_acknowledged() const;
  RuntimeError handshake_failure(int rv) const;
  void record_peer_params();
  // Once established: PINGs after a third of the idle time-out without traffic.
  void start_keep_alive();
  // Resumes the waiting operation with `result` once the current work is done (posted when
  // `always_post`, otherwise as run_deferred says). A refused allocation never loses it: building
  // the completion takes nothing from the waiter until nothing more can fail, and when resuming it
  // is refused, the operation waits again and the connection ends with an internal error (see
  // note_callback_failure), which completes it.
  template <class T>
  void settle(Waiter<T>& waiter, boost::system::error_code ec, Result<T> result, bool always_post);
  template <class T>
  void complete(Waiter<T>& waiter, Result<T> result);
  template <class T>
  void abort(Waiter<T>& waiter);
  void schedule_flush();
  // Stream data or a FIN queued and not yet sent.
  bool stream_pending() const noexcept {
    return sent_ < queued_end_ || (fin_requested_ && !fin_sent_);
  }

  // ngtcp2 callback targets (through Callbacks::guarded, which catches what they throw).
  int on_stream_data(std::uint32_t flags, std::int64_t stream_id, const std::uint8_t* data,
                     std::size_t len);
  int on_acked(std::int64_t stream_id, std::uint64_t offset, std::uint64_t len);
  int on_stream_close(std::int64_t stream_id);
  int on_stream_reset(std::int64_t stream_id);
  int on_stop_sending(std::int64_t stream_id);
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int on_remove_cid(const ngtcp2_cid* cid);

  // Small fields are grouped so that an idle connection carries no padding between them.
  std::shared_ptr<Endpoint> endpoint_;
  Strand strand_;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  TlsSession tls_;
  SockAddr remote_;
  std::optional<RuntimeError> dead_;
  bool server_;
  State state_ = State::Handshaking;
  bool handshake_done_ = false;
  // Both ends agree the handshake is over; datagrams may grow beyond QUIC's minimum size.
  bool handshake_confirmed_ = false;
  bool released_ = false;
  // The stream's (below).
  bool streams_extended_ = false;
  bool used_ = false;
  // Frames are held to what may precede the hello until a SERVER_HELLO_ACK has been queued.
  bool hello_gate_ = false;
  bool hello_sent_ = false;
  // Set by note_callback_failure, for good.
  enum class CallbackFailure : std::uint8_t { None, OutOfMemory, Other };
  CallbackFailure callback_failure_ = CallbackFailure::None;
  // While the connection handles received datagrams and resumes the readers they complete
  // (finish_turn), packets are not written: the connection is flushed once at the end, so a
  // response written by a reader that runs on the strand carries the acknowledgement of the
  // request, and frames written in the same turn share datagrams.
  bool in_turn_ = false;
  // Read on the endpoint's strand (see is_dead, announced, mark_over_budget).
  std::atomic<bool> ended_{false};
  std::atomic<bool> announced_{false};
  std::atomic<bool> over_budget_{false};
  // Set by request_release when no queue would take the release; on_timer does it.
  std::atomic<bool> release_requested_{false};
  // Completions waiting for run_deferred.
  DeferredCompletions deferred_;

  // Datagrams waiting for the strand (see push_datagram): their bytes back to back, and where
  // each one starts. Both keep their capacity, so a busy connection allocates nothing here.
  struct Inbound {
    SockAddr remote;
    std::size_t offset;
    std::size_t len;
  };
  std::mutex inbox_mutex_;
  std::vector<std::uint8_t> inbox_bytes_;
  std::vector<Inbound> inbox_;
  std::vector<std::uint8_t> drain_bytes_;
  std::vector<Inbound> drain_;

  // The one bidirectional stream.
  std::int64_t stream_id_ = -1;

  // Receiving.
  runtime::StreamPacketReader reader_;
  std::uint32_t max_frame_len_ = 0;
  bool fin_received_ = false;
  bool reset_received_ = false;
  std::uint64_t taken_ = 0;         // bytes of frames handed out
  std::uint64_t credit_limit_ = 0;  // receive offset granted by the initial window + extensions
  // Stream bytes not yet handed to the reader. The reader is fed only what the frame it is cutting
  // needs, so it never holds more than one frame and never moves buffered bytes around. A chunk
  // is freed as soon as the reader has taken its last byte, so an idle connection holds none.
  std::deque<Bytes> rx_chunks_;
  // Frames cut whole as their bytes arrived, before a read asked for them; handed out before
  // anything else. The receive window bounds them like any received bytes (they are not counted
  // as taken until handed out). Empty (no allocation) on an idle connection.
  std::vector<runtime::RuntimePacket> ready_;
  std::size_t ready_front_ = 0;
  std::uint64_t ready_bytes_ = 0;
  std::size_t rx_front_offset_ = 0;
  std::uint64_t rx_buffered_ = 0;
  std::uint64_t rx_capacity_ = 0;  // the chunks' capacities
  std::uint64_t reset_code_ = 0;
  // Memory reserved for bytes not yet cut into whole frames (rx_capacity_ + what the reader
  // reserves), as last reported to the endpoint (which reads it).
  std::atomic<std::uint64_t> unfinished_{0};

  // Sending: frames queued in one step, freed when acknowledged. Small frames share buffers (see
  // queue_frame) so that any packet's worth of stream data spans at most two of them.
  struct Chunk {
    Bytes data;
    std::uint64_t offset;  // stream offset of data[skip]
    std::size_t skip = 0;  // leading bytes of `data` queued in the buffer before this one
    bool shared = false;   // made for small frames, reserved so that appending never moves it
    std::uint8_t* bytes() noexcept { return data.data() + skip; }
    std::size_t size() const noexcept { return data.size() - skip; }
  };
  std::deque<Chunk> sendq_;
  // Storage of acknowledged shared buffers, reused for the next ones while the queue is busy (a
  // stream of large frames needs a fresh one per frame for its header): at most kSpareShared of
  // them, freed as soon as the queue empties, so an idle connection keeps none.
  static constexpr std::size_t kSpareShared = 4;
  std::vector<Bytes> spare_shared_;
  std::uint64_t queued_end_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t acked_ = 0;
  bool fin_requested_ = false;
  bool fin_sent_ = false;
  bool fin_with_data_ = false;
  bool zero_len_acked_ = false;
  bool stream_closed_ = false;
  bool stop_sending_ = false;
  bool flush_scheduled_ = false;
  // Shared with writers on other threads (see try_reserve_write), like unacked_.
  std::atomic<bool> writable_{false};
  std::uint64_t stop_code_ = 0;
  ngtcp2_tstamp fin_fallback_ = UINT64_MAX;
  std::atomic<std::uint64_t> unacked_{0};

  // Transmission.
  std::size_t max_payload_ = 1500;  // largest datagram this connection writes
  std::vector<std::uint8_t> blocked_;
  std::size_t blocked_segment_ = 0;
  SockAddr blocked_dest_;
  std::vector<std::uint8_t> close_packet_;
  // Packets received in the closing period, and the count at which the next one is answered.
  std::uint64_t closing_received_ = 0;
  std::uint64_t closing_next_answer_ = 1;
  ngtcp2_tstamp period_end_ = UINT64_MAX;

  asio::steady_timer timer_;
  ngtcp2_tstamp timer_at_ = UINT64_MAX;
  std::uint64_t timer_gen_ = 0;

  Waiter<void> handshake_waiter_;
  Waiter<runtime::RuntimePacket> read_waiter_;
  std::uint64_t read_cancelled_early_ = 0;
  Waiter<void> write_waiter_;
  OutFrame write_frame_;
  Waiter<void> close_waiter_;
};

}  // namespace qorv::quic::detail

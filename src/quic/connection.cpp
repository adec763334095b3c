#include "quic/connection.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <new>

namespace qorv::quic::detail {

using runtime::IoErrorKind;
using runtime::RuntimePacket;

namespace {

constexpr std::size_t kCidLen = 16;
constexpr std::size_t kMaxBatch = 64;
constexpr std::size_t kSlot = 1500;
// Loopback carries datagrams of up to 64 KiB, so a peer on it gets larger packets once the
// handshake is confirmed: the cost of a QUIC packet (protection, acknowledgement, loss bookkeeping)
// is mostly per packet, not per byte. Until then every datagram keeps QUIC's minimum size, so the
// handshake's flights fit the initial congestion window many times over and a lost one costs one
// small datagram, not a window's worth.
constexpr std::size_t kLoopbackPayload = 60000;
// A round trip on loopback takes microseconds, so a client retransmits a lost handshake flight
// towards a loopback server after three times this, not after the second that the default (for
// paths of unknown length) gives. That wait would otherwise reach the round-trip estimates as a
// sample when packets held for missing keys are acknowledged late, and delay every later
// retransmission. The server keeps the default: before the client's address is validated it may
// send only three times what it received, and early retransmissions would use that up, leaving
// no room to tell the client that its handshake timed out.
constexpr ngtcp2_duration kLoopbackInitialRtt = 20 * NGTCP2_MILLISECONDS;
// Stream data reaches ngtcp2 as a list of our buffers, and each STREAM frame it builds records
// the pieces of them it carries. ngtcp2 0.12.1 keeps frame records of up to
// NGTCP2_FRAME_CHAIN_STREAM_DATACNT_THRES pieces in a pool of its own and allocates larger ones
// separately; when a lost frame of the larger kind is re-sent in parts, the remaining part goes
// back to the pool it never came from and is leaked when the connection is deleted (fixed in
// later releases; 0.12.1 is what we build against). The threshold is internal to the library
// and not in its installed headers: (sizeof(ngtcp2_frame) - sizeof(ngtcp2_stream)) /
// sizeof(ngtcp2_vec) + 1, the pieces that fit in the space of its largest frame record. By our
// reading of 0.12's records that is 3 on 64-bit targets (ACK with ECN counts 88 bytes, STREAM 48,
// a piece 16), and it cannot be below 2 as long as any record is 16 bytes larger than STREAM's.
//
// So no frame may ever carry more than two pieces, original or re-sent (ngtcp2 merges lost
// frames and joins pieces that are adjacent in memory). The send queue guarantees it: every
// buffer but the last holds at least kSendCoalesce bytes, more than any one packet carries, so
// any packet's worth of stream data spans at most two buffers. Frames shorter than that are
// copied into a shared buffer reserved at kSendCoalesce bytes (so it never moves while ngtcp2
// points into it); larger ones are queued as they are, after topping up a partly filled shared
// buffer with their first bytes.
constexpr std::size_t kMaxVecs = 2;
constexpr std::size_t kSendCoalesce = 64 * 1024;
constexpr std::size_t kMaxGsoBytes = 65000;
// Received stream bytes are kept in chunks of this size until the reader takes them.
constexpr std::size_t kRxChunk = 64 * 1024;
// Received datagrams a server connection holds for its strand at most, and the buffer it keeps
// for them between bursts.
constexpr std::size_t kInboxLimit = 8u << 20;
constexpr std::size_t kInboxKeep = 512;
constexpr std::size_t kInboxKeepDatagrams = 4;

// Outgoing packets are written into this buffer and sent (or copied aside when the socket is
// full) before the strand moves on, so all connections served by one thread can share it
// instead of each holding 96,000 bytes while idle.
std::uint8_t* tx_scratch() {
  static thread_local std::vector<std::uint8_t> buffer(kMaxBatch * kSlot);
  return buffer.data();
}

ngtcp2_duration to_duration(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

std::string hex_code(std::uint64_t v) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), digits[v & 0xf]);
    v >>= 4;
  } while (v != 0);
  return "0x" + s;
}

}  // namespace

// ngtcp2 callbacks; each forwards to the connection and only records state.
//
// No exception may unwind through ngtcp2's C frames: they cannot clean up after one, and the
// ngtcp2 call under way would stop in the middle of a packet. Every callback that can report a
// failure runs its body through `guarded`, which catches whatever the body lets out (a refused
// allocation, or anything else) and returns NGTCP2_ERR_CALLBACK_FAILURE: the ngtcp2 call then fails
// with that code, and the connection ends with an internal error (see note_callback_failure).
// The two that cannot report one (`rand`, `get_conn`) throw nothing.
struct Callbacks {
  static Connection* self(void* user_data) noexcept { return static_cast<Connection*>(user_data); }

  template <class Body>
  static int guarded(void* user_data, Body&& body) noexcept {
    Connection* c = self(user_data);
    try {
      return body(*c);
    } catch (const std::bad_alloc&) {
      c->note_callback_failure(true);
    } catch (...) {
      c->note_callback_failure(false);
    }
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) noexcept {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
  }
  static int handshake_completed(ngtcp2_conn*, void* user_data) noexcept {
    return guarded(user_data, [](Connection& c) {
      c.handshake_done_ = true;
      // A server's handshake is confirmed as soon as it completes (it has the client's Finished),
      // and ngtcp2 never calls handshake_confirmed on a server: without this, a server's datagrams
      // would keep the minimum size for the whole connection.
      if (c.server_) c.handshake_confirmed_ = true;
      return 0;
    });
  }
  static int handshake_confirmed(ngtcp2_conn*, void* user_data) noexcept {
    return guarded(user_data, [](Connection& c) {
      c.handshake_confirmed_ = true;
      return 0;
    });
  }
  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                              std::uint64_t, const std::uint8_t* data, std::size_t len,
                              void* user_data, void*) noexcept {
    return guarded(user_data,
                   [&](Connection& c) { return c.on_stream_data(flags, stream_id, data, len); });
  }
  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                      std::uint64_t len, void* user_data, void*) noexcept {
    return guarded(user_data, [&](Connection& c) { return c.on_acked(stream_id, offset, len); });
  }
  static int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                          void* user_data, void*) noexcept {
    return guarded(user_data, [&](Connection& c) { return c.on_stream_close(stream_id); });
  }
  static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code,
                          void* user_data, void*) noexcept {
    return guarded(user_data, [&](Connection& c) {
      c.reset_code_ = code;
      return c.on_stream_reset(stream_id);
    });
  }
  static int stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t code,
                                 void* user_data, void*) noexcept {
    return guarded(user_data, [&](Connection& c) {
      c.stop_code_ = code;
      return c.on_stop_sending(stream_id);
    });
  }
  static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) noexcept {
    return guarded(user_data, [](Connection& c) {
      c.streams_extended_ = true;
      return 0;
    });
  }
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t cidlen, void* user_data) noexcept {
    return guarded(user_data, [&](Connection& c) { return c.on_new_cid(cid, token, cidlen); });
  }
  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) noexcept {
    return guarded(user_data, [&](Connection& c) { return c.on_remove_cid(cid); });
  }
  // GnuTLS reaches the connection through this, from ngtcp2's own TLS hooks.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) noexcept {
    return static_cast<Connection*>(ref->user_data)->conn_;
  }

  static ngtcp2_callbacks make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.handshake_completed = handshake_completed;
    cb.handshake_confirmed = handshake_confirmed;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.stream_stop_sending = stream_stop_sending;
    cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    return cb;
  }
};

Connection::Connection(std::shared_ptr<Endpoint> endpoint, bool server)
    : endpoint_(std::move(endpoint)),
      strand_(endpoint_->own_strands() ? asio::make_strand(endpoint_->strand().get_inner_executor())
                                       : endpoint_->strand()),
      server_(server),
      // The plain executor, as for the endpoint's socket; its waits complete off the strand and
      // are handed to it from there (see arm_timer).
      timer_(endpoint_->plain_executor()) {
  conn_ref_.get_conn = &Callbacks::get_conn;
  conn_ref_.user_data = this;
}

Connection::~Connection() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

const QuicTuning& Connection::tuning() const noexcept { return endpoint_->tuning(); }

void Connection::setup_common(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
  const QuicTuning& t = endpoint_->tuning();
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.handshake_timeout = to_duration(t.handshake_timeout);
  // Window auto-tuning stays off (0). ngtcp2 announces credit only once the extensions not yet
  // announced exceed half of its current window, and auto-tuning grows that window up to these
  // ceilings without telling us (0.12 has no call that reports it). Our extensions, sized
  // against `receive_window`, would then fall below the threshold and wait unannounced while the
  // peer waits for them: a stalled stream. With the window fixed, update_credit() can make every
  // extension large enough to go out, and the window also bounds what a peer can make a
  // connection buffer ahead of a slow reader. Links that need more in flight per round trip get
  // a larger `receive_window`.
  settings.max_window = 0;
  settings.max_stream_window = 0;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = t.receive_window;
  params.initial_max_stream_data_bidi_remote = t.receive_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = t.receive_window;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_duration(t.idle_timeout);
  credit_limit_ = t.receive_window;
  local_endpoint = endpoint_->local_endpoint();
  remote_endpoint = remote_.to_endpoint();
  if (remote_endpoint.address().is_loopback()) {
    settings.max_tx_udp_payload_size = kLoopbackPayload;
    settings.no_tx_udp_payload_size_shaping = 1;
    if (!server_) settings.initial_rtt = kLoopbackInitialRtt;
    max_payload_ = kLoopbackPayload;
  }
}

Result<void> Connection::init_client(const SockAddr& remote, std::shared_ptr<const ClientTls> tls) {
  remote_ = remote;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  setup_common(settings, params);
  // The client serves no stream the server could open.
  params.initial_max_streams_bidi = 0;

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  scid.datalen = kCidLen;
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);

  SockAddr local = endpoint_->local_sockaddr();
  ngtcp2_path path{{local.get(), local.len}, {remote_.get(), remote_.len}, nullptr};
  const ngtcp2_callbacks cb = Callbacks::make(false);
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                      &settings, &params, nullptr, this);
      rv != 0) {
    conn_ = nullptr;
    return unexpected(RuntimeError::io(IoErrorKind::Other, ngtcp2_strerror(rv)));
  }
  endpoint_->add_cid(scid, this);
  if (auto r = tls_.init_client(tls, &conn_ref_); !r) return r;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.native());
  return {};
}

Result<void> Connection::init_server(const SockAddr& remote, const ngtcp2_pkt_hd& hd,
                                     const ngtcp2_cid* retry_odcid,
                                     std::shared_ptr<const ServerTls> tls) {
  remote_ = remote;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  setup_common(settings, params);
  // Exactly one bidirectional stream, no unidirectional ones.
  params.initial_max_streams_bidi = 1;
  params.original_dcid = hd.dcid;
  if (retry_odcid != nullptr) {
    // The client came back with our Retry token: its first id is the original one, the id it
    // now addresses is the one our Retry gave it, and its address counts as validated.
    params.original_dcid = *retry_odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  }

  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);

  SockAddr local = endpoint_->local_sockaddr();
  ngtcp2_path path{{local.get(), local.len}, {remote_.get(), remote_.len}, nullptr};
  const ngtcp2_callbacks cb = Callbacks::make(true);
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                      &params, nullptr, this);
      rv != 0) {
    conn_ = nullptr;
    return unexpected(RuntimeError::io(IoErrorKind::Other, ngtcp2_strerror(rv)));
  }
  endpoint_->add_cid(scid, this);
  if (auto r = tls_.init_server(tls, &conn_ref_); !r) return r;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.native());
  return {};
}

// ---------------------------------------------------------------------------------------------
// Callback targets.

int Connection::on_stream_data(std::uint32_t flags, std::int64_t stream_id,
                               const std::uint8_t* data, std::size_t len) {
  if (stream_id_ < 0 && server_ && ngtcp2_is_bidi_stream(stream_id)) {
    stream_id_ = stream_id;
    writable_.store(true, std::memory_order_relaxed);
  }
  if (stream_id != stream_id_) return 0;
  constexpr std::size_t kChunk = kRxChunk;
  // Nothing is waiting ahead of these bytes: they go straight into the frame being cut (for a
  // large frame, into its body) instead of through a chunk, whether or not a read is waiting. Only
  // what the frame needs, as feed_reader would give it: its header first, then, once the header is
  // accepted, the rest; a whole frame is set aside for the reads to come, and the next one is cut.
  // A header the reader refuses is left for the next read to report. Before the first read the
  // frame limit is unknown, so everything waits in chunks.
  while (len > 0 && rx_buffered_ == 0 && max_frame_len_ > 0) {
    const std::size_t goal = reader_.expected_len().value_or(CommonHeader::size);
    if (reader_.buffered() >= goal) {
      auto whole = reader_.next_packet(frame_limit());
      if (!whole || !*whole) break;
      const std::uint64_t size = (*whole)->wire_size();
      ready_.push_back(std::move(**whole));
      ready_bytes_ += size;
      continue;
    }
    const std::size_t n = std::min(len, goal - reader_.buffered());
    reader_.append(std::span<const std::uint8_t>(data, n));
    data += n;
    len -= n;
    if (reader_.expected_len()) continue;
    if (reader_.buffered() < CommonHeader::size || !reader_.accept_header(frame_limit()) ||
        !reader_.expected_len()) {
      break;
    }
  }
  if (len > 0) {
    // A chunk grows with the bytes put in it (its capacity at most doubles what it holds), so
    // bytes that trickle in reserve about their own size.
    if (rx_chunks_.empty() || rx_chunks_.back().size() + len > kChunk) rx_chunks_.emplace_back();
    Bytes& back = rx_chunks_.back();
    rx_capacity_ -= back.capacity();
    if (back.empty()) back.reserve(len);
    back.insert(back.end(), data, data + len);
    rx_capacity_ += back.capacity();
    rx_buffered_ += len;
  }
  sync_unfinished();
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) fin_received_ = true;
  return 0;
}

int Connection::on_acked(std::int64_t stream_id, std::uint64_t offset, std::uint64_t len) {
  if (stream_id != stream_id_) return 0;
  if (len == 0) zero_len_acked_ = true;
  if (offset + len > acked_) {
    unacked_.fetch_sub(std::min(offset + len - acked_, unacked_.load(std::memory_order_relaxed)),
                       std::memory_order_relaxed);
    acked_ = offset + len;
  }
  while (!sendq_.empty() && sendq_.front().offset + sendq_.front().size() <= acked_) {
    Chunk& front = sendq_.front();
    if (!front.shared) {
      // A frame's body the writer gave up goes back for the next large frame.
      runtime::BufferPool::release(front.data);
    } else if (spare_shared_.size() < kSpareShared) {
      front.data.clear();
      spare_shared_.push_back(std::move(front.data));
    }
    sendq_.pop_front();
  }
  if (sendq_.empty()) std::vector<Bytes>().swap(spare_shared_);
  return 0;
}

int Connection::on_stream_close(std::int64_t stream_id) {
  if (stream_id == stream_id_) stream_closed_ = true;
  return 0;
}

int Connection::on_stream_reset(std::int64_t stream_id) {
  if (stream_id == stream_id_) reset_received_ = true;
  return 0;
}

int Connection::on_stop_sending(std::int64_t stream_id) {
  if (stream_id == stream_id_) {
    stop_sending_ = true;
    writable_.store(false, std::memory_order_relaxed);
  }
  return 0;
}

int Connection::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  endpoint_->add_cid(*cid, this);
  return 0;
}

int Connection::on_remove_cid(const ngtcp2_cid* cid) {
  endpoint_->remove_cid(*cid);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Events.

void Connection::on_datagram(const SockAddr& remote, const std::uint8_t* data, std::size_t len,
                             ngtcp2_tstamp ts) {
  if (state_ == State::Closing) {
    // Packets in the closing period are answered with the stored CONNECTION_CLOSE, but only the
    // 1st, 2nd, 4th, 8th... of them: two ends closing at once would otherwise answer each other's
    // closes at full speed until their closing periods end.
    if (!close_packet_.empty() && ++closing_received_ >= closing_next_answer_) {
      closing_next_answer_ *= 2;
      (void)endpoint_->send(remote_, close_packet_.data(), close_packet_.size(), 0);
    }
    return;
  }
  if (state_ == State::Draining || state_ == State::Gone) return;
  contain([&] {
    if (conn_ == nullptr) {
      // A server connection whose set-up failed, and whose removal was refused: asked again.
      remove();
      return;
    }
    if (callback_failure_ != CallbackFailure::None) {
      // ngtcp2 stopped in the middle of a packet: it reads no more of them.
      end_after_callback_failure();
      return;
    }
    SockAddr local = endpoint_->local_sockaddr();
    SockAddr from = remote;
    ngtcp2_path path{{local.get(), local.len}, {from.get(), from.len}, nullptr};
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, ts);
    if (rv != 0) handle_error(rv);
  });
}

bool Connection::push_datagram(const SockAddr& remote, const std::uint8_t* data, std::size_t len) {
  std::lock_guard lock(inbox_mutex_);
  // A connection whose strand falls this far behind loses what comes on, as a full socket
  // buffer would lose it; QUIC's loss recovery resends it.
  if (inbox_bytes_.size() + len > kInboxLimit) return false;
  const bool was_empty = inbox_.empty();
  // Listed with its bytes or not at all: a datagram listed without them would be read past the
  // buffer.
  inbox_.push_back(Inbound{remote, inbox_bytes_.size(), len});
  try {
    inbox_bytes_.insert(inbox_bytes_.end(), data, data + len);
  } catch (...) {
    inbox_.pop_back();
    throw;
  }
  return was_empty;
}

void Connection::discard_inbox() noexcept {
  std::lock_guard lock(inbox_mutex_);
  inbox_.clear();
  inbox_bytes_.clear();
}

void Connection::drain_datagrams() {
  auto self = shared_from_this();
  {
    std::lock_guard lock(inbox_mutex_);
    drain_.swap(inbox_);
    drain_bytes_.swap(inbox_bytes_);
  }
  // Each one lets nothing out (on_datagram), so that the lists are always emptied below: left
  // over, they would come back with the next swap.
  for (const Inbound& d : drain_)
    on_datagram(d.remote, drain_bytes_.data() + d.offset, d.len, now_ts());
  drain_.clear();
  drain_bytes_.clear();
  // A burst of large datagrams does not stay with the connection once it is handled.
  if (drain_bytes_.capacity() > kInboxKeep) drain_bytes_ = std::vector<std::uint8_t>();
  if (drain_.capacity() > kInboxKeepDatagrams) drain_ = std::vector<Inbound>();
  finish_turn();
}

void Connection::start_server(const SockAddr& remote, std::vector<std::uint8_t> initial,
                              std::optional<ngtcp2_cid> retry_odcid,
                              std::shared_ptr<const ServerTls> tls, bool limit_frames,
                              bool refuse_over_caps) {
  auto self = shared_from_this();
  bool ready = false;
  bool refused = false;
  try {
    // The header is read again from this copy: the token it points at must outlive init_server.
    ngtcp2_pkt_hd hd;
    ready = ngtcp2_accept(&hd, initial.data(), initial.size()) == 0 &&
            init_server(remote, hd, retry_odcid ? &*retry_odcid : nullptr, std::move(tls));
  } catch (const std::bad_alloc&) {
    // No memory to set it up: dropped like one whose set-up failed.
    refused = true;
  }
  if (!ready) {
    // Nothing of it is used again: a datagram routed to it before it is gone only asks for its
    // removal again (see on_datagram and end_after_callback_failure).
    note_callback_failure(refused);
    contain([&] { discard(); });
    run_deferred(false);
    return;
  }
  if (limit_frames) limit_frames_until_hello();
  on_datagram(remote, initial.data(), initial.size(), now_ts());
  if (refuse_over_caps) {
    contain([&] { refuse_connection_limit(); });
    run_deferred(false);
    return;
  }
  finish_turn();
}

void Connection::finish_turn() {
  auto self = shared_from_this();
  // Readers completed by the datagrams run (inline when they are on this strand) before anything
  // is sent, so what they write goes out with the acknowledgements in one flush.
  contain([&] {
    struct TurnEnd {
      bool& in_turn;
      ~TurnEnd() { in_turn = false; }
    } turn_end{in_turn_};
    in_turn_ = true;
    after_event();
    run_deferred(false);
  });
  // The flush the first pass put off (see flush), with whatever the readers wrote.
  contain([&] {
    after_event();
    run_deferred(false);
  });
}

void Connection::defer(std::move_only_function<void(bool)> completion) {
  deferred_.push(std::move(completion));
}

void Connection::run_deferred(bool post) {
  for (;;) {
    deferred_.run(post);
    // A client connection shares its endpoint's strand, and with it the endpoint's completions.
    if (endpoint_->own_strands()) return;
    endpoint_->run_deferred(post);
    if (deferred_.empty()) return;
  }
}

RuntimeError Connection::handshake_failure(int rv) const {
  std::string text = "QUIC handshake failed: ";
  text += ngtcp2_strerror(rv);
  if (!server_ && tls_.native() != nullptr) {
    const unsigned status = gnutls_session_get_verify_cert_status(tls_.native());
    if (status != 0) {
      gnutls_datum_t out{};
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
        text += ": certificate verification failed: ";
        text.append(reinterpret_cast<const char*>(out.data), out.size);
        gnutls_free(out.data);
        while (!text.empty() && text.back() == ' ') text.pop_back();
      }
    }
  }
  if (const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_); alert != 0) {
    text += " (TLS alert ";
    text += gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
    text += ")";
  }
  return RuntimeError::io(IoErrorKind::Other, std::move(text));
}

void Connection::handle_error(int rv) {
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Gone) return;
  if (callback_failure_ != CallbackFailure::None) {
    // The error is the callback's (NGTCP2_ERR_CALLBACK_FAILURE), whatever ngtcp2 made of it.
    end_after_callback_failure();
    return;
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      std::string text;
      if (!handshake_done_) {
        text = "QUIC handshake failed: connection closed by peer";
      } else {
        text = "QUIC connection closed by peer";
      }
      if (ccerr.error_code != 0) text += " with error " + hex_code(ccerr.error_code);
      fail(RuntimeError::io(IoErrorKind::ConnectionAborted, std::move(text)));
      enter_period(State::Draining);
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      fail(RuntimeError::io(IoErrorKind::ConnectionAborted, "QUIC connection dropped"));
      remove();
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      fail(RuntimeError::io(IoErrorKind::TimedOut, "QUIC connection timed out"));
      remove();
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT: {
      fail(RuntimeError::io(IoErrorKind::TimedOut, "QUIC handshake timed out"));
      if (!server_) {
        remove();
        return;
      }
      // The client finishes its side first and may already be writing: tell it, or it would learn
      // only at its idle time-out. A client has nobody to tell (the server is not done before it).
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      send_connection_close(ccerr);
      return;
    }
    default:
      break;
  }
  if (!handshake_done_) {
    fail(handshake_failure(rv));
  } else {
    fail(RuntimeError::io(IoErrorKind::Other,
                          std::string("QUIC connection failed: ") + ngtcp2_strerror(rv)));
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (rv == NGTCP2_ERR_CRYPTO && ngtcp2_conn_get_tls_alert(conn_) != 0) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  send_connection_close(ccerr);
}

bool Connection::send_connection_close(const ngtcp2_connection_close_error& ccerr) {
  close_packet_.resize(kSlot);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      conn_, &ps.path, &pi, close_packet_.data(), close_packet_.size(), &ccerr, now_ts());
  if (n > 0) {
    close_packet_.resize(static_cast<std::size_t>(n));
    (void)endpoint_->send(remote_, close_packet_.data(), close_packet_.size(), 0);
    enter_period(State::Closing);
    return true;
  }
  // No close could be written. For a server that has not validated its client's address yet, the
  // usual reason is that its handshake flight and the flight's re-sends have spent its allowance
  // (three times what it received); the peer then learns of the end only at its idle time-out.
  close_packet_.clear();
  remove();
  return false;
}

void Connection::fail(RuntimeError error) {
  if (!dead_) dead_ = std::move(error);
  ended_.store(true, std::memory_order_release);
  writable_.store(false, std::memory_order_relaxed);
  sendq_.clear();
  std::vector<Bytes>().swap(spare_shared_);
}

void Connection::drop_unfinished() noexcept {
  // Frames already whole stay for the reads to come; everything short of a whole frame goes now.
  rx_chunks_.clear();
  rx_buffered_ = 0;
  rx_capacity_ = 0;
  rx_front_offset_ = 0;
  reader_ = runtime::StreamPacketReader();
  sync_unfinished();
}

void Connection::note_callback_failure(bool out_of_memory) noexcept {
  if (callback_failure_ == CallbackFailure::None) {
    callback_failure_ = out_of_memory ? CallbackFailure::OutOfMemory : CallbackFailure::Other;
  }
  // The callback may have stopped half-way through a step of the stream's reader, or between the
  // reader and the chunks ahead of it: neither is read again.
  drop_unfinished();
}

void Connection::end_after_callback_failure() {
  if (!open()) return;
  if (conn_ == nullptr) {
    remove();
    return;
  }
  std::string text = handshake_done_ ? "QUIC connection failed: " : "QUIC handshake failed: ";
  text += callback_failure_ == CallbackFailure::OutOfMemory ? "internal error (out of memory)"
                                                            : "internal error";
  fail(RuntimeError::io(IoErrorKind::Other, std::move(text)));
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_INTERNAL_ERROR, nullptr, 0);
  send_connection_close(ccerr);
}

void Connection::end_after_refusal() noexcept {
  note_callback_failure(true);
  try {
    after_event();
  } catch (const std::bad_alloc&) {
    // Cut short itself: the next event (the timer armed, a datagram) tries again.
  }
}

void Connection::enter_period(State state) {
  state_ = state;
  // Three PTOs of the closing or draining period, as QUIC prescribes.
  period_end_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
}

void Connection::remove() {
  if (state_ == State::Gone) return;
  // The endpoint holds this connection until it has run this.
  endpoint_->run_on_strand([conn = this](Endpoint& ep) { ep.remove_connection(conn); });
  // The endpoint stops counting what this connection holds (it counts no connection it has let
  // go); whatever is still buffered goes with the connection.
  endpoint_->note_unfinished(unfinished_.exchange(0, std::memory_order_relaxed), 0);
  ended_.store(true, std::memory_order_release);
  state_ = State::Gone;
  timer_at_ = UINT64_MAX;
  ++timer_gen_;
  timer_.cancel();
}

void Connection::release() {
  released_ = true;
  if (conn_ == nullptr) {
    remove();
    return;
  }
  if (state_ == State::Handshaking || state_ == State::Established) {
    if (!dead_) fail(RuntimeError::io(IoErrorKind::ConnectionAborted, "QUIC connection closed"));
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (!handshake_done_) {
      // Before the handshake finished only a transport close can be sent.
      ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, nullptr,
                                                        0);
    } else {
      ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    }
    if (!send_connection_close(ccerr)) return;
  }
  after_event();
}

void Connection::release_and_settle() {
  auto self = shared_from_this();
  contain([&] { release(); });
  run_deferred(false);
}

void Connection::request_release() noexcept {
  if (!hand_to_strand(
          strand_, endpoint_->plain_executor(),
          [self = shared_from_this()] { self->release_and_settle(); }, true)) {
    release_requested_.store(true, std::memory_order_release);
  }
}

void Connection::refuse_connection_limit() {
  refuse(NGTCP2_CONNECTION_REFUSED, "connection limit reached",
         RuntimeError::io(IoErrorKind::ConnectionRefused,
                          "QUIC connection refused: connection limit reached"));
}

void Connection::refuse(std::uint64_t code, std::string_view reason, RuntimeError error) {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  auto self = shared_from_this();
  fail(std::move(error));
  drop_unfinished();
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  send_connection_close(ccerr);
  after_event();
}

void Connection::on_writable() {
  auto self = shared_from_this();
  if (!blocked_.empty()) {
    if (endpoint_->send(blocked_dest_, blocked_.data(), blocked_.size(), blocked_segment_) ==
        Endpoint::SendResult::WouldBlock) {
      endpoint_->run_on_strand([self](Endpoint& ep) { ep.wait_writable(self); });
      return;
    }
    blocked_.clear();
  }
  after_event();
}

// ---------------------------------------------------------------------------------------------
// Sending.

void Connection::try_open_stream() {
  if (stream_id_ >= 0 || server_ || !handshake_done_ || dead_) return;
  std::int64_t id = -1;
  if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) == 0) stream_id_ = id;
}

bool Connection::send_batch(const SockAddr& dest, const std::uint8_t* data, std::size_t len,
                            std::size_t segment) {
  if (endpoint_->send(dest, data, len, segment) == Endpoint::SendResult::WouldBlock) {
    blocked_dest_ = dest;
    blocked_.assign(data, data + len);
    blocked_segment_ = segment;
    endpoint_->run_on_strand([self = shared_from_this()](Endpoint& ep) { ep.wait_writable(self); });
    return false;
  }
  return true;
}

void Connection::flush() {
  // Within a turn the sending waits for the turn's end (finish_turn), which flushes again.
  if (in_turn_) return;
  flush_scheduled_ = false;
  if (state_ != State::Handshaking && state_ != State::Established) return;
  if (!blocked_.empty()) return;
  const ngtcp2_tstamp ts = now_ts();
  std::uint8_t* const tx = tx_scratch();
  const std::size_t max_payload =
      handshake_confirmed_
          ? std::min<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), max_payload_)
          : std::size_t{NGTCP2_MAX_UDP_PAYLOAD_SIZE};
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  // One GSO send carries at most 64 KiB.
  const std::size_t max_pkts = std::clamp<std::size_t>(
      std::min(quantum, kMaxGsoBytes) / std::max<std::size_t>(max_payload, 1), 1, kMaxBatch);

  // Packets go where ngtcp2 says: the current path, or a path being validated after the peer's
  // address changed (NAT rebinding).
  if (const ngtcp2_path* current = ngtcp2_conn_get_path(conn_); current->remote.addrlen > 0) {
    remote_ = SockAddr::from(current->remote);
  }
  SockAddr batch_dest = remote_;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t batch_len = 0;
  std::size_t segment = 0;
  std::size_t pkts = 0;
  bool stream_blocked = false;

  auto send_out = [&]() -> bool {
    if (batch_len == 0) return true;
    const bool ok = send_batch(batch_dest, tx, batch_len, pkts > 1 ? segment : 0);
    batch_len = 0;
    segment = 0;
    pkts = 0;
    return ok;
  };
  auto account = [&](std::uint32_t flags, ngtcp2_ssize datalen, std::uint64_t remaining) {
    sent_ += static_cast<std::uint64_t>(datalen);
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 &&
        static_cast<std::uint64_t>(datalen) == remaining) {
      fin_sent_ = true;
      fin_with_data_ = datalen > 0;
    }
  };

  for (;;) {
    ngtcp2_vec vecs[kMaxVecs];
    std::size_t nvec = 0;
    std::int64_t sid = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::uint64_t remaining = 0;
    if (stream_id_ >= 0 && !stream_blocked && !stop_sending_) {
      for (auto& chunk : sendq_) {
        if (nvec == kMaxVecs) break;
        const std::uint64_t end = chunk.offset + chunk.size();
        if (end <= sent_) continue;
        const std::uint64_t start = std::max(sent_, chunk.offset) - chunk.offset;
        vecs[nvec].base = chunk.bytes() + start;
        vecs[nvec].len = static_cast<std::size_t>(chunk.size() - start);
        remaining += vecs[nvec].len;
        ++nvec;
      }
      if (nvec > 0) sid = stream_id_;
      if (fin_requested_ && !fin_sent_ && sent_ + remaining == queued_end_) {
        sid = stream_id_;
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize datalen = -1;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, tx + batch_len, max_payload, &datalen,
                                  flags, sid, nvec > 0 ? vecs : nullptr, nvec, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        account(flags, datalen, remaining);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Go on with control frames only; retrying the stream would spin.
        stream_blocked = true;
        continue;
      }
      (void)send_out();
      handle_error(static_cast<int>(n));
      return;
    }
    if (datalen >= 0 && sid >= 0) account(flags, datalen, remaining);
    if (n == 0) {
      (void)send_out();
      break;
    }
    const auto len = static_cast<std::size_t>(n);
    const bool has_path = ps.path.remote.addrlen > 0 && ps.path.remote.addr->sa_family != AF_UNSPEC;
    const SockAddr dest = has_path ? SockAddr::from(ps.path.remote) : remote_;
    if (pkts > 0 && (len > segment || !(dest == batch_dest))) {
      // Cannot join the batch (a GSO batch needs equal segments and one destination): send the
      // batch, then start a new one with this packet.
      const std::size_t before = batch_len;
      if (!send_batch(batch_dest, tx, before, pkts > 1 ? segment : 0)) break;
      std::memmove(tx, tx + before, len);
      batch_len = 0;
      pkts = 0;
    }
    if (pkts == 0) {
      segment = len;
      batch_dest = dest;
    }
    batch_len += len;
    ++pkts;
    if (len < segment || pkts == max_pkts) {
      // A burst is cut short only while stream data is left: a lone small packet (one request)
      // fills a batch of one too, and a pass scheduled after it sent a second, control-only
      // datagram after every small frame.
      const bool full = pkts == max_pkts && len == segment && stream_pending();
      if (!send_out()) break;
      if (full) {
        // One burst per pass keeps pacing honest; carry on from the strand's queue.
        schedule_flush();
        break;
      }
    }
  }
  // A server paces only once its handshake is done: before that its round-trip estimate is still
  // the default (333 ms), so pacing would hold its first 1-RTT data (the answer to the client's
  // first frame) back for a timer wake-up on every fresh connection. The handshake flight is
  // bounded by the anti-amplification limit anyway.
  if (!server_ || handshake_done_) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

void Connection::schedule_flush() {
  if (flush_scheduled_) return;
  // Deferred so that a write following the read shares the datagram with the window update.
  // Noted once queued: a refused post leaves the next call to ask again.
  asio::post(strand_, [self = shared_from_this()] {
    self->contain([&] {
      if (self->flush_scheduled_) self->after_event();
    });
    self->run_deferred(false);
  });
  flush_scheduled_ = true;
}

// ---------------------------------------------------------------------------------------------
// Receiving.

std::uint32_t Connection::frame_limit() const {
  if (!hello_gate_ || hello_sent_) return max_frame_len_;
  const std::uint32_t bound = reader_.next_message_type() == MessageType::TransportProbe
                                  ? QuicTransport::kProbeFrameLenBeforeHello
                                  : QuicTransport::kHelloFrameLen;
  return std::min(bound, max_frame_len_);
}

void Connection::sync_unfinished() noexcept {
  if (state_ == State::Gone) return;
  const std::uint64_t now = rx_capacity_ + reader_.reserved();
  const std::uint64_t before = unfinished_.load(std::memory_order_relaxed);
  if (now == before) return;
  unfinished_.store(now, std::memory_order_relaxed);
  endpoint_->note_unfinished(before, now);
}

QuicReceiveStats Connection::receive_stats() const noexcept {
  return {rx_buffered_ + reader_.buffered(), rx_capacity_ + reader_.capacity()};
}

void Connection::update_credit() {
  if (conn_ == nullptr || stream_id_ < 0 || dead_) return;
  const std::uint64_t window = endpoint_->tuning().receive_window;
  // The frame being assembled must always fit; beyond that, credit is returned in steps of more
  // than half a window so that small frames do not each cost a window update.
  //
  // Every extension is made larger than half the window: ngtcp2 sends MAX_DATA and
  // MAX_STREAM_DATA only once the credit not yet announced exceeds half its window (fixed at
  // `window`, see setup_common), so a smaller top-up (say, the few bytes a frame is short of)
  // would never reach the peer, and both ends would wait for each other until the idle time-out.
  // The frame-driven case may thus grant up to half a window more than the frame needs.
  const std::uint64_t required = taken_ + ready_bytes_ + reader_.expected_len().value_or(0);
  const std::uint64_t desired = taken_ + window;
  if (credit_limit_ >= required && desired <= credit_limit_ + window / 2) return;
  const std::uint64_t min_step = window / 2 + 1;
  const std::uint64_t grow = std::max(std::max(required, desired) - credit_limit_, min_step);
  credit_limit_ += grow;
  (void)ngtcp2_conn_extend_max_stream_offset(conn_, stream_id_, grow);
  ngtcp2_conn_extend_max_offset(conn_, grow);
  schedule_flush();
}

// ---------------------------------------------------------------------------------------------
// Operations.

template <class T>
void Connection::settle(Waiter<T>& waiter, boost::system::error_code ec, Result<T> result,
                        bool always_post) {
  // The completion, and room for it, are made before the handler is taken: when that is refused,
  // the operation still waits (and the step cut short ends the connection, which completes it).
  auto pending = std::make_shared<PendingResume<T>>();
  DeferredCompletions::Completion completion([this, pending](bool post) {
    if (try_resume(pending, post)) return;
    // No memory to resume it: the operation waits again, and the connection ends with an
    // internal error (see note_callback_failure), which completes it with that error. The end is
    // asked for at once; without memory for that either, the next event brings it.
    note_callback_failure(true);
    try {
      schedule_flush();
    } catch (const std::bad_alloc&) {
    }
  });
  deferred_.reserve_one();
  pending->ec = ec;
  pending->always_post = always_post;
  pending->waiter = &waiter;
  pending->id = waiter.id();
  pending->handler = waiter.take();
  pending->result = std::move(result);
  deferred_.push(std::move(completion));
}

template <class T>
void Connection::complete(Waiter<T>& waiter, Result<T> result) {
  settle(waiter, boost::system::error_code(), std::move(result), false);
}

template <class T>
void Connection::abort(Waiter<T>& waiter) {
  settle(waiter, boost::system::error_code(asio::error::operation_aborted), Result<T>(), true);
}

void Connection::start_handshake(Handler<void> handler, std::uint64_t id) {
  auto self = shared_from_this();
  handshake_waiter_.arm(std::move(handler), id);
  endpoint_->start_receiving();
  after_event();
  run_deferred(true);
}

void Connection::start_read(Handler<RuntimePacket> handler, std::uint64_t id,
                            std::uint32_t max_frame_len) {
  auto self = shared_from_this();
  if (read_waiter_.active()) {
    // One operation of a kind at a time (the transport contract); refuse the overlapping one
    // rather than lose the first caller's completion.
    resume(
        std::move(handler), true, boost::system::error_code(),
        Result<RuntimePacket>(unexpected(RuntimeError::internal("QUIC read already in progress"))));
    return;
  }
  max_frame_len_ = max_frame_len;
  used_ = true;
  if (id == read_cancelled_early_) {
    read_waiter_.arm(std::move(handler), id);
    abort(read_waiter_);
  } else {
    read_waiter_.arm(std::move(handler), id);
    after_event();
  }
  run_deferred(true);
}

void Connection::cancel_read(std::uint64_t id) {
  auto self = shared_from_this();
  if (!read_waiter_.active() || read_waiter_.id() != id) {
    read_cancelled_early_ = id;
    return;
  }
  abort(read_waiter_);
  run_deferred(true);
}

void Connection::start_write(Handler<void> handler, std::uint64_t id, OutFrame frame) {
  auto self = shared_from_this();
  if (write_waiter_.active()) {
    // One operation of a kind at a time (the transport contract); refuse the overlapping one
    // rather than lose the first caller's completion.
    resume(std::move(handler), true, boost::system::error_code(),
           Result<void>(unexpected(RuntimeError::internal("QUIC write already in progress"))));
    return;
  }
  used_ = true;
  write_waiter_.arm(std::move(handler), id);
  write_frame_ = std::move(frame);
  after_event();
  run_deferred(true);
}

expected<OutFrame, QorvError> OutFrame::from_packet(RuntimePacket& packet, bool owned) {
  auto len = CommonHeader::packet_len(packet.header);
  if (!len) return unexpected(std::move(len).error());
  OutFrame frame;
  frame.type = packet.header.message_type;
  frame.head.resize(CommonHeader::size);
  if (auto r = packet.header.write(std::span(frame.head)); !r)
    return unexpected(std::move(r).error());
  // Small frames go out as one piece (they are copied into a shared buffer anyway); a large body
  // stays in its own buffer.
  if (packet.body.size() < kSendCoalesce) {
    frame.head.reserve(static_cast<std::size_t>(*len));
    frame.head.insert(frame.head.end(), packet.metadata.begin(), packet.metadata.end());
    frame.head.insert(frame.head.end(), packet.body.begin(), packet.body.end());
    return frame;
  }
  frame.head.insert(frame.head.end(), packet.metadata.begin(), packet.metadata.end());
  frame.body = owned ? std::move(packet.body) : packet.body;
  return frame;
}

void Connection::queue_frame(OutFrame frame) {
  // All of the frame or none of it: a head queued without its body would corrupt the stream. A
  // part that cannot be queued (no memory for a chunk) takes back what the frame added; the tail
  // chunk only shrinks back within its reserved capacity, so the undo allocates nothing.
  const std::size_t chunks = sendq_.size();
  const std::size_t tail = sendq_.empty() ? 0 : sendq_.back().data.size();
  const std::uint64_t end = queued_end_;
  try {
    queue_part(std::move(frame.head));
    queue_part(std::move(frame.body));
  } catch (...) {
    while (sendq_.size() > chunks) sendq_.pop_back();
    if (!sendq_.empty()) sendq_.back().data.resize(tail);
    queued_end_ = end;
    throw;
  }
  // The peer sends what follows its hello only after receiving this answer, which leaves after
  // it is queued: its next frame is read with the full limit.
  if (frame.type == MessageType::ServerHelloAck) hello_sent_ = true;
}

void Connection::queue_part(Bytes part) {
  const std::size_t size = part.size();
  std::size_t taken = 0;
  if (!sendq_.empty() && sendq_.back().shared && sendq_.back().data.size() < kSendCoalesce) {
    // Within the capacity reserved when the buffer was made: nothing ngtcp2 points at moves.
    Bytes& tail = sendq_.back().data;
    taken = std::min(kSendCoalesce - tail.size(), size);
    tail.insert(tail.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  const std::size_t rest = size - taken;
  if (rest >= kSendCoalesce) {
    sendq_.push_back(Chunk{std::move(part), queued_end_ + taken, taken, false});
  } else if (rest > 0) {
    Chunk chunk{take_shared_buffer(), queued_end_ + taken, 0, true};
    chunk.data.insert(chunk.data.end(), part.begin() + static_cast<std::ptrdiff_t>(taken),
                      part.end());
    sendq_.push_back(std::move(chunk));
  }
  queued_end_ += size;
}

Bytes Connection::take_shared_buffer() {
  if (!spare_shared_.empty()) {
    Bytes spare = std::move(spare_shared_.back());
    spare_shared_.pop_back();
    return spare;
  }
  Bytes fresh;
  fresh.reserve(kSendCoalesce);
  return fresh;
}

bool Connection::try_reserve_write(std::size_t size) noexcept {
  if (!writable_.load(std::memory_order_relaxed)) return false;
  if (unacked_.load(std::memory_order_relaxed) > endpoint_->tuning().send_high_water) return false;
  unacked_.fetch_add(size, std::memory_order_relaxed);
  return true;
}

void Connection::enqueue(OutFrame frame, bool batch) {
  auto self = shared_from_this();
  used_ = true;
  if (dead_ || stop_sending_ || fin_requested_ || state_ != State::Established) {
    // The connection failed after the write was accepted; the next operation reports why.
    unacked_.fetch_sub(std::min<std::uint64_t>(frame.size(), unacked_.load()),
                       std::memory_order_relaxed);
    return;
  }
  try_open_stream();
  const std::size_t size = frame.size();
  try {
    queue_frame(std::move(frame));
  } catch (...) {
    // Nothing of the frame was queued: its bytes no longer count against the high-water mark.
    unacked_.fetch_sub(std::min<std::uint64_t>(size, unacked_.load()), std::memory_order_relaxed);
    throw;
  }
  // A host thread that took the idle strand for its own write (a caller turn) sends the frame
  // itself, at once: a flush queued on the strand would wake a worker for it. Whatever the flush
  // completes resumes on the workers, never on the host's thread.
  const bool caller = runtime::async::in_caller_turn();
  if (caller) {
    // The frame is queued and the write is the connection's from here: a refused allocation while
    // sending it must not reach the caller, who would take the write as never made. The workers
    // send it instead (or, with no memory even for that, the connection's next timer or datagram).
    try {
      after_event();
      run_deferred(true);
    } catch (...) {
      try {
        schedule_flush();
      } catch (...) {
      }
    }
    return;
  }
  if (!batch) {
    after_event();
  } else if (!in_turn_) {
    // Sent from the strand's queue, after whatever else is waiting there: frames written in the
    // same instant (many sessions on one connection) then share datagrams.
    schedule_flush();
  }
  // Otherwise it was written by a reader the received datagrams resumed: the flush at the end of
  // the turn sends it, with the acknowledgements, and nothing needs queuing on the strand (where
  // the post could wake another thread for nothing).
  run_deferred(false);
}

void Connection::start_close(Handler<void> handler, std::uint64_t id) {
  auto self = shared_from_this();
  if (close_waiter_.active()) {
    // One operation of a kind at a time (the transport contract); refuse the overlapping one
    // rather than lose the first caller's completion.
    resume(std::move(handler), true, boost::system::error_code(),
           Result<void>(unexpected(RuntimeError::internal("QUIC close already in progress"))));
    return;
  }
  close_waiter_.arm(std::move(handler), id);
  if (!used_ || stream_id_ < 0) {
    // The stream was never opened: there is nothing to finish.
    complete(close_waiter_, Result<void>());
  } else {
    fin_requested_ = true;
    writable_.store(false, std::memory_order_relaxed);
    after_event();
  }
  run_deferred(true);
}

void Connection::feed_reader() {
  while (rx_buffered_ > 0) {
    const std::size_t have = reader_.buffered();
    const std::size_t goal = reader_.expected_len().value_or(CommonHeader::size);
    if (have >= goal) return;
    std::size_t want = goal - have;
    while (want > 0 && rx_buffered_ > 0) {
      Bytes& front = rx_chunks_.front();
      const std::size_t n = std::min(want, front.size() - rx_front_offset_);
      reader_.append(std::span<const std::uint8_t>(front.data() + rx_front_offset_, n));
      rx_front_offset_ += n;
      rx_buffered_ -= n;
      want -= n;
      if (rx_front_offset_ == front.size()) {
        rx_capacity_ -= front.capacity();
        rx_chunks_.pop_front();
        rx_front_offset_ = 0;
      }
    }
    if (!reader_.expected_len() && reader_.buffered() >= CommonHeader::size) return;
  }
}

Result<std::optional<RuntimePacket>> Connection::try_take(std::uint32_t max_frame_len) {
  if (read_waiter_.active() || conn_ == nullptr) return std::optional<RuntimePacket>();
  max_frame_len_ = max_frame_len;
  used_ = true;
  try_open_stream();
  if (auto ready = take_ready()) return ready;
  for (;;) {
    feed_reader();
    auto next = reader_.next_packet(frame_limit());
    if (!next) return unexpected(std::move(next).error());
    if (*next) {
      taken_ += (*next)->wire_size();
      sync_unfinished();
      update_credit();
      return std::move(*next);
    }
    // A header was just accepted: feed the body that is already here.
    if (rx_buffered_ > 0 && reader_.expected_len() &&
        reader_.buffered() < *reader_.expected_len()) {
      continue;
    }
    return std::optional<RuntimePacket>();
  }
}

std::optional<RuntimePacket> Connection::take_ready() {
  if (ready_front_ == ready_.size()) return std::nullopt;
  RuntimePacket packet = std::move(ready_[ready_front_]);
  if (++ready_front_ == ready_.size()) {
    // Freed, not kept: an idle connection holds nothing here.
    ready_ = std::vector<RuntimePacket>();
    ready_front_ = 0;
  }
  ready_bytes_ -= packet.wire_size();
  taken_ += packet.wire_size();
  update_credit();
  return packet;
}

void Connection::complete_read() {
  try_open_stream();
  if (auto ready = take_ready()) {
    complete(read_waiter_, Result<RuntimePacket>(std::move(*ready)));
    return;
  }
  for (;;) {
    feed_reader();
    auto next = reader_.next_packet(frame_limit());
    if (!next) {
      complete(read_waiter_, Result<RuntimePacket>(unexpected(std::move(next).error())));
      return;
    }
    if (*next) {
      taken_ += (*next)->wire_size();
      sync_unfinished();
      update_credit();
      complete(read_waiter_, Result<RuntimePacket>(std::move(**next)));
      return;
    }
    // A header was just accepted: feed the body that is already here before waiting.
    if (rx_buffered_ > 0 && reader_.expected_len() &&
        reader_.buffered() < *reader_.expected_len()) {
      continue;
    }
    break;
  }
  sync_unfinished();
  update_credit();
  if (reset_received_) {
    complete(read_waiter_, Result<RuntimePacket>(unexpected(RuntimeError::io(
                               IoErrorKind::ConnectionReset,
                               "QUIC stream reset by peer with code " + hex_code(reset_code_)))));
  } else if (fin_received_ && rx_buffered_ == 0) {
    complete(read_waiter_,
             Result<RuntimePacket>(unexpected(RuntimeError::io(
                 IoErrorKind::UnexpectedEof, "stream closed before a complete QORV packet"))));
  } else if (dead_) {
    complete(read_waiter_, Result<RuntimePacket>(unexpected(*dead_)));
  }
}

bool Connection::fin_acknowledged() const {
  if (!fin_sent_ || acked_ < queued_end_) return false;
  return fin_with_data_ || zero_len_acked_;
}

void Connection::complete_waiters() {
  if (handshake_waiter_.active()) {
    if (handshake_done_) {
      complete(handshake_waiter_, Result<void>());
    } else if (dead_) {
      complete(handshake_waiter_, Result<void>(unexpected(*dead_)));
    }
  }

  if (read_waiter_.active()) complete_read();

  if (write_waiter_.active()) {
    try_open_stream();
    if (dead_) {
      write_frame_.clear();
      complete(write_waiter_, Result<void>(unexpected(*dead_)));
    } else if (stop_sending_) {
      write_frame_.clear();
      complete(write_waiter_,
               Result<void>(unexpected(RuntimeError::io(
                   IoErrorKind::BrokenPipe,
                   "QUIC stream stopped by peer with code " + hex_code(stop_code_)))));
    } else if (fin_requested_) {
      write_frame_.clear();
      complete(write_waiter_, Result<void>(unexpected(RuntimeError::io(
                                  IoErrorKind::BrokenPipe, "QUIC stream already finished"))));
    } else if (stream_id_ >= 0 && queued_end_ - acked_ <= endpoint_->tuning().send_high_water) {
      const std::uint64_t size = write_frame_.size();
      unacked_.fetch_add(size, std::memory_order_relaxed);
      queue_frame(std::move(write_frame_));
      write_frame_.clear();
      complete(write_waiter_, Result<void>());
      flush();
    }
  }

  if (close_waiter_.active()) {
    if (dead_ || stream_closed_ || stop_sending_ || fin_acknowledged() ||
        (fin_sent_ && acked_ >= queued_end_ && fin_fallback_ != UINT64_MAX &&
         now_ts() >= fin_fallback_)) {
      complete(close_waiter_, Result<void>());
    } else if (fin_sent_ && acked_ >= queued_end_ && fin_fallback_ == UINT64_MAX) {
      // No event tells that a FIN sent alone was acknowledged once every byte was; give it three
      // PTOs.
      fin_fallback_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
    }
  }
}

QuicPathStats Connection::path_stats() const {
  if (!conn_) return {};
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  return {std::chrono::nanoseconds(stat.smoothed_rtt), std::chrono::nanoseconds(stat.min_rtt),
          std::chrono::nanoseconds(stat.latest_rtt), stat.first_rtt_sample_ts != UINT64_MAX};
}

void Connection::record_peer_params() {
  if (const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn_)) {
    peer_max_streams_bidi = p->initial_max_streams_bidi;
    peer_max_streams_uni = p->initial_max_streams_uni;
  }
}

void Connection::start_keep_alive() {
  // The idle time-out in force is the smaller of the two ends' (0: that end has none). A PING
  // after a third of it without traffic keeps a quiet connection up even when one PING and its
  // retransmission are lost; a peer that has vanished answers none, so the idle time-out, which
  // only a received packet restarts, still ends the connection.
  ngtcp2_duration idle = to_duration(endpoint_->tuning().idle_timeout);
  if (const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn_);
      p != nullptr && p->max_idle_timeout != 0 && (idle == 0 || p->max_idle_timeout < idle)) {
    idle = p->max_idle_timeout;
  }
  if (idle != 0) ngtcp2_conn_set_keep_alive_timeout(conn_, idle / 3);
}

void Connection::after_event() {
  // Ends a connection whose callback failed where the ngtcp2 call did not report it, or whose end
  // was itself cut short by a refused allocation (see note_callback_failure).
  if (callback_failure_ != CallbackFailure::None) end_after_callback_failure();
  if (state_ == State::Gone) {
    complete_waiters();
    return;
  }
  if (handshake_done_ && state_ == State::Handshaking) {
    state_ = State::Established;
    record_peer_params();
    start_keep_alive();
    // The client opens its stream on first use, so it can be written from now on.
    if (!server_) writable_.store(true, std::memory_order_relaxed);
  }
  if (streams_extended_) {
    streams_extended_ = false;
    try_open_stream();
  }
  flush();
  complete_waiters();
  sync_unfinished();
  if (server_ && handshake_done_ && !announced() && !released_ && !dead_) {
    set_announced();
    try {
      endpoint_->run_on_strand(
          [self = shared_from_this()](Endpoint& ep) { ep.on_established(self); });
    } catch (const std::bad_alloc&) {
      // Announced again at the next event.
      withdraw_announcement();
    }
  }
  // Within a turn the flush was put off (see in_turn_); the timer is armed after it, when the
  // expiry no longer reflects data about to be sent.
  if (!in_turn_) arm_timer();
}

// ---------------------------------------------------------------------------------------------
// Timer.

ngtcp2_tstamp Connection::next_deadline() const {
  if (state_ == State::Closing || state_ == State::Draining) return period_end_;
  if (state_ == State::Gone || conn_ == nullptr) return UINT64_MAX;
  ngtcp2_tstamp d = ngtcp2_conn_get_expiry(conn_);
  if (state_ == State::Established && !stream_pending() && d != UINT64_MAX) {
    // Sub-millisecond expiries of an established connection are pacing slots; with nothing of
    // ours left to send they wake nobody up for anything. Waking at millisecond granularity
    // instead spares a timer re-arm (a system call) per packet; loss, acknowledgement and idle
    // timers are all coarser than that.
    d = std::max(d, now_ts() + NGTCP2_MILLISECONDS);
  }
  if (close_waiter_.active() && fin_fallback_ != UINT64_MAX) d = std::min(d, fin_fallback_);
  return d;
}

void Connection::arm_timer() {
  const ngtcp2_tstamp d = next_deadline();
  if (d == UINT64_MAX) return;
  if (timer_at_ != UINT64_MAX && d >= timer_at_) return;  // an earlier wake-up re-evaluates
  const ngtcp2_tstamp now = now_ts();
  const auto delay = std::chrono::nanoseconds(d > now ? d - now : 0);
  timer_.expires_after(delay);
  const std::uint64_t gen = ++timer_gen_;
  // Nothing is armed until the wait is queued: a refused one leaves the next call to arm it.
  timer_at_ = UINT64_MAX;
  // The wait completes where the timer runs, off the strand, and is handed to the strand from
  // there: a refused hand-over is tried again (hand_to_strand) instead of losing the wake-up,
  // which would leave the connection without a timer for good.
  timer_.async_wait([weak = weak_from_this(), gen](const boost::system::error_code&) {
    auto self = weak.lock();
    if (!self) return;
    const bool handed =
        hand_to_strand(self->strand_, self->endpoint_->plain_executor(), [weak, gen] {
          auto conn = weak.lock();
          if (!conn || gen != conn->timer_gen_) return;
          conn->timer_at_ = UINT64_MAX;
          conn->contain([&] { conn->on_timer(); });
          conn->run_deferred(false);
        });
    (void)handed;
  });
  timer_at_ = d;
}

void Connection::on_timer() {
  if (release_requested_.load(std::memory_order_relaxed) &&
      release_requested_.exchange(false, std::memory_order_acquire)) {
    release();
  }
  const ngtcp2_tstamp now = now_ts();
  if (state_ == State::Closing || state_ == State::Draining) {
    if (now >= period_end_) {
      remove();
    } else {
      arm_timer();
    }
    return;
  }
  if (state_ == State::Gone) return;
  if (ngtcp2_conn_get_expiry(conn_) <= now) {
    if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
      handle_error(rv);
    }
  }
  after_event();
}

}  // namespace qorv::quic::detail

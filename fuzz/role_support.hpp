// Helpers shared by the role targets (fuzz_role_*), which play a hostile peer against a server
// connection or a client session over the in-memory transport:
// - `FuzzInput`, a small structured reader of the fuzz input (bytes, little-endian integers, zero
//   once the input is used up, so every input decodes to some sequence of steps);
// - `frame_bytes`, the wire form of a frame with any type byte, flags, lengths and ids, so that a
//   step can send what no sender of the library would build;
// - `Pump`, which drives one io_context on the calling thread until nothing is ready to run, so a
//   run is the same for the same input (no threads, no timers deciding anything);
// - `Call`, one role call run to its end or, when it waits for the peer and nothing more can
//   happen, abandoned through its cancellation slot (the roles promise that this loses nothing);
// - `bound`, the check that aborts with the name of the bound a run broke, unless its key is
//   listed in the environment variable QORV_FUZZ_SKIP (comma-separated keys);
// - `trace`, which names each step a run takes on stderr when QORV_FUZZ_TRACE is set, to read
//   what a reproducer or a seed does.
#pragma once

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/header.hpp"
#include "runtime/packet.hpp"
#include "runtime/transport.hpp"

namespace qorv::fuzz {

// A runtime frame type a fuzz peer sends, with its metadata size, where its record keeps the
// operation id and the trailing part's length (-1: nowhere).
struct ControlShape {
  std::uint8_t type;
  std::uint8_t meta_len;
  std::int8_t operation_at;
  std::int8_t part_len_at;
};

using runtime::Bytes;

// Whether the bound named `key` is left unchecked: QORV_FUZZ_SKIP holds a comma-separated list
// of keys, so a run can look past a fault that is known and not yet mended.
inline bool skipped(std::string_view key) {
  static const std::string skip = [] {
    const char* env = std::getenv("QORV_FUZZ_SKIP");
    return std::string(",") + (env != nullptr ? env : "") + ",";
  }();
  return skip.find(std::string(",") + std::string(key) + ",") != std::string::npos;
}

// Aborts, naming the bound, when `ok` is false: the fuzzer then keeps the input.
inline void bound(bool ok, std::string_view key, const char* what) {
  if (ok || skipped(key)) return;
  std::fprintf(stderr, "bound broken [%.*s]: %s\n", static_cast<int>(key.size()), key.data(), what);
  std::abort();
}

// Whether the environment variable QORV_FUZZ_TRACE is set: a run then names each step it takes,
// with the input's offset where the step started, and the state it left, on stderr.
inline bool tracing() {
  static const bool on = std::getenv("QORV_FUZZ_TRACE") != nullptr;
  return on;
}

inline void trace(std::size_t at, const char* step) {
  if (tracing()) std::fprintf(stderr, "step @%zu: %s\n", at, step);
}

class FuzzInput {
 public:
  explicit FuzzInput(std::span<const std::uint8_t> data) : data_(data) {}

  bool empty() const noexcept { return at_ >= data_.size(); }
  // How many bytes of the input have been read.
  std::size_t offset() const noexcept { return at_; }

  std::uint8_t u8() { return empty() ? 0 : data_[at_++]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  std::uint32_t u32() { return u16() | (std::uint32_t{u16()} << 16); }
  std::uint64_t u64() { return u32() | (std::uint64_t{u32()} << 32); }
  // `n` bytes; zeros for the part past the end of the input.
  Bytes bytes(std::size_t n) {
    Bytes out(n, 0);
    for (auto& b : out) b = u8();
    return out;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};

// The header fields a step chooses; magic, version, wire format and header length are always
// the valid ones (the header parser has its own target), the lengths follow the parts.
struct FrameFields {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t session_id = 0;
  std::uint32_t frame_id = 0;
  std::uint32_t header_word = 0;
  std::uint64_t trace_id = 0;
};

inline void put_le(Bytes& out, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline Bytes frame_bytes(const FrameFields& f, const Bytes& metadata, const Bytes& body) {
  Bytes out(CommonHeader::size + metadata.size() + body.size(), 0);
  out[0] = 'Q';
  out[1] = 'O';
  out[2] = 'R';
  out[3] = 'V';
  out[4] = 1;
  out[5] = 0;
  out[6] = f.type;
  out[7] = static_cast<std::uint8_t>(CommonHeader::size);
  put_le(out, 8, f.flags, 4);
  put_le(out, 12, metadata.size(), 4);
  put_le(out, 16, body.size(), 4);
  put_le(out, 20, f.session_id, 4);
  put_le(out, 24, f.frame_id, 4);
  put_le(out, 28, f.header_word, 4);
  put_le(out, 32, f.trace_id, 8);
  std::copy(metadata.begin(), metadata.end(), out.begin() + CommonHeader::size);
  std::copy(body.begin(), body.end(),
            out.begin() + static_cast<std::ptrdiff_t>(CommonHeader::size + metadata.size()));
  return out;
}

// A record's fixed bytes, or nothing when its writer refuses it.
template <class R>
std::optional<Bytes> record_bytes(const R& record) {
  auto fixed = record.to_bytes();
  if (!fixed) return std::nullopt;
  return Bytes(fixed->begin(), fixed->end());
}

// The io_context every run of a target drives, made once per process: a fresh one per input costs
// more than most inputs (its scheduler, and the reactor and timer descriptors the first timer
// makes). A run leaves it drained, so the next one starts from the same empty context.
inline boost::asio::io_context& shared_io() {
  static boost::asio::io_context io;
  return io;
}

// Runs every handler that is ready, then the ones they made ready, until none is left. Work that
// waits for the peer stays parked.
inline void pump(boost::asio::io_context& io) {
  if (io.stopped()) io.restart();
  while (io.poll() != 0) {
  }
}

// True when nothing is parked or queued on `io` any more (every coroutine has ended).
inline bool drained(boost::asio::io_context& io) {
  pump(io);
  return io.stopped();
}

// Once a run and everything it made are gone: nothing it left may run in the next input's turn.
inline void check_left_drained() {
  bound(drained(shared_io()), "drained", "nothing a run leaves behind runs in the next one");
}

// What a call leaves: its result, whether it has ended, and the signal that abandons it; one block
// per call, shared with the call's coroutine.
template <class T>
struct CallState {
  std::optional<T> out;
  bool done = false;
  boost::asio::cancellation_signal signal;
};

template <class T>
runtime::Task<void> settle_into(runtime::Task<T> task, std::shared_ptr<CallState<T>> state) {
  try {
    state->out.emplace(co_await std::move(task));
  } catch (const boost::system::system_error&) {
    // Abandoned by `Call::finish`: the call's result is that it has none.
  }
  state->done = true;
}

// One role call: started at once, driven until idle; `finish` abandons it if it still waits.
template <class T>
class Call {
 public:
  Call(boost::asio::io_context& io, runtime::Task<T> task)
      : io_(io), state_(std::make_shared<CallState<T>>()) {
    boost::asio::co_spawn(
        io_, settle_into(std::move(task), state_),
        boost::asio::bind_cancellation_slot(state_->signal.slot(), boost::asio::detached));
    pump(io_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() { finish(); }

  bool done() const noexcept { return state_->done; }

  // The call's result; nothing when it had to be abandoned.
  std::optional<T> finish() {
    if (!state_->done) {
      state_->signal.emit(boost::asio::cancellation_type::terminal);
      pump(io_);
    }
    // A call that ignores its abandonment would run on after its caller has gone.
    bound(state_->done, "abandon", "a role call ends once abandoned");
    return std::move(state_->out);
  }

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<CallState<T>> state_;
};

// Runs `task` to its end, or abandons it when it waits for the peer.
template <class T>
std::optional<T> call(boost::asio::io_context& io, runtime::Task<T> task) {
  Call<T> c(io, std::move(task));
  return c.finish();
}

}  // namespace qorv::fuzz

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
//   what a reproducer or a seed does;
// - `Refusal`, which refuses one allocation of one step when the input asks for it, and `Armed`,
//   the scope in which a step's allocations count (the roles' own work: every pump and every role
//   call; not the fuzz peer's frames nor the target's own records);
// - the consistency checks of the tables both roles keep: a frame index against its second
//   index, pre-submit reservations against theirs, a lifecycle's two maps.
#pragma once

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/header.hpp"
#include "core/lifecycle.hpp"
#include "ffi_faults/failing_allocator.hpp"
#include "runtime/operation_frame_index.hpp"
#include "runtime/packet.hpp"
#include "runtime/pre_submit.hpp"
#include "runtime/transport.hpp"
#include "support/poll_through_refusals.hpp"

// libFuzzer's own mutation, for a target's mutator to fall back on.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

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

class FuzzInput;

// One refused allocation per input, at most. The input's first two bytes choose: a first byte 0
// refuses nothing; any other value n picks the step with index n - 1 (in the order the target
// counts its steps) where the count starts, and the second byte which allocation is refused:
// values below 192 count one by one, the rest 32 at a time (up to 2,208), so that a step that
// allocates thousands of times (a burst of frames) is reached too. The two bytes are read
// whatever they hold, so that a mutation of the choice leaves the rest of the input decoding as
// it did. The allocations that count
// are those made inside an `Armed` scope while a step runs (never the checks between steps); a
// step that makes fewer passes the rest of the count on to the next, so that nearly every choice
// refuses an allocation of some step. The allocations after the refused one go through again, as
// they would once memory is freed. Under a refusal a role call may end in std::bad_alloc: the
// target catches it where a host would, around the call (or around its run loop's turn), and goes
// on with the next step.
class Refusal {
 public:
  // Reads the choice at the start of an input, forgetting the previous input's; with `armed`
  // false, reads it and refuses nothing.
  void choose(FuzzInput& in, bool armed = true);

  // The step with index `index` starts / has ended: from the chosen one on, `Armed` scopes count
  // until the refusal.
  void begin_step(std::size_t index) {
    step_ = index;
    if (index == chosen_step_ && !refused_) carried_ = allowed_;
    left_ = std::exchange(carried_, std::nullopt);
    if (left_ && tracing()) std::fprintf(stderr, "  refusing allocation %zu from here\n", *left_);
  }
  void end_step() { carried_ = std::exchange(left_, std::nullopt); }

  // Whether the chosen allocation was refused (so far in this input / in the current step).
  bool refused() const noexcept { return refused_ || (guard_ && guard_->refused()); }
  bool refused_in_step() const noexcept { return refused() && refused_step_ == step_; }

  // Every catch of std::bad_alloc reports here: one may reach the host only from the refusal.
  void caught() const {
    bound(refused(), "refusal", "a std::bad_alloc reaches the host only from a refused allocation");
  }

  // The outermost `Armed` scope arms the allocator with what is left of the step's count, and
  // keeps what is left when it closes.
  void enter() {
    if (depth_++ == 0 && left_) guard_.emplace(*left_);
  }
  void leave() {
    if (--depth_ != 0 || !guard_) return;
    if (guard_->refused()) {
      refused_ = true;
      refused_step_ = step_;
      left_.reset();
      if (tracing()) std::fprintf(stderr, "  allocation refused\n");
    } else {
      left_ = guard_->left();
    }
    guard_.reset();
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  std::size_t chosen_step_ = kNone;
  std::size_t allowed_ = 0;
  std::size_t step_ = 0;
  std::size_t refused_step_ = kNone;
  // While a step runs, from the chosen one until the refusal: the allocations still let through;
  // between steps, what passes on to the next.
  std::optional<std::size_t> left_;
  std::optional<std::size_t> carried_;
  std::optional<test::FailingAllocations> guard_;
  int depth_ = 0;
  bool refused_ = false;
};

// The one refusal of the process (the targets run on one thread, and the allocator counts per
// thread).
inline Refusal& refusal() {
  static Refusal r;
  return r;
}

// While alive, the calling thread's allocations count towards the chosen step's refusal.
class Armed {
 public:
  Armed() { refusal().enter(); }
  ~Armed() { refusal().leave(); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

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

inline void Refusal::choose(FuzzInput& in, bool armed) {
  guard_.reset();
  depth_ = 0;
  left_.reset();
  carried_.reset();
  refused_ = false;
  step_ = 0;
  refused_step_ = kNone;
  const std::uint8_t which = in.u8();
  const std::uint8_t n = in.u8();
  chosen_step_ = which == 0 || !armed ? kNone : which - 1u;
  allowed_ = n < 192 ? n : 192 + (n - 192) * std::size_t{32};
}

// The targets' mutator: one time in four it chooses anew whether and what to refuse (one time in
// three nothing, so that deep runs stay in the corpus too; otherwise a step among the first third
// of the input's length, which most inputs have that many steps for, and any allocation);
// otherwise it mutates as libFuzzer would. Without it a refusal is chosen only by the rare
// mutation that hits one of the input's first two bytes.
inline std::size_t mutate(std::uint8_t* data, std::size_t size, std::size_t max_size,
                          unsigned int seed) {
  if (seed % 4 != 0 || max_size < 2) return LLVMFuzzerMutate(data, size, max_size);
  if (size < 2) {
    std::fill(data + size, data + 2, std::uint8_t{0});
    size = 2;
  }
  const unsigned int steps = std::clamp<unsigned int>(static_cast<unsigned int>(size / 3), 1, 255);
  const bool refuse = (seed / 4) % 3 != 0;
  data[0] = refuse ? static_cast<std::uint8_t>(1 + (seed / 12) % steps) : 0;
  data[1] = static_cast<std::uint8_t>(seed >> 16);
  return size;
}

// Runs `run` on an input as a target's entry point does. The first input of a process runs once
// without its refusal before it runs for real: statics made on first use and Asio's per-thread
// caches of recycled memory are then as later inputs find them, so that an allocation counted
// from an input's start is the same one in a fresh process (a reproducer) as in a long fuzzing
// one.
template <class Run>
void run_input(std::span<const std::uint8_t> data, Run run) {
  static bool warmed = false;
  if (!std::exchange(warmed, true)) {
    FuzzInput in(data);
    refusal().choose(in, false);
    run(in);
  }
  FuzzInput in(data);
  refusal().choose(in);
  run(in);
}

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
// waits for the peer stays parked. A handler that throws for want of memory is caught and the
// rest run on, as a host's run loop does.
inline void pump(boost::asio::io_context& io) {
  Armed armed;
  test::poll_through_refusals(io, [] { refusal().caught(); });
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
  // The call's coroutine was destroyed before it ended: neither a result nor an exception.
  bool vanished = false;
  boost::asio::cancellation_signal signal;
};

template <class T>
runtime::Task<void> settle_into(runtime::Task<T> task, std::shared_ptr<CallState<T>> state) {
  // Marks the call ended however its coroutine goes, destroyed before its end too (as Asio
  // destroys a coroutine whose resumption threw), which `Call::finish` then reports.
  struct Ended {
    CallState<T>& state;
    bool reached = false;
    ~Ended() {
      state.done = true;
      state.vanished = !reached;
    }
  } ended{*state};
  try {
    state->out.emplace(co_await std::move(task));
  } catch (const boost::system::system_error&) {
    // Abandoned by `Call::finish`: the call's result is that it has none.
  } catch (const std::bad_alloc&) {
    // Refused inside the call: it has no result either, as its host sees it.
    refusal().caught();
  }
  ended.reached = true;
  state->done = true;
}

// One role call: started at once, driven until idle; `finish` abandons it if it still waits.
// Made from a function that makes the call's task, the task's own allocations count for a
// refusal too. Throws std::bad_alloc when the call could not be started.
template <class T>
class Call {
 public:
  Call(boost::asio::io_context& io, runtime::Task<T> task)
      : io_(io), state_(std::make_shared<CallState<T>>()) {
    Armed armed;
    start(std::move(task));
  }
  template <std::invocable Make>
  Call(boost::asio::io_context& io, Make make) : io_(io), state_(std::make_shared<CallState<T>>()) {
    Armed armed;
    start(make());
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
    bound(!state_->vanished, "vanished",
          "a role call ends with its result or an exception, not torn down before its end");
    return std::move(state_->out);
  }

 private:
  void start(runtime::Task<T> task) {
    boost::asio::co_spawn(
        io_, settle_into(std::move(task), state_),
        boost::asio::bind_cancellation_slot(state_->signal.slot(), boost::asio::detached));
    pump(io_);
  }

  boost::asio::io_context& io_;
  std::shared_ptr<CallState<T>> state_;
};

// Runs the task `make` makes to its end, or abandons it when it waits for the peer; nothing when
// it could not be started for want of memory either.
template <std::invocable Make, class T = typename std::invoke_result_t<Make>::value_type>
std::optional<T> call(boost::asio::io_context& io, Make make) {
  try {
    Call<T> c(io, std::move(make));
    return c.finish();
  } catch (const std::bad_alloc&) {
    refusal().caught();
    return std::nullopt;
  }
}

// ---- consistency of the tables both roles keep ----

// The two indexes of live operations hold the same bindings: each operation's frame names it
// back, and no other frame id names an operation. Frame ids from 0 up to `probe_end` (those the
// target may have used) are probed for bindings the index by frame keeps beyond the other.
inline void check_frame_index(const runtime::OperationFrameIndex& index, std::uint32_t probe_end,
                              std::string_view key) {
  for (const auto& b : index.bindings()) {
    bound(index.operation_of(b.frame_id) == b.operation_id, key,
          "each live operation's frame is indexed back to it");
    probe_end = std::max(probe_end, b.frame_id + 1);
  }
  std::size_t by_frame = 0;
  for (std::uint32_t frame = 0; frame < probe_end; ++frame) {
    const auto operation = index.operation_of(frame);
    if (!operation) continue;
    ++by_frame;
    bound(index.frame_of(*operation) == frame, key,
          "each indexed frame belongs to the live operation it names");
  }
  bound(by_frame == index.size(), key, "the frame index holds one entry per live operation");
}

// Pre-submit reservations: the index by frame mirrors the one by operation, each reservation
// keeps the record of its own operation, they stay within their limit, and none names a live
// operation (its FRAME_SUBMIT takes it out).
inline void check_reservations(const runtime::PreSubmitDeadlineReservations& reservations,
                               const runtime::OperationFrameIndex& live, std::string_view key) {
  const auto& by_operation = reservations.by_operation();
  const auto& by_frame = reservations.by_frame();
  bound(by_operation.size() == by_frame.size(), key,
        "pre-submit reservations: one frame entry per reservation");
  bound(by_operation.size() <= reservations.limit(), key, "pre-submit reservations <= their limit");
  for (const auto& [operation, reservation] : by_operation) {
    const auto frame = by_frame.find(reservation.frame_id);
    bound(frame != by_frame.end() && frame->second == operation, key,
          "a reservation's frame is indexed back to its operation");
    bound(reservation.deadline.operation_id == operation, key,
          "a reservation keeps its own operation's DEADLINE");
    bound(!live.contains_operation(operation), key, "no reservation names a live operation");
  }
}

// A lifecycle's two maps hold the same live sessions, each entry under its own id; `own`, when
// not 0, is the only id a session's copy may hold.
inline void check_lifecycle(const ConnectionLifecycle& lifecycle, std::uint32_t own,
                            std::string_view key) {
  const auto& sessions = lifecycle.sessions();
  const auto& opened = lifecycle.opened_states();
  bound(sessions.size() == opened.size(), key, "lifecycle: one opened state per live session");
  for (const auto& [id, entry] : sessions) {
    bound(entry.session_id == id, key, "lifecycle: each entry is kept under its own id");
    bound(opened.contains(id), key, "lifecycle: each live session has its opened state");
    bound(!lifecycle.is_closed(id), key, "lifecycle: a live session is not also closed");
    bound(own == 0 || id == own, key, "lifecycle: a session's copy holds only its own entry");
  }
}

}  // namespace qorv::fuzz

// The server's session registry: one record per session id that a connection of the server has
// admitted and that is still open, or has ended but may be resumed. Also the small helpers of the
// admission path (bitmaps, the token comparison, clocks, the random source).
//
// Connection tasks reserve ids here while an admission is in flight, so two connections can never
// be granted one id and one record can never be resumed twice. Resume tokens are secrets: the
// `ResumeToken` type wipes its bytes when it goes, cannot be printed, and is compared in constant
// time; nothing in this module logs.
//
// Threading: `SessionRegistry` is shared (shared_ptr) by the server, every connection task and
// every admitted session, on any thread. Its std::mutex is held only for map work, never across a
// co_await. Nothing here suspends or can be cancelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "core/expected.hpp"
#include "core/object_cache.hpp"
#include "runtime/runtime_error.hpp"
#include "runtime/transport.hpp"

namespace qorv::runtime {

// The longest resume token a server issues.
inline constexpr std::uint32_t kMaxResumeTokenLen = 4096;

// A resume token's bytes. Wiped when destroyed or replaced; never printed.
class ResumeToken {
 public:
  ResumeToken() = default;
  explicit ResumeToken(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ResumeToken(const ResumeToken& other) : bytes_(other.bytes_) {}
  ResumeToken(ResumeToken&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
  }
  ResumeToken& operator=(ResumeToken other) noexcept {
    wipe();
    bytes_.swap(other.bytes_);
    return *this;
  }
  ~ResumeToken() { wipe(); }

  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  // Constant-time comparison with a presented token.
  bool matches(std::span<const std::uint8_t> presented) const noexcept;

 private:
  void wipe() noexcept;
  std::vector<std::uint8_t> bytes_;
};

struct RuntimeSessionRecord {
  ResumeToken resume_token;
  std::uint32_t session_id = 0;
  std::uint32_t schema_id = 0;
  std::uint32_t schema_version = 0;
  std::uint32_t resume_token_len = 0;
  std::uint64_t expires_at_ms = 0;
  std::uint64_t last_operation_id = 0;
  std::uint64_t owner_connection_id = 0;
  std::uint16_t profile = 0;
  bool resume_enabled = false;
  bool active = false;
};

class SessionRegistry {
 public:
  using Map = std::map<std::uint32_t, RuntimeSessionRecord>;

  // Runs `f` on the map under the lock; `f` must not suspend.
  template <class F>
  auto with_lock(F&& f) {
    std::lock_guard lock(mutex_);
    return f(records_);
  }

  // Snapshot helpers (copies taken under the lock).
  std::optional<RuntimeSessionRecord> find(std::uint32_t session_id);
  std::size_t size();

 private:
  std::mutex mutex_;
  Map records_;
};

// When the record of `session_id` is owned by `connection_id`: marks it inactive, and removes it
// unless it may be resumed.
Result<void> mark_session_inactive(SessionRegistry& registry, std::uint32_t session_id,
                                   std::uint64_t connection_id);
// The same for every id of `session_ids`, ascending, in one lock scope.
void mark_connection_sessions_inactive(SessionRegistry& registry, std::uint64_t connection_id,
                                       const std::set<std::uint32_t>& session_ids);

// Bit (id - 1) for each profile id; 0 and ids above 32 are refused (UnexpectedMessage).
Result<std::uint32_t> profile_bitmap(std::span<const std::uint16_t> profiles);
// Bit (kind - 1) for each kind: the server side of the hello's cache-object bitmap (kinds are 1 to
// 9, so it cannot fail, unlike the client's form).
std::uint16_t server_cache_object_bitmap(std::span<const CacheObjectKind> kinds) noexcept;
// Equal length and equal bytes, looking at every byte whatever the first difference.
bool constant_time_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;
// Wall-clock microseconds since 1970: 0 before 1970, saturating.
std::uint64_t unix_time_us();
// `len` bytes from the operating system's random source (getrandom(2)); Internal on failure.
Result<ResumeToken> random_resume_token(std::size_t len);

}  // namespace qorv::runtime

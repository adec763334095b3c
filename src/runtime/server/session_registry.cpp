#include "runtime/server/session_registry.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <limits>

namespace qorv::runtime {

bool ResumeToken::matches(std::span<const std::uint8_t> presented) const noexcept {
  return constant_time_eq(bytes_, presented);
}

void ResumeToken::wipe() noexcept {
  // Volatile stores so the wipe is not optimised away as a dead store.
  volatile std::uint8_t* p = bytes_.data();
  for (std::size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
  bytes_.clear();
}

std::optional<RuntimeSessionRecord> SessionRegistry::find(std::uint32_t session_id) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(session_id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::size_t SessionRegistry::size() {
  std::lock_guard lock(mutex_);
  return records_.size();
}

namespace {

void mark_inactive_locked(SessionRegistry::Map& records, std::uint32_t session_id,
                          std::uint64_t connection_id) {
  auto it = records.find(session_id);
  if (it == records.end() || it->second.owner_connection_id != connection_id) return;
  it->second.active = false;
  if (!it->second.resume_enabled) records.erase(it);
}

}  // namespace

Result<void> mark_session_inactive(SessionRegistry& registry, std::uint32_t session_id,
                                   std::uint64_t connection_id) {
  registry.with_lock([&](SessionRegistry::Map& records) {
    mark_inactive_locked(records, session_id, connection_id);
  });
  return {};
}

void mark_connection_sessions_inactive(SessionRegistry& registry, std::uint64_t connection_id,
                                       const std::set<std::uint32_t>& session_ids) {
  registry.with_lock([&](SessionRegistry::Map& records) {
    for (auto id : session_ids) mark_inactive_locked(records, id, connection_id);
  });
}

Result<std::uint32_t> profile_bitmap(std::span<const std::uint16_t> profiles) {
  std::uint32_t bitmap = 0;
  for (auto id : profiles) {
    if (id == 0) {
      return unexpected(
          RuntimeError::unexpected_message("profile id cannot map to CLIENT_HELLO bitmap"));
    }
    if (id > 32) {
      return unexpected(RuntimeError::unexpected_message("profile id exceeds CLIENT_HELLO bitmap"));
    }
    bitmap |= 1u << (id - 1);
  }
  return bitmap;
}

std::uint16_t server_cache_object_bitmap(std::span<const CacheObjectKind> kinds) noexcept {
  std::uint16_t bitmap = 0;
  for (auto kind : kinds) bitmap = static_cast<std::uint16_t>(bitmap | kind.bitmap_bit());
  return bitmap;
}

bool constant_time_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

std::uint64_t unix_time_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  if (us < 0) return 0;
  return static_cast<std::uint64_t>(us);
}

Result<ResumeToken> random_resume_token(std::size_t len) {
  std::vector<std::uint8_t> bytes(len);
  std::size_t filled = 0;
  while (filled < len) {
    const ssize_t got = ::getrandom(bytes.data() + filled, len - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      ResumeToken wipe_partial(std::move(bytes));
      return unexpected(RuntimeError::internal("operating system random source failed"));
    }
    filled += static_cast<std::size_t>(got);
  }
  return ResumeToken(std::move(bytes));
}

}  // namespace qorv::runtime

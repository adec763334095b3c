#include "runtime/server/session_registry.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <limits>

namespace qorv::runtime {

namespace {
constexpr std::uint32_t kMaxId = std::numeric_limits<std::uint32_t>::max();
}  // namespace

bool ResumeToken::matches(std::span<const std::uint8_t> presented) const noexcept {
  return constant_time_eq(bytes_, presented);
}

void ResumeToken::wipe() noexcept {
  // Volatile stores so the wipe is not optimised away as a dead store.
  volatile std::uint8_t* p = bytes_.data();
  for (std::size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
  bytes_.clear();
}

std::pair<SessionRecords::iterator, bool> SessionRecords::emplace(std::uint32_t id,
                                                                  RuntimeSessionRecord record) {
  auto [it, inserted] = records_.try_emplace(id, std::move(record));
  if (inserted) {
    ids_.insert(id);
    index(it->first, it->second);
  }
  return {it, inserted};
}

void SessionRecords::insert_or_assign(std::uint32_t id, RuntimeSessionRecord record) {
  auto it = records_.find(id);
  if (it == records_.end()) {
    emplace(id, std::move(record));
    return;
  }
  unindex(it->first, it->second);
  it->second = std::move(record);
  index(it->first, it->second);
}

SessionRecords::iterator SessionRecords::erase(iterator it) {
  unindex(it->first, it->second);
  ids_.erase(it->first);
  return records_.erase(it);
}

std::size_t SessionRecords::erase(std::uint32_t id) {
  auto it = records_.find(id);
  if (it == records_.end()) return 0;
  erase(it);
  return 1;
}

SessionRecords::node_type SessionRecords::extract(std::uint32_t id) {
  auto it = records_.find(id);
  if (it == records_.end()) return {};
  unindex(it->first, it->second);
  ids_.erase(id);
  return records_.extract(it);
}

void SessionRecords::set_inactive(iterator it) {
  if (!it->second.active) return;
  unindex(it->first, it->second);
  it->second.active = false;
  index(it->first, it->second);
}

void SessionRecords::purge_expired(std::uint64_t now, std::vector<node_type>& purged) {
  while (!expiry_.empty() && expiry_.begin()->first < now) {
    take_inactive(expiry_, *expiry_.begin(), purged);
  }
}

bool SessionRecords::take_inactive(ExpiryOrder& order,
                                   std::pair<std::uint64_t, std::uint32_t> entry,
                                   std::vector<node_type>& taken) {
  auto it = records_.find(entry.second);
  if (it == records_.end() || it->second.active || it->second.expires_at_ms != entry.first) {
    // Only a record changed behind the indexes' back leaves such an entry: drop it.
    order.erase(entry);
    return false;
  }
  taken.push_back(extract(entry.second));
  return true;
}

void SessionRecords::trim_inactive(const ResumableBounds& bounds,
                                   const std::optional<boost::asio::ip::address>& address,
                                   std::vector<node_type>& dropped) {
  if (address) {
    for (;;) {
      auto own = inactive_by_address_.find(*address);
      if (own == inactive_by_address_.end() || own->second.size() <= bounds.max_per_address) break;
      // Taking the last record out erases the address's entry, which ends the loop above.
      take_inactive(own->second, *own->second.begin(), dropped);
    }
  }
  while (expiry_.size() > bounds.max_records) take_inactive(expiry_, *expiry_.begin(), dropped);
}

std::size_t SessionRecords::inactive_sessions_from(const boost::asio::ip::address& address) const {
  auto it = inactive_by_address_.find(address);
  return it == inactive_by_address_.end() ? 0 : it->second.size();
}

void GrantedSessionIds::insert(std::uint32_t id) {
  // Forgetting takes no memory, so only the insert can fail, and it changes nothing when it does.
  ids_.insert({id});
  if (const auto last = ids_.forget_lowest_runs_over(max_runs_)) {
    floor_ = std::max(floor_, static_cast<std::uint32_t>(*last));
  }
}

std::optional<std::uint64_t> GrantedSessionIds::first_absent_from(std::uint64_t from,
                                                                  std::uint64_t max) const {
  from = std::max<std::uint64_t>(from, std::uint64_t{floor_} + 1);
  if (from > max) return std::nullopt;
  return ids_.first_absent_from(from, max);
}

std::optional<std::uint32_t> SessionRecords::lowest_free(
    const GrantedSessionIds& also_taken) const {
  // Invariant: every id below `from` has a record or is in `also_taken`. Each pass skips at least
  // one whole run of one of the two sets, or one member of a run of `also_taken` with a stride.
  std::uint64_t from = 1;
  for (;;) {
    auto free_here = ids_.first_absent_from(from, kMaxId);
    if (!free_here) return std::nullopt;
    auto free_there = also_taken.first_absent_from(*free_here, kMaxId);
    if (!free_there) return std::nullopt;
    if (*free_there == *free_here) return static_cast<std::uint32_t>(*free_here);
    from = *free_there;
  }
}

std::size_t SessionRecords::live_sessions_of(std::uint64_t connection_id) const {
  auto it = live_by_owner_.find(connection_id);
  return it == live_by_owner_.end() ? 0 : it->second.size();
}

const std::set<std::uint32_t>& SessionRecords::live_ids_of(std::uint64_t connection_id) const {
  static const std::set<std::uint32_t> kNone;
  auto it = live_by_owner_.find(connection_id);
  return it == live_by_owner_.end() ? kNone : it->second;
}

void SessionRecords::index(std::uint32_t id, const RuntimeSessionRecord& record) {
  if (record.active) {
    live_by_owner_[record.owner_connection_id].insert(id);
    ++live_;
  } else {
    expiry_.emplace(record.expires_at_ms, id);
    if (record.source_address) {
      inactive_by_address_[*record.source_address].emplace(record.expires_at_ms, id);
    }
  }
}

void SessionRecords::unindex(std::uint32_t id, const RuntimeSessionRecord& record) {
  if (record.active) {
    auto owner = live_by_owner_.find(record.owner_connection_id);
    if (owner == live_by_owner_.end()) return;
    if (owner->second.erase(id) != 0) --live_;
    if (owner->second.empty()) live_by_owner_.erase(owner);
  } else {
    expiry_.erase({record.expires_at_ms, id});
    if (!record.source_address) return;
    auto from = inactive_by_address_.find(*record.source_address);
    if (from == inactive_by_address_.end()) return;
    from->second.erase({record.expires_at_ms, id});
    if (from->second.empty()) inactive_by_address_.erase(from);
  }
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
                          std::uint64_t connection_id, const ResumableBounds& bounds,
                          std::vector<SessionRecords::node_type>& dropped) {
  auto it = records.find(session_id);
  if (it == records.end() || it->second.owner_connection_id != connection_id) return;
  if (!it->second.resume_enabled) {
    records.erase(it);
    return;
  }
  const auto address = it->second.source_address;
  records.set_inactive(it);
  records.trim_inactive(bounds, address, dropped);
}

}  // namespace

Result<void> mark_session_inactive(SessionRegistry& registry, std::uint32_t session_id,
                                   std::uint64_t connection_id, const ResumableBounds& bounds) {
  // Dropped records (and their tokens) are destroyed after the lock is released.
  std::vector<SessionRecords::node_type> dropped;
  registry.with_lock([&](SessionRegistry::Map& records) {
    mark_inactive_locked(records, session_id, connection_id, bounds, dropped);
  });
  return {};
}

void mark_connection_sessions_inactive(SessionRegistry& registry, std::uint64_t connection_id,
                                       const ResumableBounds& bounds) {
  std::vector<SessionRecords::node_type> dropped;
  registry.with_lock([&](SessionRegistry::Map& records) {
    // Records of this connection that are already inactive stay as they are, so the live ones are
    // all there is to visit. Copied, since marking changes the set.
    const auto& live = records.live_ids_of(connection_id);
    const std::vector<std::uint32_t> ids(live.begin(), live.end());
    for (auto id : ids) mark_inactive_locked(records, id, connection_id, bounds, dropped);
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

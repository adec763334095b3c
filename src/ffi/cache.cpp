// Cache entry exports: a host-side table of cached objects kept in the handle store.
//
// Each entry names one item (cache object kind, item value, 16-byte key) under one owner handle
// (a connection, session or operation, compared in all five words) and goes with that owner's
// session or connection, or at shutdown. The host passes the time with every query; the library
// reads no clock and sends nothing.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "core/object_cache.hpp"
#include "ffi/handle_store.hpp"

using namespace qorv;
using namespace qorv::ffi;

namespace {

// Floor for the lifetime of an entry that a query creates: a request ttl of 0 or of 5,000 both
// give 30,000 ms. Refreshing an existing entry applies the request's ttl as given, so the lifetime
// can then fall below this floor.
constexpr std::uint32_t kMinimumNewEntryTtlMs = 30'000;

QorvFfiStatus cache_status(std::uint32_t value) noexcept {
  return make_status(QORV_STATUS_REJECTED, QORV_FAMILY_CACHE, value, 0);
}

// Copies every stored field into the host record. `state` and the handle are passed in by the
// caller.
QorvCacheEntryRecord record_of(const CacheEntryResource& entry, QorvCacheEntryState state,
                               const QorvHandle& handle) noexcept {
  QorvCacheEntryRecord record{};
  record.state = state;
  record.handle = handle;
  record.item_value = entry.item_value;
  record.cache_object_kind = entry.cache_object_kind;
  std::memcpy(record.cache_key, entry.cache_key.data(), entry.cache_key.size());
  record.version = entry.version;
  record.entry_id = entry.entry_id;
  record.scope_kind = entry.scope_kind;
  record.ttl_ms = entry.ttl_ms;
  record.scope_id = entry.scope_id;
  record.touched_at = entry.touched_at;
  return record;
}

// State 1: only the item, everything else zero.
QorvCacheEntryRecord unavailable_record(const QorvCacheItem& item) noexcept {
  QorvCacheEntryRecord record{};
  record.state = QORV_CACHE_ENTRY_UNAVAILABLE;
  record.item_value = item.item_value;
  record.cache_object_kind = item.cache_object_kind;
  std::memcpy(record.cache_key, item.cache_key, sizeof record.cache_key);
  return record;
}

// The deadline saturates instead of wrapping. For example, touched_at 1,000 with ttl 30,000
// expires once now_ms reaches 31,000. A sum that would pass the 64-bit maximum is clamped, so the
// entry does not expire early.
bool expired(const CacheEntryResource& entry, std::uint64_t now_ms) noexcept {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t until =
      entry.touched_at > max - entry.ttl_ms ? max : entry.touched_at + entry.ttl_ms;
  return now_ms >= until;
}

struct Scope {
  std::uint32_t kind;
  std::uint64_t id;
};

// The owner's scope, when the owner resolves with its own kind to the matching variant.
std::optional<Scope> owner_scope(QorvFfiHandleStore& store, const QorvHandle& owner) noexcept {
  // Connection scopes use the handle's own id, while sessions and operations use the wire id held
  // in their resource.
  switch (owner.kind) {
    case QORV_HANDLE_CONNECTION:
      if (store.get<ConnectionResource>(owner, owner.kind)) {
        return Scope{QORV_CACHE_SCOPE_CONNECTION, owner.id};
      }
      break;
    case QORV_HANDLE_SESSION:
      if (auto s = store.get<SessionResource>(owner, owner.kind)) {
        return Scope{QORV_CACHE_SCOPE_SESSION, (*s)->wire_session_id};
      }
      break;
    case QORV_HANDLE_OPERATION:
      if (auto op = store.get<OperationResource>(owner, owner.kind)) {
        return Scope{QORV_CACHE_SCOPE_OPERATION, (*op)->wire_operation_id};
      }
      break;
    default:
      break;
  }
  return std::nullopt;
}

QorvFfiStatus cache_query_impl(const QorvCacheQueryRequest& request, QorvCacheEntryRecord* out) {
  if (out == nullptr) return argument_status(QORV_DETAIL_CACHE_QUERY_OUT);
  const QorvCacheItem item = request.item;
  if (item.cache_object_kind < CacheObjectKind::min ||
      item.cache_object_kind > CacheObjectKind::max) {
    return from_core_error(
        QorvError::unknown_enum_value("cache_object_kind", item.cache_object_kind));
  }
  const QorvHandle owner = request.owner;
  // For kinds outside connection..operation, `out` still receives an unavailable record, so the
  // host sees which item it asked for. Kind 0 gets the cache family's no-owner status; any other
  // kind gets a handle status.
  if (owner.kind < QORV_HANDLE_CONNECTION || owner.kind > QORV_HANDLE_OPERATION) {
    *out = unavailable_record(item);
    return owner.kind == 0 ? cache_status(QORV_CACHE_NO_OWNER) : handle_status(owner.kind);
  }

  auto store = handle_store();
  const auto scope = owner_scope(*store, owner);
  // An in-range owner that does not resolve returns here before `out` is written, unlike the
  // out-of-range case above.
  if (!scope) return handle_status(owner.kind);

  // The owner's entries only, through the store's index of cache entries by owner.
  std::optional<QorvFfiStatus> answered;
  store->for_each_cache_entry_owned_by(
      owner, [&](const QorvHandle& handle, CacheEntryResource& cache) {
        // Released entries are passed over, so a query after a release creates a new entry with a
        // new handle.
        if (cache.released || cache.item_value != item.item_value ||
            cache.cache_object_kind != item.cache_object_kind ||
            std::memcmp(cache.cache_key.data(), item.cache_key, sizeof item.cache_key) != 0) {
          return false;
        }
        // Expiry is checked before the version, so an expired entry reports expired even when the
        // versions differ. The record is returned, but the entry is not refreshed.
        if (expired(cache, request.now_ms)) {
          *out = record_of(cache, QORV_CACHE_ENTRY_EXPIRED, handle);
          answered = cache_status(QORV_CACHE_EXPIRED);
          return true;
        }
        // A request version of 0 matches any stored version. A mismatch still returns the valid
        // record, so the host learns the stored version, and the entry is not refreshed.
        if (request.version != 0 && request.version != cache.version) {
          *out = record_of(cache, QORV_CACHE_ENTRY_VALID, handle);
          answered = cache_status(QORV_CACHE_VERSION_MISMATCH);
          return true;
        }
        // A nonzero ttl restarts the lifetime from now_ms; a ttl of zero leaves the deadline as it
        // was.
        if (request.ttl_ms != 0) {
          cache.touched_at = request.now_ms;
          cache.ttl_ms = request.ttl_ms;
        }
        *out = record_of(cache, QORV_CACHE_ENTRY_VALID, handle);
        answered = status_ok();
        return true;
      });
  if (answered) return *answered;

  CacheEntryResource entry;
  // The same id serves as `entry_id` and as the new handle's id, with generation 1.
  const std::uint64_t id = store->next_handle_id(QORV_HANDLE_CACHE_ENTRY);
  entry.cache_object_kind = item.cache_object_kind;
  entry.item_value = item.item_value;
  std::memcpy(entry.cache_key.data(), item.cache_key, sizeof item.cache_key);
  entry.version = request.version != 0 ? request.version : 1;
  entry.entry_id = id;
  entry.scope_kind = scope->kind;
  entry.scope_id = scope->id;
  entry.touched_at = request.now_ms;
  entry.ttl_ms = std::max(request.ttl_ms, kMinimumNewEntryTtlMs);
  entry.owner = owner;
  const QorvHandle handle = make_handle(QORV_HANDLE_CACHE_ENTRY, id, 1);
  // The record is built before `entry` is moved into the store. If the insert fails, `out` is left
  // untouched.
  const QorvCacheEntryRecord record = record_of(entry, QORV_CACHE_ENTRY_VALID, handle);
  const QorvFfiStatus inserted = store->insert(handle, std::move(entry));
  if (!is_ok(inserted)) return inserted;
  *out = record;
  return status_ok();
}

}  // namespace

extern "C" {

QORV_API QorvFfiStatus qorv_cache_query(QorvCacheQueryRequest request,
                                        QorvCacheEntryRecord* out) noexcept try {
  return cache_query_impl(request, out);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_cache_touch(QorvCacheQueryRequest request,
                                        QorvCacheEntryRecord* out) noexcept try {
  // Touch differs from query only in requiring a ttl, so a hit always refreshes the entry.
  if (request.ttl_ms == 0) return argument_status(QORV_DETAIL_CACHE_TOUCH_TTL);
  return cache_query_impl(request, out);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_cache_prefetch(QorvHandle owner, const QorvCacheItem* items,
                                           uint32_t item_count, uint64_t now_ms, uint32_t ttl_ms,
                                           QorvCacheEntryRecord* results) noexcept try {
  // Zero items succeeds without looking at the pointers. Otherwise `results` must hold
  // `item_count` records.
  if (item_count == 0) return status_ok();
  if (items == nullptr || results == nullptr) {
    return argument_status(QORV_DETAIL_CACHE_PREFETCH_NULL);
  }
  for (std::uint32_t i = 0; i < item_count; ++i) {
    QorvCacheQueryRequest request{};
    request.owner = owner;
    request.item = items[i];
    request.version = 0;
    request.now_ms = now_ms;
    request.ttl_ms = ttl_ms;
    // Stops at the first failure: earlier results are already written and the entries they created
    // remain, while later slots are untouched. Prefetch passes version 0, so it never reports a
    // version mismatch.
    const QorvFfiStatus status = cache_query_impl(request, &results[i]);
    if (!is_ok(status)) return status;
  }
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_cache_release(QorvHandle handle, QorvCacheEntryRecord* out) noexcept
    try {
  if (out == nullptr) return argument_status(QORV_DETAIL_CACHE_RELEASE_OUT);
  auto store = handle_store();
  auto entry = store->get_mut(handle);
  if (!entry) return entry.error();
  (*entry)->released = true;
  *out = record_of(**entry, QORV_CACHE_ENTRY_RELEASED, handle);
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

}  // extern "C"

/*
 * Maps the handles the C interface gives out (kind, id, generation) to the resources behind them,
 * and tears down everything a session or connection owns when it goes. Buffers sit in their own
 * table split into shards with a mutex each; every other kind lives in one ordered map keyed by
 * kind and id. Side indexes file operations by owning session, sessions by connection and cache
 * entries by owner, and insert, remove and the close paths keep them in step with the map. A
 * handle resolves only when its kind matches, its id and generation are nonzero and its generation
 * equals the stored one. The one process store is reached through handle_store(), which holds its
 * mutex while the returned accessor lives; close hooks gathered during a close run only after that
 * lock is dropped.
 */
#include "ffi/handle_store.hpp"

#include <algorithm>

namespace qorv::ffi {
namespace {

// The kinds the handle store holds; the transport kinds 10-12 live in the transport store.
constexpr bool is_store_kind(std::uint32_t kind) noexcept {
  switch (kind) {
    case QORV_HANDLE_CONNECTION:
    case QORV_HANDLE_SESSION:
    case QORV_HANDLE_OPERATION:
    case QORV_HANDLE_BUFFER:
    case QORV_HANDLE_SCHEMA_REGISTRY:
    case QORV_HANDLE_CACHE_ENTRY:
    case QORV_HANDLE_OBJECT_DESCRIPTOR:
    case QORV_HANDLE_CACHE_REFERENCE_DESCRIPTOR:
    case QORV_HANDLE_SERVER_ACCEPT:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Buffers.

std::uint64_t BufferTable::next_id() {
  // Draws the next counter value, skipping 0 (reached only when the 64-bit counter wraps) and any
  // id its shard still holds. The id is only checked, not reserved: the entry is added later by
  // insert, which refuses an id already in use.
  for (;;) {
    const std::uint64_t id = last_id_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (id == 0) continue;
    const Shard& shard = shard_of(id);
    std::lock_guard lock(shard.mutex);
    if (!shard.entries.contains(id)) return id;
  }
}

QorvOwnedBuffer BufferTable::insert_new(std::vector<std::uint8_t> bytes) {
  // The view is taken before the bytes move in: a vector's storage moves with it, and nothing
  // may look at the entry once it is visible to other threads.
  const std::uint8_t* data = buffer_address(bytes);
  const auto len = static_cast<std::uint32_t>(bytes.size());
  // The same draw as next_id, but the check and the emplace share one shard lock, so no other
  // insert can claim the id in between. Every buffer made here gets generation 1.
  for (;;) {
    const std::uint64_t id = last_id_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (id == 0) continue;
    Shard& shard = shard_of(id);
    std::lock_guard lock(shard.mutex);
    if (shard.entries.contains(id)) continue;
    shard.entries.emplace(id, QorvFfiResourceEntry{BufferResource{std::move(bytes)}, 1});
    return QorvOwnedBuffer{make_handle(QORV_HANDLE_BUFFER, id, 1), data, len};
  }
}

QorvFfiStatus BufferTable::insert(std::uint64_t id, std::uint32_t generation,
                                  QorvFfiResource resource) {
  Shard& shard = shard_of(id);
  std::unique_lock lock(shard.mutex);
  // An id already present is refused whatever its generation, and the entry already there is left
  // as it was.
  if (shard.entries.contains(id)) {
    lock.unlock();
    return key_in_use_status(QORV_HANDLE_BUFFER);
  }
  shard.entries.emplace(id, QorvFfiResourceEntry{std::move(resource), generation});
  return status_ok();
}

QorvFfiResourceEntry* BufferTable::find(const QorvHandle& handle) noexcept {
  // Handles with the wrong kind, a zero id or a zero generation are turned away before any lock is
  // taken; a match needs both the id and the stored generation.
  if (handle.kind != QORV_HANDLE_BUFFER || handle.id == 0 || handle.generation == 0) {
    return nullptr;
  }
  Shard& shard = shard_of(handle.id);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(std::uint64_t{handle.id});
  if (it == shard.entries.end() || it->second.generation != handle.generation) return nullptr;
  return &it->second;
}

expected<QorvBufferView, QorvFfiStatus> BufferTable::view(const QorvHandle& handle) const {
  if (handle.kind != QORV_HANDLE_BUFFER || handle.id == 0 || handle.generation == 0) {
    return unexpected(handle_status(QORV_HANDLE_BUFFER));
  }
  const Shard& shard = shard_of(handle.id);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(std::uint64_t{handle.id});
  if (it == shard.entries.end() || it->second.generation != handle.generation) {
    return unexpected(handle_status(QORV_HANDLE_BUFFER));
  }
  // An entry under a buffer id that holds some other resource variant is reported the same way as
  // a missing one.
  const auto* buffer = std::get_if<BufferResource>(&it->second.resource);
  if (buffer == nullptr) return unexpected(handle_status(QORV_HANDLE_BUFFER));
  // The view points into the vector the entry owns, so it stays usable only while that entry is in
  // the table; an empty buffer yields the static byte from buffer_address, not a null pointer.
  return QorvBufferView{buffer_address(buffer->bytes),
                        static_cast<std::uint32_t>(buffer->bytes.size())};
}

QorvFfiStatus BufferTable::remove(const QorvHandle& handle) {
  if (handle.kind != QORV_HANDLE_BUFFER || handle.id == 0 || handle.generation == 0) {
    return handle_status(QORV_HANDLE_BUFFER);
  }
  Shard& shard = shard_of(handle.id);
  // The node is taken out under the shard lock but destroyed on return, after the lock is
  // released, so freeing the bytes does not hold up other users of the shard.
  std::unordered_map<std::uint64_t, QorvFfiResourceEntry>::node_type node;
  {
    std::lock_guard lock(shard.mutex);
    auto it = shard.entries.find(std::uint64_t{handle.id});
    if (it == shard.entries.end() || it->second.generation != handle.generation) {
      return handle_status(QORV_HANDLE_BUFFER);
    }
    node = shard.entries.extract(it);
  }
  return status_ok();
}

void BufferTable::clear() {
  for (Shard& shard : shards_) {
    // Each shard's map is swapped into a local and freed at the end of that loop turn, outside the
    // shard lock.
    std::unordered_map<std::uint64_t, QorvFfiResourceEntry> dropped;
    {
      std::lock_guard lock(shard.mutex);
      dropped.swap(shard.entries);
    }
  }
}

std::size_t BufferTable::size() const {
  // Shards are locked one at a time, so the sum is not a snapshot: inserts and removes can land on
  // shards before or after they are counted.
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    n += shard.entries.size();
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// The store.

std::uint64_t QorvFfiHandleStore::next_handle_id(std::uint32_t kind) {
  // Buffers draw from their own atomic counter. Other kinds keep a last-issued id in next_ids_,
  // which has no lock of its own and relies on the one the store accessor holds. Example: last 5
  // with id 6 in use gives 7 and stores 7.
  if (kind == QORV_HANDLE_BUFFER) return buffers_.next_id();
  std::uint64_t& last = next_ids_[kind];
  std::uint64_t id = last;
  do {
    ++id;
    if (id == 0) ++id;
  } while (entries_.contains(Key{kind, id}));
  last = id;
  return id;
}

QorvFfiStatus QorvFfiHandleStore::insert(const QorvHandle& handle, QorvFfiResource resource) {
  // A buffer handle is passed on to the sharded table with its own id and generation; the other
  // store kinds go into the ordered map.
  if (!is_store_kind(handle.kind) || handle.id == 0 || handle.generation == 0) {
    return handle_status(handle.kind);
  }
  if (handle.kind == QORV_HANDLE_BUFFER) {
    return buffers_.insert(handle.id, handle.generation, std::move(resource));
  }
  const Key key{handle.kind, handle.id};
  // try_emplace makes an empty entry first, so an existing key is refused untouched; the resource
  // and generation are filled in only once the key is known to be new.
  auto [it, inserted] = entries_.try_emplace(key);
  if (!inserted) return key_in_use_status(handle.kind);
  it->second.resource = std::move(resource);
  it->second.generation = handle.generation;
  try {
    index(key, it->second.resource);
  } catch (...) {
    // An index that could not grow leaves no trace: the entry and any index half made go again.
    unindex(key, it->second.resource);
    entries_.erase(it);
    throw;
  }
  return status_ok();
}

QorvFfiResourceEntry* QorvFfiHandleStore::resolve(const QorvHandle& handle,
                                                  std::uint32_t expected_kind) noexcept {
  if (handle.kind != expected_kind || handle.id == 0 || handle.generation == 0) return nullptr;
  if (handle.kind == QORV_HANDLE_BUFFER) return buffers_.find(handle);
  auto it = entries_.find(Key{handle.kind, handle.id});
  if (it == entries_.end() || it->second.generation != handle.generation) return nullptr;
  return &it->second;
}

// The operation indexes are ordered (id, handle id) pairs, one set keyed by wire operation id and
// one by frame id, so one wire or frame id can appear with several handle ids. Sessions are filed
// under their connection handle and cache entries under their owner handle.
void QorvFfiHandleStore::index(const Key& key, const QorvFfiResource& resource) {
  if (const auto* op = std::get_if<OperationResource>(&resource)) {
    auto& owned = operations_by_session_[op->owner_session];
    owned.by_wire_id.emplace(op->wire_operation_id, key.id);
    owned.by_frame_id.emplace(op->frame_id, key.id);
  } else if (const auto* session = std::get_if<SessionResource>(&resource)) {
    sessions_by_connection_[session->connection].insert(key.id);
  } else if (const auto* cache = std::get_if<CacheEntryResource>(&resource)) {
    cache_entries_by_owner_[cache->owner].insert(key.id);
  }
}

void QorvFfiHandleStore::unindex(const Key& key, const QorvFfiResource& resource) {
  // An index holds only the ids of entries of its variant, whatever their kind: a key of another
  // kind never appears in it, so erasing by id alone is exact only per variant.
  if (const auto* op = std::get_if<OperationResource>(&resource)) {
    auto owned = operations_by_session_.find(op->owner_session);
    if (owned == operations_by_session_.end()) return;
    owned->second.by_wire_id.erase({op->wire_operation_id, key.id});
    owned->second.by_frame_id.erase({op->frame_id, key.id});
    // The session's slot goes once its wire-id set is empty; the frame-id set holds the same
    // handle ids, so it is empty at the same moment.
    if (owned->second.by_wire_id.empty()) operations_by_session_.erase(owned);
  } else if (const auto* session = std::get_if<SessionResource>(&resource)) {
    // A session or connection leaving the store bumps session_epoch_, which
    // process_session_epoch() reads without the store lock.
    session_epoch_.fetch_add(1, std::memory_order_acq_rel);
    auto owned = sessions_by_connection_.find(session->connection);
    if (owned == sessions_by_connection_.end()) return;
    owned->second.erase(key.id);
    if (owned->second.empty()) sessions_by_connection_.erase(owned);
  } else if (const auto* cache = std::get_if<CacheEntryResource>(&resource)) {
    auto owned = cache_entries_by_owner_.find(cache->owner);
    if (owned == cache_entries_by_owner_.end()) return;
    owned->second.erase(key.id);
    if (owned->second.empty()) cache_entries_by_owner_.erase(owned);
  } else if (std::holds_alternative<ConnectionResource>(resource)) {
    session_epoch_.fetch_add(1, std::memory_order_acq_rel);
  }
}

QorvFfiHandleStore::Entries::node_type QorvFfiHandleStore::extract_entry(Entries::iterator it) {
  // Unindexing must come first: it reads the key and resource through the iterator, which extract
  // spends. The returned node then carries the resource out, to be destroyed by the caller.
  unindex(it->first, it->second.resource);
  return entries_.extract(it);
}

QorvFfiStatus QorvFfiHandleStore::remove(const QorvHandle& handle, std::uint32_t expected_kind) {
  // resolve checks kind, id and generation, so a stale handle is refused before anything changes
  // and the find below cannot miss.
  if (resolve(handle, expected_kind) == nullptr) return handle_status(expected_kind);
  if (handle.kind == QORV_HANDLE_BUFFER) return buffers_.remove(handle);
  // Unlinked first, so that whatever the entry holds is dropped after the tables are consistent.
  auto node = extract_entry(entries_.find(Key{handle.kind, handle.id}));
  if (std::holds_alternative<OperationResource>(node.mapped().resource)) {
    // An operation freed on its own (its end reported and its terminal reply sent) takes the
    // cache entries it owns with it, as it would when its session went.
    remove_cache_entries_owned_by(make_handle(handle.kind, handle.id, node.mapped().generation));
  }
  return status_ok();
}

void QorvFfiHandleStore::remove_cache_entries_owned_by(const QorvHandle& owner) {
  auto owned = cache_entries_by_owner_.find(owner);
  if (owned == cache_entries_by_owner_.end()) return;
  // Taken out whole: the entries' own unindexing then finds nothing left to erase.
  const HandleIds ids = std::move(owned->second);
  cache_entries_by_owner_.erase(owned);
  // Cache entries are erased directly, not through extract_entry, so they are not unindexed again
  // and nothing they own is followed further.
  for (const std::uint64_t id : ids) {
    auto it = entries_.find(Key{QORV_HANDLE_CACHE_ENTRY, id});
    if (it != entries_.end()) entries_.erase(it);
  }
}

std::vector<std::uint64_t> QorvFfiHandleStore::session_operation_ids(
    const QorvHandle& session) const {
  // Handle ids come from the wire-id set, one pair per operation, and are sorted so removal runs
  // in handle-id order; a session with no operations gives an empty vector.
  std::vector<std::uint64_t> ids;
  auto owned = operations_by_session_.find(session);
  if (owned == operations_by_session_.end()) return ids;
  ids.reserve(owned->second.by_wire_id.size());
  for (const auto& [wire_id, id] : owned->second.by_wire_id) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

void QorvFfiHandleStore::remove_operation_ids(const std::vector<std::uint64_t>& ids) {
  // Ids whose entries already went are skipped. The owner handle for the cache sweep is rebuilt
  // with the entry's stored generation, since cache entries are indexed by the full owner handle.
  for (const std::uint64_t id : ids) {
    auto it = entries_.find(Key{QORV_HANDLE_OPERATION, id});
    if (it == entries_.end()) continue;
    const QorvHandle op = make_handle(QORV_HANDLE_OPERATION, id, it->second.generation);
    auto node = extract_entry(it);
    remove_cache_entries_owned_by(op);
  }
}

QorvFfiStatus QorvFfiHandleStore::close_session(const QorvHandle& session) {
  // Order: the session's operations with their cache entries, then cache entries the session owns
  // directly, then the session itself through remove, which unindexes it from its connection.
  if (get<SessionResource>(session, QORV_HANDLE_SESSION).has_value() == false) {
    return handle_status(QORV_HANDLE_SESSION);
  }
  // The ids are gathered (the one allocation) before the first edit.
  remove_operation_ids(session_operation_ids(session));
  remove_cache_entries_owned_by(session);
  return remove(session, QORV_HANDLE_SESSION);
}

QorvFfiStatus QorvFfiHandleStore::close_connection(const QorvHandle& connection) {
  if (!get<ConnectionResource>(connection, QORV_HANDLE_CONNECTION).has_value()) {
    return handle_status(QORV_HANDLE_CONNECTION);
  }
  // Background accepts are few (one per server connection at most): their range is walked.
  std::vector<std::uint64_t> accepts;
  // Accepts of this connection are found by walking the SERVER_ACCEPT range of the ordered map
  // from id 0, matched on their stored server connection handle.
  for (auto it = entries_.lower_bound(Key{QORV_HANDLE_SERVER_ACCEPT, 0});
       it != entries_.end() && it->first.kind == QORV_HANDLE_SERVER_ACCEPT; ++it) {
    const auto* accept = std::get_if<AcceptRuntimeResource>(&it->second.resource);
    if (accept != nullptr && accept->server_connection == connection) {
      accepts.push_back(it->first.id);
    }
  }
  std::vector<QorvHandle> sessions;
  // Sessions come from the connection's index, each rebuilt with its current generation so the
  // cache sweep below matches its owner key.
  if (auto owned = sessions_by_connection_.find(connection);
      owned != sessions_by_connection_.end()) {
    for (const std::uint64_t id : owned->second) {
      auto it = entries_.find(Key{QORV_HANDLE_SESSION, id});
      if (it != entries_.end())
        sessions.push_back(make_handle(it->first.kind, id, it->second.generation));
    }
  }
  // Everything that allocates comes before the first edit: a failed allocation leaves the store as
  // it was.
  std::vector<std::vector<std::uint64_t>> operations;
  operations.reserve(sessions.size());
  for (const auto& s : sessions) operations.push_back(session_operation_ids(s));
  // Room for one hook is reserved now so that the push_back below cannot throw once entries have
  // started to go.
  close_hooks_.reserve(close_hooks_.size() + 1);
  for (const auto& ids : operations) remove_operation_ids(ids);
  // Each accept's runtime is released as its entry leaves; the node keeps the resource alive until
  // the end of that loop turn.
  for (const std::uint64_t id : accepts) {
    auto node = extract_entry(entries_.find(Key{QORV_HANDLE_SERVER_ACCEPT, id}));
    if (auto* runtime = std::get_if<AcceptRuntimeResource>(&node.mapped().resource)) {
      if (runtime->runtime) runtime->runtime->release();
    }
  }
  // Sessions are extracted directly rather than through close_session, since their operations
  // already went above; each one's own cache entries follow.
  for (const auto& s : sessions) {
    auto node = extract_entry(entries_.find(Key{s.kind, s.id}));
    remove_cache_entries_owned_by(s);
  }
  remove_cache_entries_owned_by(connection);
  // A connection with a close hook is marked closed and the hook stashed; finish_close for it runs
  // in close_ffi_connection only after the store lock is dropped.
  if (auto c = get<ConnectionResource>(connection, QORV_HANDLE_CONNECTION); c && (*c)->on_close) {
    (*c)->on_close->mark_closed();
    close_hooks_.push_back((*c)->on_close);
  }
  return remove(connection, QORV_HANDLE_CONNECTION);
}

expected<QorvFfiRole, QorvFfiStatus> QorvFfiHandleStore::get_connection_role(
    const QorvHandle& connection) noexcept {
  auto resource = get<ConnectionResource>(connection, QORV_HANDLE_CONNECTION);
  if (!resource) return unexpected(resource.error());
  return (*resource)->role;
}

QorvFfiStatus QorvFfiHandleStore::record_terminal_operation_reply(const QorvHandle& session,
                                                                  const QorvHandle& operation) {
  // A server operation is freed only once two things have happened, its end reported to the host
  // (ended_session set) and its terminal reply recorded (replied); whichever comes second frees
  // it.
  QorvFfiResourceEntry* entry = resolve(operation, QORV_HANDLE_OPERATION);
  if (entry == nullptr) return handle_status(QORV_HANDLE_OPERATION);
  // An end already reported on this same session completes the pair and frees the handle;
  // otherwise only the reply is recorded.
  if (entry->ended_session.kind != 0 && entry->ended_session == without_check(session)) {
    return remove(operation, QORV_HANDLE_OPERATION);
  }
  entry->replied = true;
  return status_ok();
}

bool QorvFfiHandleStore::awaits_terminal_reply(const QorvHandle& operation) noexcept {
  // True only for a live handle holding an OperationResource whose terminal reply is not yet
  // recorded; a freed or stale handle gives false.
  QorvFfiResourceEntry* entry = resolve(operation, QORV_HANDLE_OPERATION);
  return entry != nullptr && std::holds_alternative<OperationResource>(entry->resource) &&
         !entry->replied;
}

bool QorvFfiHandleStore::record_operation_end_reported(const QorvHandle& session,
                                                       const QorvHandle& operation) {
  // Only server operations take part; client operations and unresolved handles return false. True
  // means the handle was freed here because the reply had already been recorded.
  QorvFfiResourceEntry* entry = resolve(operation, QORV_HANDLE_OPERATION);
  if (entry == nullptr) return false;
  const auto* op = std::get_if<OperationResource>(&entry->resource);
  if (op == nullptr || op->server_operation == nullptr) return false;
  if (entry->replied) {
    remove(operation, QORV_HANDLE_OPERATION);
    return true;
  }
  // Only the first report stores the session; a later report keeps the earlier one.
  if (entry->ended_session.kind == 0) {
    entry->ended_session = make_handle(QORV_HANDLE_SESSION, session.id, session.generation);
  }
  return false;
}

std::optional<QorvFfiHandleStore::FoundOperation> QorvFfiHandleStore::found_operation(
    std::uint64_t id) noexcept {
  // The handle is rebuilt with the entry's current generation; an operation id holding another
  // variant yields nothing.
  auto it = entries_.find(Key{QORV_HANDLE_OPERATION, id});
  if (it == entries_.end()) return std::nullopt;
  auto* op = std::get_if<OperationResource>(&it->second.resource);
  if (op == nullptr) return std::nullopt;
  return FoundOperation{make_handle(QORV_HANDLE_OPERATION, id, it->second.generation), op};
}

std::optional<QorvFfiHandleStore::FoundOperation> QorvFfiHandleStore::find_session_operation(
    const QorvHandle& session, std::uint64_t wire_operation_id) noexcept {
  auto owned = operations_by_session_.find(session);
  if (owned == operations_by_session_.end()) return std::nullopt;
  const auto& by_wire = owned->second.by_wire_id;
  // Searching from (wire id, 0) lands on the lowest handle id filed for that wire id: pairs (7,3),
  // (7,9), (8,2) and wire id 7 give handle id 3.
  auto it = by_wire.lower_bound({wire_operation_id, 0});
  if (it == by_wire.end() || it->first != wire_operation_id) return std::nullopt;
  return found_operation(it->second);
}

std::optional<QorvFfiHandleStore::FoundOperation>
QorvFfiHandleStore::find_session_operation_by_frame(const QorvHandle& session,
                                                    std::uint32_t frame_id) noexcept {
  auto owned = operations_by_session_.find(session);
  if (owned == operations_by_session_.end()) return std::nullopt;
  const auto& by_frame = owned->second.by_frame_id;
  // The same lookup, keyed by frame id.
  auto it = by_frame.lower_bound({frame_id, 0});
  if (it == by_frame.end() || it->first != frame_id) return std::nullopt;
  return found_operation(it->second);
}

bool QorvFfiHandleStore::has_session_operation(const QorvHandle& session,
                                               std::uint64_t wire_operation_id) const {
  auto owned = operations_by_session_.find(session);
  if (owned == operations_by_session_.end()) return false;
  const auto& by_wire = owned->second.by_wire_id;
  // Presence only: no entry is resolved, so no generation is checked.
  auto it = by_wire.lower_bound({wire_operation_id, 0});
  return it != by_wire.end() && it->first == wire_operation_id;
}

bool QorvFfiHandleStore::has_accept_for(const QorvHandle& connection) const {
  // A linear walk of the SERVER_ACCEPT range, the same match close_connection makes.
  for (auto it = entries_.lower_bound(Key{QORV_HANDLE_SERVER_ACCEPT, 0});
       it != entries_.end() && it->first.kind == QORV_HANDLE_SERVER_ACCEPT; ++it) {
    const auto* accept = std::get_if<AcceptRuntimeResource>(&it->second.resource);
    if (accept != nullptr && accept->server_connection == connection) return true;
  }
  return false;
}

expected<QorvOwnedBuffer, QorvFfiStatus> QorvFfiHandleStore::insert_owned_buffer(
    std::vector<std::uint8_t> bytes) {
  // Buffers go straight to the sharded table and touch none of the store's other tables.
  return buffers_.insert_new(std::move(bytes));
}

void QorvFfiHandleStore::invalidate_all() {
  // The hooks' room is made first: past this point nothing allocates.
  std::size_t hooks = 0;
  // Counted first so the reserve below is the last allocation and the push_backs that follow
  // cannot throw.
  for (const auto& [key, entry] : entries_) {
    const auto* c = std::get_if<ConnectionResource>(&entry.resource);
    if (c != nullptr && c->on_close) ++hooks;
  }
  close_hooks_.reserve(close_hooks_.size() + hooks);
  // Accept runtimes are released and connection hooks marked while every entry is still in the
  // map.
  for (auto& [key, entry] : entries_) {
    if (auto* accept = std::get_if<AcceptRuntimeResource>(&entry.resource)) {
      if (accept->runtime) accept->runtime->release();
    }
  }
  for (auto& [key, entry] : entries_) {
    if (auto* c = std::get_if<ConnectionResource>(&entry.resource); c && c->on_close) {
      c->on_close->mark_closed();
      close_hooks_.push_back(c->on_close);
    }
  }
  // One bump covers every session and connection dropped here, since nothing is unindexed one by
  // one.
  session_epoch_.fetch_add(1, std::memory_order_acq_rel);
  // The tables are emptied before anything they held is dropped.
  Entries dropped = std::move(entries_);
  // A moved-from map is valid but unspecified, so it is cleared to be sure it is empty; dropped
  // frees the old entries only on return, after every table is empty.
  entries_.clear();
  operations_by_session_.clear();
  sessions_by_connection_.clear();
  cache_entries_by_owner_.clear();
  buffers_.clear();
}

std::vector<std::pair<QorvHandle, QorvHandle>> QorvFfiHandleStore::ended_operations() const {
  std::vector<std::pair<QorvHandle, QorvHandle>> ended;
  for (auto it = entries_.lower_bound(Key{QORV_HANDLE_OPERATION, 0});
       it != entries_.end() && it->first.kind == QORV_HANDLE_OPERATION; ++it) {
    if (it->second.ended_session.kind != 0 && !it->second.replied) {
      ended.emplace_back(it->second.ended_session,
                         make_handle(QORV_HANDLE_OPERATION, it->first.id, it->second.generation));
    }
  }
  return ended;
}

std::vector<QorvHandle> QorvFfiHandleStore::replied_operations() const {
  std::vector<QorvHandle> replied;
  for (auto it = entries_.lower_bound(Key{QORV_HANDLE_OPERATION, 0});
       it != entries_.end() && it->first.kind == QORV_HANDLE_OPERATION; ++it) {
    if (it->second.replied && it->second.ended_session.kind == 0) {
      replied.push_back(make_handle(QORV_HANDLE_OPERATION, it->first.id, it->second.generation));
    }
  }
  return replied;
}

const std::uint8_t* buffer_address(const std::vector<std::uint8_t>& bytes) noexcept {
  // An empty vector's data() may be null; pointing at a static byte keeps every view non-null,
  // with length 0 saying there is nothing to read.
  static constexpr std::uint8_t empty = 0;
  return bytes.empty() ? &empty : bytes.data();
}

namespace {

// The mutex guards the store's ordered map and indexes; the buffer table is also reached without
// it, under its own shard locks.
struct ProcessStore {
  StoreMutex mutex;
  QorvFfiHandleStore store;
};

// Built on first use and never destroyed, so calls made while the process exits still find it.
ProcessStore& process_store() {
  static ProcessStore* const process = new ProcessStore;
  return *process;
}

}  // namespace

LockedHandleStore handle_store() {
  ProcessStore& process = process_store();
  // The accessor holds the mutex for its whole lifetime, so every call made through it runs under
  // the one lock.
  return LockedHandleStore(std::unique_lock(process.mutex), process.store);
}

// Reads the epoch without taking the store mutex; the counter is atomic, so it can be read from
// any thread.
std::uint64_t process_session_epoch() noexcept { return process_store().store.session_epoch(); }

// Hands out the buffer table itself, outside the store lock; its shard locks guard each call.
BufferTable& process_buffers() { return process_store().store.buffers(); }

expected<QorvOwnedBuffer, QorvFfiStatus> store_owned_buffer(std::vector<std::uint8_t> bytes) {
  return process_buffers().insert_new(std::move(bytes));
}

void invalidate_all_ffi_handles() {
  // Hooks are collected under the store lock and finished after the block ends, so finish_close
  // never runs while that lock is held.
  std::vector<std::shared_ptr<ConnectionCloseHook>> hooks;
  {
    auto store = handle_store();
    store->invalidate_all();
    hooks = store->take_close_hooks();
  }
  finish_connection_closes(std::move(hooks));
}

QorvFfiStatus close_ffi_connection(const QorvHandle& connection) {
  // The close's status is kept and returned only after the stashed hooks have finished.
  QorvFfiStatus status;
  std::vector<std::shared_ptr<ConnectionCloseHook>> hooks;
  {
    auto store = handle_store();
    status = store->close_connection(connection);
    hooks = store->take_close_hooks();
  }
  finish_connection_closes(std::move(hooks));
  return status;
}

void finish_connection_closes(std::vector<std::shared_ptr<ConnectionCloseHook>> hooks) noexcept {
  // Hooks finish in the order they were stashed; the function is noexcept, so a throw from any one
  // ends the process.
  for (auto& hook : hooks) hook->finish_close();
}

expected<QorvHandle, QorvFfiStatus> session_connection(QorvFfiHandleStore& store,
                                                       const QorvHandle& session,
                                                       QorvFfiRole role) noexcept {
  // Three checks in order: the session resolves, its stored connection still resolves (else a
  // connection status), and that connection's role matches; a role mismatch is reported against
  // the session.
  auto s = store.get<SessionResource>(session, QORV_HANDLE_SESSION);
  if (!s) return unexpected(s.error());
  const QorvHandle connection = (*s)->connection;
  auto c = store.get<ConnectionResource>(connection, QORV_HANDLE_CONNECTION);
  if (!c) return unexpected(handle_status(QORV_HANDLE_CONNECTION));
  if ((*c)->role != role) return unexpected(handle_status(QORV_HANDLE_SESSION));
  return connection;
}

expected<ServerOperationRuntime, QorvFfiStatus> server_operation_runtime(
    const QorvHandle& operation) {
  // The store lock is held across the whole chain, operation to owning session to connection, each
  // checked live. Only an operation with a server_operation whose session and connection both have
  // the server role passes; the result carries server_operation and the session's session member.
  auto store = handle_store();
  auto op = store->get<OperationResource>(operation, QORV_HANDLE_OPERATION);
  if (!op || (*op)->server_operation == nullptr) {
    return unexpected(handle_status(QORV_HANDLE_OPERATION));
  }
  auto s = store->get<SessionResource>((*op)->owner_session, QORV_HANDLE_SESSION);
  if (!s || (*s)->role != QorvFfiRole::Server) {
    return unexpected(handle_status(QORV_HANDLE_SESSION));
  }
  auto c = store->get<ConnectionResource>((*s)->connection, QORV_HANDLE_CONNECTION);
  if (!c) return unexpected(handle_status(QORV_HANDLE_CONNECTION));
  if ((*c)->role != QorvFfiRole::Server) return unexpected(handle_status(QORV_HANDLE_SESSION));
  return ServerOperationRuntime{(*op)->server_operation, (*s)->session};
}

}  // namespace qorv::ffi

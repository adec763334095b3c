#include "ffi/handle_store.hpp"

#include <algorithm>
#include <span>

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

bool contains(std::span<const QorvHandle> handles, const QorvHandle& h) {
  return std::find(handles.begin(), handles.end(), h) != handles.end();
}

}  // namespace

std::uint64_t QorvFfiHandleStore::next_handle_id(std::uint32_t kind) {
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
  if (!is_store_kind(handle.kind) || handle.id == 0 || handle.generation == 0) {
    return handle_status(handle.kind);
  }
  const Key key{handle.kind, handle.id};
  if (entries_.contains(key)) return key_in_use_status(handle.kind);
  entries_.emplace(key, QorvFfiResourceEntry{std::move(resource), handle.generation});
  return status_ok();
}

QorvFfiResourceEntry* QorvFfiHandleStore::resolve(const QorvHandle& handle,
                                                  std::uint32_t expected_kind) noexcept {
  if (handle.kind != expected_kind || handle.id == 0 || handle.generation == 0) return nullptr;
  auto it = entries_.find(Key{handle.kind, handle.id});
  if (it == entries_.end() || it->second.generation != handle.generation) return nullptr;
  return &it->second;
}

void QorvFfiHandleStore::forget_operation(const QorvHandle& operation) {
  const QorvHandle bare = without_check(operation);
  std::erase_if(ended_operations_, [&](const auto& pair) { return pair.second == bare; });
  std::erase(replied_operations_, bare);
}

QorvFfiStatus QorvFfiHandleStore::remove(const QorvHandle& handle, std::uint32_t expected_kind) {
  const QorvFfiResourceEntry* entry = resolve(handle, expected_kind);
  if (entry == nullptr) return handle_status(expected_kind);
  const QorvHandle owner = make_handle(handle.kind, handle.id, entry->generation);
  // Moved out first so that whatever the entry holds is dropped after the table is consistent.
  // Nothing here allocates, so a removal never fails halfway: callers undo inserts with it.
  auto node = entries_.extract(Key{handle.kind, handle.id});
  if (expected_kind == QORV_HANDLE_OPERATION) {
    forget_operation(handle);
    // An operation freed on its own (its end reported and its terminal reply sent) takes the
    // cache entries it owns with it, as it would when its session went.
    remove_cache_entries_owned_by(std::span(&owner, 1));
  }
  return status_ok();
}

void QorvFfiHandleStore::remove_cache_entries_owned_by(std::span<const QorvHandle> owners) {
  // Every operation that goes comes through here: only the cache entries' range is walked, so the
  // cost does not grow with the number of live sessions, operations and buffers.
  auto it = entries_.lower_bound(Key{QORV_HANDLE_CACHE_ENTRY, 0});
  while (it != entries_.end() && it->first.kind == QORV_HANDLE_CACHE_ENTRY) {
    const auto* cache = std::get_if<CacheEntryResource>(&it->second.resource);
    if (cache != nullptr && contains(owners, cache->owner)) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

QorvFfiStatus QorvFfiHandleStore::close_session(const QorvHandle& session) {
  if (get<SessionResource>(session, QORV_HANDLE_SESSION).has_value() == false) {
    return handle_status(QORV_HANDLE_SESSION);
  }
  std::vector<QorvHandle> operations;
  for (const auto& [key, entry] : entries_) {
    const auto* op = std::get_if<OperationResource>(&entry.resource);
    if (op != nullptr && op->owner_session == session) {
      operations.push_back(make_handle(key.kind, key.id, entry.generation));
    }
  }
  // Everything that allocates comes before the first edit: a failed allocation leaves the store as
  // it was.
  std::vector<QorvHandle> owners = operations;
  owners.push_back(session);
  for (const auto& op : operations) remove(op, QORV_HANDLE_OPERATION);
  std::erase_if(ended_operations_, [&](const auto& pair) { return pair.first == session; });
  std::erase_if(replied_operations_, [&](const auto& h) { return contains(operations, h); });
  remove_cache_entries_owned_by(owners);
  return remove(session, QORV_HANDLE_SESSION);
}

QorvFfiStatus QorvFfiHandleStore::close_connection(const QorvHandle& connection) {
  if (!get<ConnectionResource>(connection, QORV_HANDLE_CONNECTION).has_value()) {
    return handle_status(QORV_HANDLE_CONNECTION);
  }
  std::vector<QorvHandle> accepts;
  std::vector<QorvHandle> sessions;
  for (const auto& [key, entry] : entries_) {
    const QorvHandle rebuilt = make_handle(key.kind, key.id, entry.generation);
    if (const auto* accept = std::get_if<AcceptRuntimeResource>(&entry.resource)) {
      if (accept->server_connection == connection) accepts.push_back(rebuilt);
    } else if (const auto* s = std::get_if<SessionResource>(&entry.resource)) {
      if (s->connection == connection) sessions.push_back(rebuilt);
    }
  }
  std::vector<QorvHandle> operations;
  for (const auto& [key, entry] : entries_) {
    const auto* op = std::get_if<OperationResource>(&entry.resource);
    if (op != nullptr && contains(sessions, op->owner_session)) {
      operations.push_back(make_handle(key.kind, key.id, entry.generation));
    }
  }
  // Everything that allocates comes before the first edit: a failed allocation leaves the store as
  // it was.
  std::vector<QorvHandle> owners = operations;
  owners.insert(owners.end(), sessions.begin(), sessions.end());
  owners.push_back(connection);
  close_hooks_.reserve(close_hooks_.size() + 1);
  for (const auto& op : operations) remove(op, QORV_HANDLE_OPERATION);
  for (const auto& accept : accepts) {
    auto node = entries_.extract(Key{accept.kind, accept.id});
    if (auto* runtime = std::get_if<AcceptRuntimeResource>(&node.mapped().resource)) {
      if (runtime->runtime) runtime->runtime->release();
    }
  }
  for (const auto& s : sessions) entries_.erase(Key{s.kind, s.id});
  std::erase_if(ended_operations_,
                [&](const auto& pair) { return contains(sessions, pair.first); });
  std::erase_if(replied_operations_, [&](const auto& h) { return contains(operations, h); });
  remove_cache_entries_owned_by(owners);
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
  if (resolve(operation, QORV_HANDLE_OPERATION) == nullptr) {
    return handle_status(QORV_HANDLE_OPERATION);
  }
  const QorvHandle op = without_check(operation);
  const std::pair<QorvHandle, QorvHandle> pair{without_check(session), op};
  if (std::find(ended_operations_.begin(), ended_operations_.end(), pair) !=
      ended_operations_.end()) {
    return remove(op, QORV_HANDLE_OPERATION);
  }
  if (!contains(replied_operations_, op)) replied_operations_.push_back(op);
  return status_ok();
}

bool QorvFfiHandleStore::record_operation_end_reported(const QorvHandle& session,
                                                       const QorvHandle& operation) {
  auto resource = get<OperationResource>(operation, QORV_HANDLE_OPERATION);
  if (!resource || (*resource)->server_operation == nullptr) return false;
  const QorvHandle op = without_check(operation);
  if (contains(replied_operations_, op)) {
    remove(op, QORV_HANDLE_OPERATION);
    return true;
  }
  const std::pair<QorvHandle, QorvHandle> pair{
      make_handle(QORV_HANDLE_SESSION, session.id, session.generation), op};
  if (std::find(ended_operations_.begin(), ended_operations_.end(), pair) ==
      ended_operations_.end()) {
    ended_operations_.push_back(pair);
  }
  return false;
}

bool QorvFfiHandleStore::has_session_operation(const QorvHandle& session,
                                               std::uint64_t wire_operation_id) const {
  // Entries are ordered by kind first: the operations form one range.
  for (auto it = entries_.lower_bound(Key{QORV_HANDLE_OPERATION, 0});
       it != entries_.end() && it->first.kind == QORV_HANDLE_OPERATION; ++it) {
    const auto* op = std::get_if<OperationResource>(&it->second.resource);
    if (op != nullptr && op->owner_session == session &&
        op->wire_operation_id == wire_operation_id) {
      return true;
    }
  }
  return false;
}

bool QorvFfiHandleStore::has_accept_for(const QorvHandle& connection) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& item) {
    const auto* accept = std::get_if<AcceptRuntimeResource>(&item.second.resource);
    return accept != nullptr && accept->server_connection == connection;
  });
}

expected<QorvOwnedBuffer, QorvFfiStatus> QorvFfiHandleStore::insert_owned_buffer(
    std::vector<std::uint8_t> bytes) {
  const QorvHandle handle = make_handle(QORV_HANDLE_BUFFER, next_handle_id(QORV_HANDLE_BUFFER), 1);
  const QorvFfiStatus inserted = insert(handle, BufferResource{std::move(bytes)});
  if (!is_ok(inserted)) return unexpected(inserted);
  auto buffer = get<BufferResource>(handle, QORV_HANDLE_BUFFER);
  if (!buffer) return unexpected(handle_status(QORV_HANDLE_BUFFER));
  const auto& stored = (*buffer)->bytes;
  return QorvOwnedBuffer{handle, buffer_address(stored), static_cast<std::uint32_t>(stored.size())};
}

void QorvFfiHandleStore::invalidate_all() {
  // The hooks' room is made first: past this point nothing allocates.
  std::size_t hooks = 0;
  for (const auto& [key, entry] : entries_) {
    const auto* c = std::get_if<ConnectionResource>(&entry.resource);
    if (c != nullptr && c->on_close) ++hooks;
  }
  close_hooks_.reserve(close_hooks_.size() + hooks);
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
  entries_.clear();
  ended_operations_.clear();
  replied_operations_.clear();
}

const std::uint8_t* buffer_address(const std::vector<std::uint8_t>& bytes) noexcept {
  static constexpr std::uint8_t empty = 0;
  return bytes.empty() ? &empty : bytes.data();
}

LockedHandleStore handle_store() {
  // Built on first use and never destroyed, so calls made while the process exits still find it.
  static std::mutex* const mutex = new std::mutex;
  static QorvFfiHandleStore* const store = new QorvFfiHandleStore;
  return LockedHandleStore(std::unique_lock(*mutex), *store);
}

expected<QorvOwnedBuffer, QorvFfiStatus> store_owned_buffer(std::vector<std::uint8_t> bytes) {
  return handle_store()->insert_owned_buffer(std::move(bytes));
}

void invalidate_all_ffi_handles() {
  std::vector<std::shared_ptr<ConnectionCloseHook>> hooks;
  {
    auto store = handle_store();
    store->invalidate_all();
    hooks = store->take_close_hooks();
  }
  finish_connection_closes(std::move(hooks));
}

QorvFfiStatus close_ffi_connection(const QorvHandle& connection) {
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
  for (auto& hook : hooks) hook->finish_close();
}

expected<std::uint64_t, QorvFfiStatus> operation_wire_id(const QorvHandle& operation) {
  auto store = handle_store();
  auto op = store->get<OperationResource>(operation, QORV_HANDLE_OPERATION);
  if (!op) return unexpected(op.error());
  return (*op)->wire_operation_id;
}

expected<QorvHandle, QorvFfiStatus> role_session_connection(const QorvHandle& session,
                                                            QorvFfiRole role) {
  auto store = handle_store();
  auto s = store->get<SessionResource>(session, QORV_HANDLE_SESSION);
  if (!s) return unexpected(s.error());
  const QorvHandle connection = (*s)->connection;
  auto c = store->get<ConnectionResource>(connection, QORV_HANDLE_CONNECTION);
  if (!c) return unexpected(handle_status(QORV_HANDLE_CONNECTION));
  if ((*c)->role != role) return unexpected(handle_status(QORV_HANDLE_SESSION));
  return connection;
}

expected<ServerOperationRuntime, QorvFfiStatus> server_operation_runtime(
    const QorvHandle& operation) {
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

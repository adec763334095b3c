// The process-wide handle store of the C interface.
//
// Owns every object the host names by a handle, except the transport store's connections,
// listeners and security configurations: client and server connections, sessions, operations,
// background accepts, buffers, descriptors, schema registries and cache entries. Entries are keyed
// by (kind, id) and carry a generation; the fifth handle word (`check`) is never part of the key.
// Ids the library chooses count per kind from 1 and are never reused, not even after
// `invalidate_all_ffi_handles`.
//
// Indexes: operations by their owner session handle (by wire operation id and by frame id),
// sessions by their connection handle and cache entries by their owner handle, all compared with
// the five words. Sweeps and owner searches follow them, so no lookup walks every handle. Whether
// a server operation's end was reported and whether its terminal reply was recorded are marks on
// its own entry.
//
// Threads: any thread. One blocking mutex (spinning briefly before it sleeps) guards the tables;
// `handle_store()` returns it locked. Hold it for table work only: never across a network wait or a
// bridge wait. Two nestings start here (store, then the transport store; store, then a background
// accept's mutex); nothing takes the store lock while holding either of those. Buffers (kind 5)
// live in a table of their own whose shards have locks of their own: the buffer exports never take
// the store lock, and code holding the store lock may take one shard lock (never the reverse).
// Dropping an entry may end a shared object on the calling thread; such teardown never takes the
// store lock. Nothing here blocks on I/O or can be cancelled.
//
// Faults: every edit allocates what it needs before it changes the tables, so an exception (a
// failed allocation) leaves the store as it was, but for an id counter that may have moved on. The
// lock is released on the way out like any other and stays usable.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/expected.hpp"
#include "core/schema.hpp"
#include "ffi/status.hpp"
#include "qorv/qorv.h"

// Handles compare whole (all five words) wherever the store compares a stored handle with another.
inline bool operator==(const QorvHandle& a, const QorvHandle& b) noexcept {
  return a.kind == b.kind && a.id == b.id && a.generation == b.generation && a.check == b.check;
}

namespace qorv::ffi {

constexpr QorvHandle make_handle(std::uint32_t kind, std::uint64_t id, std::uint32_t generation,
                                 std::uint32_t check = 0) noexcept {
  return QorvHandle{kind, id, generation, check};
}

// The same handle with its fifth word cleared, as the store's operation lists keep handles.
constexpr QorvHandle without_check(const QorvHandle& h) noexcept {
  return make_handle(h.kind, h.id, h.generation, 0);
}

enum class QorvFfiRole : std::uint8_t { Client = 0, Server = 1 };

// What a connection entry may need to hear when its handle goes (a server's policy bridge, whose
// host callback must not run once the host closed the server). `mark_closed` runs while the store
// is locked: it must neither take the store lock nor wait. `finish_close` runs after the store lock
// was released, on the thread that removed the handle, and may wait (not for the store lock's
// holder). Both may run more than once.
class ConnectionCloseHook {
 public:
  virtual ~ConnectionCloseHook() = default;
  virtual void mark_closed() noexcept = 0;
  virtual void finish_close() noexcept = 0;
};

// The objects of the role layers are held type-erased here, so this module stands on its own;
// the layer that stores an object casts it back (`std::static_pointer_cast`).
struct ConnectionResource {
  ConnectionResource() = default;
  ConnectionResource(QorvFfiRole r, std::shared_ptr<void> o,
                     std::shared_ptr<ConnectionCloseHook> hook = nullptr)
      : role(r), object(std::move(o)), on_close(std::move(hook)) {}

  QorvFfiRole role = QorvFfiRole::Client;
  std::shared_ptr<void> object;                   // the shared client or server
  std::shared_ptr<ConnectionCloseHook> on_close;  // may be null
};

struct SessionResource {
  QorvFfiRole role = QorvFfiRole::Client;
  std::shared_ptr<void> session;  // the role session behind its asynchronous lock
  QorvHandle connection{};        // as the host passed it, all five words
  std::uint32_t wire_session_id = 0;
};

struct OperationResource {
  std::uint64_t wire_operation_id = 0;
  QorvHandle owner_session{};  // as the host passed it, all five words
  std::uint32_t frame_id = 0;
  std::shared_ptr<void> server_operation;  // null for a client operation
};

// What the store needs from a background accept: releasing it ends its task. `release` must not
// take the store lock (the store calls it while holding that lock).
class AcceptRuntimeControl {
 public:
  virtual ~AcceptRuntimeControl() = default;
  virtual void release() noexcept = 0;
};

struct AcceptRuntimeResource {
  std::shared_ptr<AcceptRuntimeControl> runtime;
  QorvHandle server_connection{};  // as passed to the begin, all five words
};

struct SchemaRegistryResource {
  SchemaRegistry registry;
};

struct BufferResource {
  std::vector<std::uint8_t> bytes;
};

struct ObjectDescriptorResource {
  QorvRuntimeObjectDescriptor descriptor{};
  std::vector<std::uint8_t> metadata;
};

struct CacheReferenceDescriptorResource {
  QorvCacheReferenceDescriptor descriptor{};
  std::vector<std::uint8_t> metadata;
};

struct CacheEntryResource {
  std::uint32_t cache_object_kind = 0;
  std::uint32_t item_value = 0;
  std::array<std::uint8_t, 16> cache_key{};
  std::uint64_t version = 0;
  std::uint64_t entry_id = 0;
  std::uint64_t scope_id = 0;
  std::uint64_t touched_at = 0;
  std::uint32_t ttl_ms = 0;
  std::uint32_t scope_kind = 0;
  QorvHandle owner{};  // as the creating request gave it, all five words
  bool released = false;
};

using QorvFfiResource =
    std::variant<CacheEntryResource, ConnectionResource, SessionResource, AcceptRuntimeResource,
                 OperationResource, SchemaRegistryResource, BufferResource,
                 ObjectDescriptorResource, CacheReferenceDescriptorResource>;

struct QorvFfiResourceEntry {
  QorvFfiResource resource;
  std::uint32_t generation = 0;
  // Marks of a server operation (kind 3). `ended_session` is the session handle (fifth word 0)
  // its end was reported for, kind 0 while unreported; `replied` is set once its terminal reply
  // was recorded. The handle goes when both are set.
  QorvHandle ended_session{};
  bool replied = false;
};

// Orders handles by all five words, for the indexes keyed by a handle kept inside an entry.
struct WholeHandleLess {
  bool operator()(const QorvHandle& a, const QorvHandle& b) const noexcept {
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.id != b.id) return a.id < b.id;
    if (a.generation != b.generation) return a.generation < b.generation;
    return a.check < b.check;
  }
};

// The buffers (kind 5) of a store. Each shard has a lock of its own, so buffer calls on different
// threads rarely meet and never wait for the store lock. Ids come from one atomic counter: they
// grow across shards and survive `clear`.
class BufferTable {
 public:
  // The next id of the counter, skipping 0 and ids in use.
  std::uint64_t next_id();
  // Stores `bytes` under a fresh id as {5, id, 1, 0}.
  QorvOwnedBuffer insert_new(std::vector<std::uint8_t> bytes);
  // {3,5,0,5} when the id is in use, whatever its generation; `resource` is dropped on failure.
  QorvFfiStatus insert(std::uint64_t id, std::uint32_t generation, QorvFfiResource resource);
  // The entry under a resolving buffer handle, or null. The pointer stays valid until that
  // buffer is removed: only a caller that owns the buffer may keep it.
  QorvFfiResourceEntry* find(const QorvHandle& handle) noexcept;
  // The view of a buffer handle's bytes, or {2,5,0,5}.
  expected<QorvBufferView, QorvFfiStatus> view(const QorvHandle& handle) const;
  // Removes a buffer (its bytes are freed after its shard lock is released), or {2,5,0,5}.
  QorvFfiStatus remove(const QorvHandle& handle);
  // Drops every buffer; the counter stays.
  void clear();
  std::size_t size() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, QorvFfiResourceEntry> entries;
  };
  Shard& shard_of(std::uint64_t id) noexcept { return shards_[id % kShards]; }
  const Shard& shard_of(std::uint64_t id) const noexcept { return shards_[id % kShards]; }

  std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> last_id_{0};
};

class QorvFfiHandleStore {
 public:
  struct Key {
    std::uint32_t kind;
    std::uint64_t id;
    friend auto operator<=>(const Key&, const Key&) = default;
  };

  // A fresh id for `kind`: the kind's counter plus one, skipping 0 and ids in use.
  std::uint64_t next_handle_id(std::uint32_t kind);

  // {2,5,0,kind} for a kind the store does not hold or a zero id or generation; {3,5,0,kind} when
  // the key is in use, whatever its generation. `resource` is dropped on failure. A failed
  // allocation throws with the table unchanged.
  QorvFfiStatus insert(const QorvHandle& handle, QorvFfiResource resource);

  // The entry under the handle's key when the kind is `expected_kind`, id and generation are not
  // zero and the generations match; the check word is not looked at.
  QorvFfiResourceEntry* resolve(const QorvHandle& handle, std::uint32_t expected_kind) noexcept;

  // The resource of variant T under a resolving handle, or {2,5,0,expected_kind}.
  template <class T>
  expected<T*, QorvFfiStatus> get(const QorvHandle& handle, std::uint32_t expected_kind) noexcept {
    QorvFfiResourceEntry* entry = resolve(handle, expected_kind);
    if (entry == nullptr) return unexpected(handle_status(expected_kind));
    T* resource = std::get_if<T>(&entry->resource);
    if (resource == nullptr) return unexpected(handle_status(expected_kind));
    return resource;
  }

  // The cache entry for change, or {2,5,0,7}.
  expected<CacheEntryResource*, QorvFfiStatus> get_mut(const QorvHandle& handle) noexcept {
    return get<CacheEntryResource>(handle, QORV_HANDLE_CACHE_ENTRY);
  }

  // Removes the entry (dropping its resource), or {2,5,0,expected_kind}. An operation takes the
  // cache entries it owns with it. Never allocates, so it cannot fail halfway: an export undoes
  // its own insert with it when a later step fails.
  QorvFfiStatus remove(const QorvHandle& handle, std::uint32_t expected_kind);

  // Removes a session with its operations and every cache entry they own.
  QorvFfiStatus close_session(const QorvHandle& session);
  // Removes a connection of either role with its background accepts (released first), sessions,
  // operations and every cache entry any of them owns. Sends nothing. The connection's close hook
  // is marked and kept for `take_close_hooks`.
  QorvFfiStatus close_connection(const QorvHandle& connection);

  // The close hooks of connections removed since the last call: the caller runs `finish_close`
  // on each once it has released the store lock (`close_ffi_connection` does all of it).
  std::vector<std::shared_ptr<ConnectionCloseHook>> take_close_hooks() noexcept {
    return std::exchange(close_hooks_, {});
  }

  expected<QorvFfiRole, QorvFfiStatus> get_connection_role(const QorvHandle& connection) noexcept;

  // A terminal reply was sent for a server operation: frees the handle when its end was already
  // reported to the host for this session, else marks the reply.
  QorvFfiStatus record_terminal_operation_reply(const QorvHandle& session,
                                                const QorvHandle& operation);
  // Whether `operation` resolves to an operation entry whose terminal reply was not recorded yet:
  // only such a handle may still carry one.
  bool awaits_terminal_reply(const QorvHandle& operation) noexcept;
  // A lifecycle event of the operation was handed to the host: frees the handle when its terminal
  // reply was already recorded, else marks the report. Only server operations take part;
  // returns whether the handle was freed.
  bool record_operation_end_reported(const QorvHandle& session, const QorvHandle& operation);

  // An operation entry found through the owner index.
  struct FoundOperation {
    QorvHandle handle;  // {3, id, generation, 0}
    OperationResource* operation;
  };
  // The operation owned by `session` (all five words) with this wire operation id; of several, the
  // one with the lowest handle id.
  std::optional<FoundOperation> find_session_operation(const QorvHandle& session,
                                                       std::uint64_t wire_operation_id) noexcept;
  // The same by the frame id of the operation's FRAME_SUBMIT.
  std::optional<FoundOperation> find_session_operation_by_frame(const QorvHandle& session,
                                                                std::uint32_t frame_id) noexcept;
  // Whether an operation owned by `session` (all five words) carries this wire operation id.
  bool has_session_operation(const QorvHandle& session, std::uint64_t wire_operation_id) const;
  // Whether a background accept belongs to this server connection handle (all five words).
  bool has_accept_for(const QorvHandle& connection) const;

  // The cache entries whose owner is `owner` (all five words), in handle order: `visit(handle,
  // entry)` returns true to stop.
  template <class Visit>
  void for_each_cache_entry_owned_by(const QorvHandle& owner, Visit visit) {
    auto owned = cache_entries_by_owner_.find(owner);
    if (owned == cache_entries_by_owner_.end()) return;
    for (const std::uint64_t id : owned->second) {
      auto it = entries_.find(Key{QORV_HANDLE_CACHE_ENTRY, id});
      if (it == entries_.end()) continue;
      auto* cache = std::get_if<CacheEntryResource>(&it->second.resource);
      if (cache == nullptr) continue;
      if (visit(make_handle(QORV_HANDLE_CACHE_ENTRY, id, it->second.generation), *cache)) return;
    }
  }

  // Stores the bytes under a new buffer handle {5, id, 1, 0}.
  expected<QorvOwnedBuffer, QorvFfiStatus> insert_owned_buffer(std::vector<std::uint8_t> bytes);

  // Releases every background accept, drops every entry and every mark; the id counters survive.
  void invalidate_all();

  // Counts the removals of sessions and connections (and of everything, by `invalidate_all`); any
  // thread, without the lock. A session and its connection resolved under the lock with this
  // count still resolve alike while it is unchanged, so a caller may keep what it resolved.
  std::uint64_t session_epoch() const noexcept {
    return session_epoch_.load(std::memory_order_acquire);
  }

  // Every entry but the buffers, in key order. Entries of indexed variants (operations, sessions,
  // cache entries) must be removed through the store, never erased here.
  const std::map<Key, QorvFfiResourceEntry>& entries() const noexcept { return entries_; }
  std::map<Key, QorvFfiResourceEntry>& entries() noexcept { return entries_; }
  BufferTable& buffers() noexcept { return buffers_; }
  const BufferTable& buffers() const noexcept { return buffers_; }

  // The marks as lists, for tests: (session, operation) pairs whose end was reported and whose
  // reply was not recorded; operations whose reply was recorded and whose end was not reported.
  // These walk the operations.
  std::vector<std::pair<QorvHandle, QorvHandle>> ended_operations() const;
  std::vector<QorvHandle> replied_operations() const;

 private:
  using Entries = std::map<Key, QorvFfiResourceEntry>;
  struct SessionOperations {
    std::set<std::pair<std::uint64_t, std::uint64_t>> by_wire_id;   // (wire id, handle id)
    std::set<std::pair<std::uint32_t, std::uint64_t>> by_frame_id;  // (frame id, handle id)
  };
  using HandleIds = std::set<std::uint64_t>;

  void index(const Key& key, const QorvFfiResource& resource);
  void unindex(const Key& key, const QorvFfiResource& resource);
  // Unindexes and unlinks the entry; the caller drops the returned node when the tables are
  // consistent again.
  Entries::node_type extract_entry(Entries::iterator it);
  std::optional<FoundOperation> found_operation(std::uint64_t id) noexcept;
  // The handle ids of every operation owned by `session`, in order.
  std::vector<std::uint64_t> session_operation_ids(const QorvHandle& session) const;
  void remove_cache_entries_owned_by(const QorvHandle& owner);
  void remove_operation_ids(const std::vector<std::uint64_t>& ids);

  Entries entries_;
  BufferTable buffers_;
  std::map<std::uint32_t, std::uint64_t> next_ids_;
  std::map<QorvHandle, SessionOperations, WholeHandleLess> operations_by_session_;
  std::map<QorvHandle, HandleIds, WholeHandleLess> sessions_by_connection_;
  std::map<QorvHandle, HandleIds, WholeHandleLess> cache_entries_by_owner_;
  std::vector<std::shared_ptr<ConnectionCloseHook>> close_hooks_;
  std::atomic<std::uint64_t> session_epoch_{1};
};

// The store's lock. Every holder does table work only, a few microseconds at most, while many host
// threads may want it at once (one per blocking call in a fan-out): a thread that finds it taken
// spins briefly before it sleeps, since the holder is usually about to let go, and a sleep and
// its wake-up cost two system calls and a context switch each. The spin is bounded, so a holder
// that was descheduled costs a waiter little.
class StoreMutex {
 public:
  StoreMutex() noexcept {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~StoreMutex() { pthread_mutex_destroy(&mutex_); }
  StoreMutex(const StoreMutex&) = delete;
  StoreMutex& operator=(const StoreMutex&) = delete;

  void lock() noexcept { pthread_mutex_lock(&mutex_); }
  bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

// The store with its lock held for the guard's lifetime.
class LockedHandleStore {
 public:
  LockedHandleStore(std::unique_lock<StoreMutex> lock, QorvFfiHandleStore& store) noexcept
      : lock_(std::move(lock)), store_(&store) {}
  QorvFfiHandleStore* operator->() const noexcept { return store_; }
  QorvFfiHandleStore& operator*() const noexcept { return *store_; }

 private:
  std::unique_lock<StoreMutex> lock_;
  QorvFfiHandleStore* store_;
};

// The address a view gives for `bytes`: the first byte, or for an empty buffer a fixed address
// that is not null and must not be read.
const std::uint8_t* buffer_address(const std::vector<std::uint8_t>& bytes) noexcept;

// The process-wide store, locked; created empty on first use.
LockedHandleStore handle_store();

// The process-wide store's `session_epoch`, read without the lock.
std::uint64_t process_session_epoch() noexcept;

// The buffers of the process-wide store, reached without the store lock.
BufferTable& process_buffers();

// The same as `insert_owned_buffer` on the process-wide store, without the store lock.
expected<QorvOwnedBuffer, QorvFfiStatus> store_owned_buffer(std::vector<std::uint8_t> bytes);

// Locks the store and invalidates every handle in it (run-time shutdown); then, with the lock
// released, finishes the close of every connection it removed.
void invalidate_all_ffi_handles();

// `close_connection` under the store lock, then `finish_close` of the removed connection's hook
// with the lock released (the body of closing a connection handle of either role).
QorvFfiStatus close_ffi_connection(const QorvHandle& connection);

// Runs `finish_close` of each hook (no store lock held).
void finish_connection_closes(std::vector<std::shared_ptr<ConnectionCloseHook>> hooks) noexcept;

// The connection handle stored with a session of the wanted role, on a store the caller holds
// locked: {2,5,0,2} for a session that does not resolve or whose connection has the other role,
// {2,5,0,1} for a connection that is gone.
expected<QorvHandle, QorvFfiStatus> session_connection(QorvFfiHandleStore& store,
                                                       const QorvHandle& session,
                                                       QorvFfiRole role) noexcept;

// The shared server operation and server session of a server operation handle. Locks the store.
struct ServerOperationRuntime {
  std::shared_ptr<void> operation;
  std::shared_ptr<void> session;
};
expected<ServerOperationRuntime, QorvFfiStatus> server_operation_runtime(
    const QorvHandle& operation);

}  // namespace qorv::ffi

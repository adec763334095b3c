// The server's session registry: one record per session id that a connection of the server has
// admitted and that is still open, or has ended but may be resumed. Also the small helpers of the
// admission path (bitmaps, the token comparison, clocks, the random source).
//
// Connection tasks reserve ids here while an admission is in flight, so two connections can never
// be granted one id and one record can never be resumed twice. Resume tokens are secrets: the
// `ResumeToken` type wipes its bytes when it goes, cannot be printed, and is compared in constant
// time; nothing in this module logs.
//
// Records that ended but may be resumed (inactive) are bounded on their own and never refuse a
// live open: past `ResumableBounds::max_records` the oldest is dropped, and the records admitted
// from one source address may keep at most `max_per_address` of them (past it that address's own
// oldest goes first), so one peer can flush neither the server's service nor other clients'
// resumability. A dropped record's token stops resuming, as at its expiry.
//
// Every admission works under the registry lock, which every session of the server also takes, so
// the work done there must not grow with the number of records: beside the record map the registry
// keeps the ids in use as runs, the inactive records ordered by expiry (overall and per source
// address), the live records of each connection and their count. An open then costs O(log n): the
// purge takes expired records from the front of the expiry order (each record is purged once), the
// lowest free id is found by skipping whole runs of taken ids, and the counts are lookups. The
// lowest-free search alternates between the registry's runs and the runs of ids the asking
// connection was granted before; a connection's own grants merge with its live ids into one run, so
// only ids it gave up that other connections' records split into many runs cost one more step each.
//
// Threading: `SessionRegistry` is shared (shared_ptr) by the server, every connection task and
// every admitted session, on any thread. Its std::mutex is held only for map work, never across a
// co_await. Nothing here suspends or can be cancelled.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "core/id_ranges.hpp"
#include "core/object_cache.hpp"
#include "core/strided_runs.hpp"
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
  // The peer address of the connection that admitted it last, when its transport knows one.
  std::optional<boost::asio::ip::address> source_address;
};

// How many inactive (resumable) records the registry keeps: overall, and of those admitted from
// one source address. Records without a source address count only overall.
struct ResumableBounds {
  std::size_t max_records = 65536;
  std::size_t max_per_address = 4096;
};

// The session ids one connection granted, so that it does not grant one of them again (an id
// admitted on a connection is final there, for a new open and a resume alike). Kept as strided
// runs: ids granted at any steady pace (the server's own picks, a client counting up by any step)
// cost one run however many sessions the connection had. Ids in no order cost up to a run each,
// so the runs are bounded (`max_runs`): past the bound the lowest runs are forgotten, and the
// floor rises to the highest id forgotten. A forgotten id that a client asks for again is treated
// as one never granted here (as a session treats a forgotten operation id): no open is refused
// for the record's sake. The server's own picks stay above the floor, so it never hands a client
// an id it forgot on its own. Live sessions are not looked up here (the registry holds them).
//
// A plain value; the connection task owns it.
class GrantedSessionIds {
 public:
  static constexpr std::size_t kDefaultMaxRuns = 4096;
  // No bound is set below what one grant may add, so the id just granted always has room.
  static constexpr std::size_t kLeastMaxRuns = StridedIds::kMostAddedByInsert;

  // Remembers at most `max_runs` runs (taken as at least `kLeastMaxRuns`).
  explicit GrantedSessionIds(std::size_t max_runs = kDefaultMaxRuns) noexcept
      : max_runs_(std::max(max_runs, kLeastMaxRuns)) {}

  // Records a grant, then forgets the lowest runs while over the bound. A failed allocation
  // changes nothing.
  void insert(std::uint32_t id);
  // Whether `id` is remembered as granted here.
  bool contains(std::uint32_t id) const { return ids_.contains(id); }
  // The lowest id from `from` up to `max`, and above the floor, that is not remembered; none when
  // there is none. What the server may pick.
  std::optional<std::uint64_t> first_absent_from(std::uint64_t from, std::uint64_t max) const;

  // The highest id forgotten (0 while none was).
  std::uint32_t floor() const noexcept { return floor_; }
  // The remembered ids, and the most runs they may take.
  const StridedIds& ids() const noexcept { return ids_; }
  std::size_t max_runs() const noexcept { return max_runs_; }

 private:
  StridedIds ids_;
  std::uint32_t floor_ = 0;
  std::size_t max_runs_;
};

// The ids that have a record, as sorted, disjoint, non-adjacent runs [lo, hi]: what the lowest-free
// search skips through. Every id brings one map node with it: a run holds one and the others wait
// as spares, so taking an id out of the middle of a run (which splits it) uses a spare instead of
// new memory. Taking an id out therefore never allocates, and adding one uses a node made
// beforehand, so neither can fail. The cost is one node for every id, as a set of the ids would
// take.
class SessionIdRuns {
 public:
  using Runs = std::map<std::uint32_t, std::uint32_t>;  // lo -> hi
  using Node = Runs::node_type;

  // A node for `insert`. Allocates.
  static Node make_node();
  // Adds `id`, which must be absent, with the node it brings (from `make_node`).
  void insert(std::uint32_t id, Node node) noexcept;
  // Removes `id`, which must be present, handing back the node it brought.
  Node erase(std::uint32_t id) noexcept;
  bool contains(std::uint32_t id) const;
  // The lowest id from `from` up to `max` that is absent; none when every one of them is there.
  std::optional<std::uint64_t> first_absent_from(std::uint64_t from, std::uint64_t max) const;

  // The number of ids.
  std::size_t size() const noexcept { return size_; }
  const Runs& runs() const noexcept { return runs_; }
  // The nodes waiting as spares (always the ids less the runs).
  std::size_t spares() const noexcept { return spares_.size(); }

 private:
  Node take_spare() noexcept;
  void keep_spare(Node node) noexcept;

  Runs runs_;
  Runs spares_;  // keyed 0, 1, ... in the order they were kept
  std::size_t size_ = 0;
};

// The registry's records with the indexes kept in step with them. Reads and changes of other
// fields may go through the iterators; `active`, `expires_at_ms`, `owner_connection_id` and
// `source_address` of a stored record change only through `insert_or_assign` (or `set_inactive`),
// since the indexes depend on them.
//
// A step that adds to the indexes makes every node it needs first and then links them in, so a
// failed allocation changes nothing; taking a record out never allocates, so it cannot fail (and a
// rollback or a connection's clean-up built from it cannot either).
class SessionRecords {
  using ExpiryOrder = std::set<std::pair<std::uint64_t, std::uint32_t>>;  // (expiry, id)
  using OwnerIds = std::set<std::uint32_t>;
  using Owners = std::map<std::uint64_t, OwnerIds>;
  using Addresses = std::map<boost::asio::ip::address, ExpiryOrder>;

  // A record's entries in the indexes as free nodes: made before a change, or taken out with a
  // record so that it can go back without allocating. The entry nodes (an owner's, an address's)
  // are there for when that entry is gone by the time the record's nodes are linked in.
  struct IndexNodes {
    OwnerIds::node_type owned;          // active: the id in its owner's set
    Owners::node_type owner;            // active: an entry for the owner
    ExpiryOrder::node_type expiry;      // inactive: (expiry, id)
    ExpiryOrder::node_type by_address;  // inactive, with an address: the same, by address
    Addresses::node_type address;       // inactive, with an address: an entry for the address
  };

 public:
  using Map = std::map<std::uint32_t, RuntimeSessionRecord>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;
  using node_type = Map::node_type;

  // A record taken out by `take` with everything it held: its node, its id's node and its index
  // entries, so that `put_back` restores it as it was without allocating. Dropping it drops the
  // record.
  class Taken {
   public:
    Taken() = default;
    explicit operator bool() const noexcept { return !record_.empty(); }
    // Only while it holds a record.
    const RuntimeSessionRecord& record() const { return record_.mapped(); }

   private:
    friend class SessionRecords;
    node_type record_;
    SessionIdRuns::Node run_;
    IndexNodes index_;
  };

  iterator begin() noexcept { return records_.begin(); }
  iterator end() noexcept { return records_.end(); }
  const_iterator begin() const noexcept { return records_.begin(); }
  const_iterator end() const noexcept { return records_.end(); }
  iterator find(std::uint32_t id) { return records_.find(id); }
  const_iterator find(std::uint32_t id) const { return records_.find(id); }
  bool contains(std::uint32_t id) const { return records_.contains(id); }
  std::size_t size() const noexcept { return records_.size(); }
  bool empty() const noexcept { return records_.empty(); }

  // As the map's: inserts only when `id` is free. A failed allocation changes nothing.
  std::pair<iterator, bool> emplace(std::uint32_t id, RuntimeSessionRecord record);
  // A failed allocation changes nothing.
  void insert_or_assign(std::uint32_t id, RuntimeSessionRecord record);
  // Taking records out cannot fail.
  iterator erase(iterator it) noexcept;
  std::size_t erase(std::uint32_t id) noexcept;
  // Takes the record out (empty node when there is none).
  node_type extract(std::uint32_t id) noexcept;
  // A failed allocation changes nothing.
  void set_inactive(iterator it);
  // Takes the record at `it` out, keeping what it held (see `Taken`). Makes the one entry node
  // its return may need before anything changes: a failed allocation changes nothing.
  Taken take(iterator it);
  // Puts a taken record back as it was, unless its id has a record again (the taken one is then
  // dropped). Cannot fail.
  void put_back(Taken taken) noexcept;

  // Takes out every inactive record whose expiry is before `now`, oldest first, appending them to
  // `purged` so the caller can destroy them once the lock is released (a record that finds no room
  // there is destroyed at once). Cannot fail.
  void purge_expired(std::uint64_t now, std::vector<node_type>& purged) noexcept;
  // Holds the inactive records to `bounds`, after one admitted from `address` became inactive:
  // first that address's oldest beyond its share, then the oldest overall beyond the total are
  // taken out (appended to `dropped`, as for the purge). Iterators to inactive records may be
  // invalidated. Cannot fail.
  void trim_inactive(const ResumableBounds& bounds,
                     const std::optional<boost::asio::ip::address>& address,
                     std::vector<node_type>& dropped) noexcept;
  // The lowest id from 1 up that has no record and that `also_taken` would let the server pick;
  // none when there is none.
  std::optional<std::uint32_t> lowest_free(const GrantedSessionIds& also_taken) const;
  // Active records (reservations included) owned by `connection_id`.
  std::size_t live_sessions_of(std::uint64_t connection_id) const;
  // Active records (reservations included) of every connection.
  std::size_t live_sessions() const noexcept { return live_; }
  // Inactive records: overall, and of those admitted from `address`.
  std::size_t inactive_sessions() const noexcept { return expiry_.size(); }
  std::size_t inactive_sessions_from(const boost::asio::ip::address& address) const;
  // The ids of those records, ascending (empty when none).
  const std::set<std::uint32_t>& live_ids_of(std::uint64_t connection_id) const;

  // Checks every index against the records: the id runs (and their spare nodes), the live ids by
  // owner and their count, the expiry order and the expiry order by address. Empty when they all
  // agree, else what first does not. For tests and fuzzing: it walks everything.
  std::string check_indexes() const;

 private:
  // The nodes `record` takes in the indexes under `id`, as it is when `active` says so. Allocates.
  static IndexNodes make_index_nodes(std::uint32_t id, const RuntimeSessionRecord& record,
                                     bool active);
  // Links the nodes of `record` (made for it, or taken out with it) into the indexes.
  void index(const RuntimeSessionRecord& record, IndexNodes& nodes) noexcept;
  void unindex(std::uint32_t id, const RuntimeSessionRecord& record) noexcept;
  // The same, keeping the nodes in `kept`.
  void unindex_into(std::uint32_t id, const RuntimeSessionRecord& record,
                    IndexNodes& kept) noexcept;
  // Takes out the inactive record `entry` of an expiry order names; false (and the stale entry
  // erased from `order`) when no such record is stored.
  bool take_inactive(ExpiryOrder& order, std::pair<std::uint64_t, std::uint32_t> entry,
                     std::vector<node_type>& taken) noexcept;

  Map records_;
  SessionIdRuns ids_;
  ExpiryOrder expiry_;  // inactive records
  Addresses inactive_by_address_;
  Owners live_by_owner_;
  std::size_t live_ = 0;
};

class SessionRegistry {
 public:
  using Map = SessionRecords;

  // Runs `f` on the records under the lock; `f` must not suspend.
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
// unless it may be resumed; the inactive records are then held to `bounds`. Cannot fail: a record
// that finds no memory to stay resumable is removed instead (its token stops resuming, as at its
// expiry), so no record is left active for a connection that has gone.
Result<void> mark_session_inactive(SessionRegistry& registry, std::uint32_t session_id,
                                   std::uint64_t connection_id,
                                   const ResumableBounds& bounds) noexcept;
// The same for every live record `connection_id` owns, ascending, in one lock scope: the registry
// indexes them by owner, so none is missed however many ids the connection was granted (or has
// forgotten) over its life, and no other record is visited. Cannot fail, as above: a connection's
// clean-up runs it on every way out.
void mark_connection_sessions_inactive(SessionRegistry& registry, std::uint64_t connection_id,
                                       const ResumableBounds& bounds) noexcept;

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

/*
 * Keeps the server's resumable-session records and the indexes over them, and provides the token,
 * time and bitmap helpers that go with them. SessionIdRuns stores the ids in use as disjoint runs
 * and holds exactly one map node per id, so removing an id hands back a node and adding one takes
 * a node. SessionRecords allocates every node a change needs before it touches its maps, then
 * links them in with noexcept steps. It keeps an owner index for active records, and an expiry
 * order plus a per-address expiry order for inactive ones. SessionRegistry holds the records under
 * a mutex, and the free functions mark sessions inactive and trim the inactive ones under that
 * lock.
 */
#include "runtime/server/session_registry.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <limits>
#include <new>
#include <sstream>
#include <type_traits>

namespace qorv::runtime {

namespace {
// The largest 32-bit id. It guards `id + 1` against wrapping and is the ceiling for every search
// for a free id.
constexpr std::uint32_t kMaxId = std::numeric_limits<std::uint32_t>::max();
}  // namespace

// Compares through constant_time_eq, so a presented span of a different length fails at once.
bool ResumeToken::matches(std::span<const std::uint8_t> presented) const noexcept {
  return constant_time_eq(bytes_, presented);
}

void ResumeToken::wipe() noexcept {
  // Volatile stores so the wipe is not optimised away as a dead store.
  volatile std::uint8_t* p = bytes_.data();
  for (std::size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
  bytes_.clear();
}

// Allocates one run node through a throwaway one-entry map, so a caller can pay for the node
// before it changes anything and the later noexcept insert only relinks it.
SessionIdRuns::Node SessionIdRuns::make_node() {
  Runs one;
  one.emplace(0, 0);
  return one.extract(one.begin());
}

// Spares are keyed 0..n-1 in the order they arrive, so the last one sits at the end. The caller
// must know a spare exists.
SessionIdRuns::Node SessionIdRuns::take_spare() noexcept {
  return spares_.extract(std::prev(spares_.end()));
}

// Keying by the current count keeps the keys 0..n-1 and ascending, so the end hint always places
// the node in constant time.
void SessionIdRuns::keep_spare(Node node) noexcept {
  node.key() = static_cast<std::uint32_t>(spares_.size());
  spares_.insert(spares_.end(), std::move(node));
}

// Each step keeps the count of nodes equal to the count of ids: the runs hold one each, the spares
// the rest.
void SessionIdRuns::insert(std::uint32_t id, Node node) noexcept {
  ++size_;
  auto next = runs_.upper_bound(id);  // the first run starting above `id`
  // The kMaxId test stops `id + 1` from wrapping to 0. With runs {1-3, 5-7}, inserting 4 gives
  // next = 5-7 and joins_next is true.
  const bool joins_next = next != runs_.end() && id != kMaxId && next->first == id + 1;
  if (next != runs_.begin()) {
    auto prev = std::prev(next);
    // In that example prev 1-3 ends at 3 = 4 - 1, so the two runs merge into 1-7. The 5-7 node and
    // the caller's node both become spares: runs go 2 to 1, spares rise by 2, and size goes 6 to
    // 7.
    if (prev->second + 1 == id) {
      if (joins_next) {
        prev->second = next->second;
        keep_spare(runs_.extract(next));
      } else {
        prev->second = id;
      }
      keep_spare(std::move(node));
      return;
    }
  }
  if (joins_next) {
    // The run above now starts at `id`: its node is re-keyed.
    auto above = runs_.extract(next);
    above.key() = id;
    runs_.insert(std::move(above));
    keep_spare(std::move(node));
    return;
  }
  // With no neighbour, the caller's node becomes the one-id run [id, id]. `next` is the position
  // right after it, so it serves as the hint.
  node.key() = id;
  node.mapped() = id;
  runs_.insert(next, std::move(node));
}

// Only a split needs a second run, and a run of three ids or more leaves at least two spares: one
// starts the upper half, the other goes back.
SessionIdRuns::Node SessionIdRuns::erase(std::uint32_t id) noexcept {
  --size_;
  // `id` must be present. The run holding it starts at or below `id`, so upper_bound never returns
  // begin here.
  auto it = std::prev(runs_.upper_bound(id));
  const std::uint32_t lo = it->first;
  const std::uint32_t hi = it->second;
  // A single-id run returns its own node, and the spares are left as they are.
  if (lo == id && id == hi) return runs_.extract(it);
  // Erasing 5 from 1-7 splits it into 1-4 and a spare re-keyed as 6-7. One more spare is returned
  // below, so runs plus spares drop from 7 to 6.
  if (lo < id && id < hi) {
    auto upper = take_spare();
    upper.key() = id + 1;
    upper.mapped() = hi;
    it->second = id - 1;
    runs_.insert(std::next(it), std::move(upper));
  } else if (lo < id) {
    it->second = id - 1;
  } else {
    auto node = runs_.extract(it);
    node.key() = id + 1;
    runs_.insert(std::move(node));
  }
  // Whichever case ran, one node leaves, and the count of nodes stays equal to the count of ids.
  return take_spare();
}

bool SessionIdRuns::contains(std::uint32_t id) const {
  auto next = runs_.upper_bound(id);
  return next != runs_.begin() && id <= std::prev(next)->second;
}

// Returns `from` when it lies in no run, otherwise the id just past the run that holds it, or
// nullopt if that id is above `max`. With runs {1-3, 5-7}: from 2 gives 4, and from 4 gives 4.
std::optional<std::uint64_t> SessionIdRuns::first_absent_from(std::uint64_t from,
                                                              std::uint64_t max) const {
  if (from > max) return std::nullopt;
  // Ids are 32-bit, so no run can hold a value above kMaxId.
  if (from > kMaxId) return from;
  auto next = runs_.upper_bound(static_cast<std::uint32_t>(from));
  if (next == runs_.begin()) return from;
  const std::uint64_t hi = std::prev(next)->second;
  if (from > hi) return from;
  // Runs never touch, so the id after a run is absent.
  if (hi + 1 > max) return std::nullopt;
  return hi + 1;
}

namespace {

// Allocates a single set node up front through a throwaway set, which keeps a later noexcept
// insert free of allocation.
template <class Set>
typename Set::node_type set_node(typename Set::value_type value) {
  Set one;
  one.insert(std::move(value));
  return one.extract(one.begin());
}

// Like set_node, but for a map entry with a default-constructed value, which is an empty id set or
// an empty expiry order.
template <class Map>
typename Map::node_type map_node(const typename Map::key_type& key) {
  Map one;
  one.try_emplace(key);
  return one.extract(one.begin());
}

}  // namespace

static_assert(std::is_nothrow_move_assignable_v<RuntimeSessionRecord>,
              "a record is replaced in place after every node it needs has been made");

// Allocates every node that indexing a record in the given state will need. An active record needs
// an owner entry and its id. An inactive record needs an expiry node, plus an address entry and an
// address-order node when it has an address. The entry node is made even when the entry already
// exists.
SessionRecords::IndexNodes SessionRecords::make_index_nodes(std::uint32_t id,
                                                            const RuntimeSessionRecord& record,
                                                            bool active) {
  IndexNodes nodes;
  if (active) {
    nodes.owned = set_node<OwnerIds>(id);
    nodes.owner = map_node<Owners>(record.owner_connection_id);
  } else {
    nodes.expiry = set_node<ExpiryOrder>({record.expires_at_ms, id});
    if (record.source_address) {
      nodes.by_address = set_node<ExpiryOrder>({record.expires_at_ms, id});
      nodes.address = map_node<Addresses>(*record.source_address);
    }
  }
  return nodes;
}

// Links the nodes in and never allocates. When the owner or address entry already exists, the made
// entry node goes unused and is freed with `nodes`.
void SessionRecords::index(const RuntimeSessionRecord& record, IndexNodes& nodes) noexcept {
  if (record.active) {
    auto owner = live_by_owner_.find(record.owner_connection_id);
    if (owner == live_by_owner_.end())
      owner = live_by_owner_.insert(std::move(nodes.owner)).position;
    owner->second.insert(std::move(nodes.owned));
    ++live_;
  } else {
    expiry_.insert(std::move(nodes.expiry));
    if (!record.source_address) return;
    auto from = inactive_by_address_.find(*record.source_address);
    if (from == inactive_by_address_.end()) {
      from = inactive_by_address_.insert(std::move(nodes.address)).position;
    }
    from->second.insert(std::move(nodes.by_address));
  }
}

// The nodes taken out are destroyed when `dropped` goes out of scope.
void SessionRecords::unindex(std::uint32_t id, const RuntimeSessionRecord& record) noexcept {
  IndexNodes dropped;
  unindex_into(id, record, dropped);
}

// Moves every node it removes into `kept`. An entry left empty is taken out too, so no owner or
// address stays with an empty set. It returns early if the record is missing from its index.
void SessionRecords::unindex_into(std::uint32_t id, const RuntimeSessionRecord& record,
                                  IndexNodes& kept) noexcept {
  if (record.active) {
    auto owner = live_by_owner_.find(record.owner_connection_id);
    if (owner == live_by_owner_.end()) return;
    auto owned = owner->second.extract(id);
    if (owned.empty()) return;
    kept.owned = std::move(owned);
    --live_;
    if (owner->second.empty()) kept.owner = live_by_owner_.extract(owner);
  } else {
    kept.expiry = expiry_.extract({record.expires_at_ms, id});
    if (!record.source_address) return;
    auto from = inactive_by_address_.find(*record.source_address);
    if (from == inactive_by_address_.end()) return;
    kept.by_address = from->second.extract({record.expires_at_ms, id});
    if (from->second.empty()) kept.address = inactive_by_address_.extract(from);
  }
}

std::pair<SessionRecords::iterator, bool> SessionRecords::emplace(std::uint32_t id,
                                                                  RuntimeSessionRecord record) {
  // An existing id keeps its record, and the passed record is discarded.
  if (auto it = records_.find(id); it != records_.end()) return {it, false};
  Map one;
  one.try_emplace(id, std::move(record));
  auto node = one.extract(one.begin());
  auto run = SessionIdRuns::make_node();
  // All allocations happen here, so a bad_alloc leaves the ids, the records and the indexes
  // untouched.
  auto nodes = make_index_nodes(id, node.mapped(), node.mapped().active);
  // Everything is made: nothing below allocates.
  ids_.insert(id, std::move(run));
  auto it = records_.insert(std::move(node)).position;
  index(it->second, nodes);
  return {it, true};
}

void SessionRecords::insert_or_assign(std::uint32_t id, RuntimeSessionRecord record) {
  auto it = records_.find(id);
  if (it == records_.end()) {
    emplace(id, std::move(record));
    return;
  }
  // The new nodes come first, so if they throw, the old record stays assigned and indexed as it
  // was.
  auto nodes = make_index_nodes(id, record, record.active);
  unindex(it->first, it->second);
  it->second = std::move(record);
  index(it->second, nodes);
}

// The run node that ids_.erase returns is destroyed here, along with the index nodes.
SessionRecords::iterator SessionRecords::erase(iterator it) noexcept {
  unindex(it->first, it->second);
  ids_.erase(it->first);
  return records_.erase(it);
}

std::size_t SessionRecords::erase(std::uint32_t id) noexcept {
  auto it = records_.find(id);
  if (it == records_.end()) return 0;
  erase(it);
  return 1;
}

// Returns an empty handle for an unknown id. The record leaves every index, and only its run node
// is freed.
SessionRecords::node_type SessionRecords::extract(std::uint32_t id) noexcept {
  auto it = records_.find(id);
  if (it == records_.end()) return {};
  unindex(it->first, it->second);
  ids_.erase(id);
  return records_.extract(it);
}

// Already-inactive records are left alone, so their expiry keeps its place in the order.
void SessionRecords::set_inactive(iterator it) {
  if (!it->second.active) return;
  // Only this allocation can throw, and it throws before the record leaves the live index.
  auto nodes = make_index_nodes(it->first, it->second, false);
  unindex(it->first, it->second);
  it->second.active = false;
  index(it->second, nodes);
}

// Detaches a record together with its run node and index nodes, so put_back can restore it without
// allocating. Only the up-front node allocation can throw, and that happens before anything
// changes.
SessionRecords::Taken SessionRecords::take(iterator it) {
  const RuntimeSessionRecord& record = it->second;
  Taken taken;
  // The entry node its return may need: the one taken out below when the record leaves its entry
  // empty, else made here.
  if (record.active) {
    taken.index_.owner = map_node<Owners>(record.owner_connection_id);
  } else if (record.source_address) {
    taken.index_.address = map_node<Addresses>(*record.source_address);
  }
  unindex_into(it->first, record, taken.index_);
  taken.run_ = ids_.erase(it->first);
  taken.record_ = records_.extract(it);
  return taken;
}

// Does nothing if the Taken is empty or another record now holds the id; the Taken and all it
// holds are then destroyed. Otherwise it relinks the nodes by the record's current active flag.
void SessionRecords::put_back(Taken taken) noexcept {
  if (!taken) return;
  const std::uint32_t id = taken.record_.key();
  if (records_.contains(id)) return;
  ids_.insert(id, std::move(taken.run_));
  auto it = records_.insert(std::move(taken.record_)).position;
  index(it->second, taken.index_);
}

void SessionRecords::purge_expired(std::uint64_t now, std::vector<node_type>& purged) noexcept {
  // Strictly earlier than `now`, so a record that expires at `now` survives. Each pass removes the
  // front entry, either with its record or as a stale entry, so the loop ends.
  while (!expiry_.empty() && expiry_.begin()->first < now) {
    take_inactive(expiry_, *expiry_.begin(), purged);
  }
}

// Returns true when the record named by `entry` was taken out. `order` may be the global expiry
// order or one address's order, and the stale entry is erased from whichever one was passed.
bool SessionRecords::take_inactive(ExpiryOrder& order,
                                   std::pair<std::uint64_t, std::uint32_t> entry,
                                   std::vector<node_type>& taken) noexcept {
  auto it = records_.find(entry.second);
  if (it == records_.end() || it->second.active || it->second.expires_at_ms != entry.first) {
    // Only a record changed behind the indexes' back leaves such an entry: drop it.
    order.erase(entry);
    return false;
  }
  // Extracting unindexes the record, which removes `entry` from `order` as well.
  auto node = extract(entry.second);
  try {
    taken.push_back(std::move(node));
  } catch (const std::bad_alloc&) {
    // No room to hand it to the caller: it is destroyed here, under the lock.
  }
  return true;
}

// Applies the per-address cap for `address` first and then the global cap, each time dropping the
// records that expire soonest. For example, with max_per_address 2 and three inactive records from
// one address, the earliest-expiring one goes. `address` is read again on every pass, so it must
// not refer into a record that may be dropped.
void SessionRecords::trim_inactive(const ResumableBounds& bounds,
                                   const std::optional<boost::asio::ip::address>& address,
                                   std::vector<node_type>& dropped) noexcept {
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

// Returns an empty string when every index agrees with the records; otherwise it lists each
// mismatch, each ending in "; ".
std::string SessionRecords::check_indexes() const {
  std::ostringstream fault;
  // The id runs: ordered, apart, covering exactly the records' ids, one node per id.
  std::uint64_t covered = 0;
  std::optional<std::uint64_t> last_hi;
  for (const auto& [lo, hi] : ids_.runs()) {
    if (lo > hi) fault << "run " << lo << '-' << hi << " is reversed; ";
    if (last_hi && std::uint64_t{lo} <= *last_hi + 1) {
      fault << "run " << lo << '-' << hi << " touches the one below; ";
    }
    // Summed in 64 bits, so a run 0..kMaxId counts 2^32 ids without overflow.
    covered += std::uint64_t{hi} - lo + 1;
    last_hi = hi;
  }
  if (covered != records_.size() || ids_.size() != records_.size()) {
    fault << "runs hold " << covered << " ids (counted " << ids_.size() << ") for "
          << records_.size() << " records; ";
  }
  // The node-per-id rule that lets insert and erase run without allocating.
  if (ids_.runs().size() + ids_.spares() != ids_.size()) {
    fault << ids_.runs().size() << " runs and " << ids_.spares() << " spares for " << ids_.size()
          << " ids; ";
  }
  // Every record in the index its state says, under its fields.
  std::size_t active = 0;
  std::size_t inactive = 0;
  std::size_t with_address = 0;
  for (const auto& [id, record] : records_) {
    if (!ids_.contains(id)) fault << "record " << id << " is not in the id runs; ";
    if (record.active) {
      ++active;
      auto owner = live_by_owner_.find(record.owner_connection_id);
      if (owner == live_by_owner_.end() || !owner->second.contains(id)) {
        fault << "active record " << id << " is not under its owner; ";
      }
    } else {
      ++inactive;
      if (!expiry_.contains({record.expires_at_ms, id})) {
        fault << "inactive record " << id << " is not in the expiry order; ";
      }
      if (record.source_address) {
        ++with_address;
        auto from = inactive_by_address_.find(*record.source_address);
        if (from == inactive_by_address_.end() ||
            !from->second.contains({record.expires_at_ms, id})) {
          fault << "inactive record " << id << " is not under its address; ";
        }
      }
    }
  }
  // And no index entry without its record.
  std::size_t owned = 0;
  // The reverse direction: an id under an owner must name an active record with that owner.
  for (const auto& [owner, ids] : live_by_owner_) {
    if (ids.empty()) fault << "owner " << owner << " has an empty entry; ";
    owned += ids.size();
    for (const auto id : ids) {
      auto it = records_.find(id);
      if (it == records_.end() || !it->second.active || it->second.owner_connection_id != owner) {
        fault << "id " << id << " under owner " << owner << " has no such active record; ";
      }
    }
  }
  if (owned != active || live_ != active) {
    fault << "live count " << live_ << ", by owner " << owned << ", active records " << active
          << "; ";
  }
  if (expiry_.size() != inactive) {
    fault << "expiry order holds " << expiry_.size() << " for " << inactive
          << " inactive records; ";
  }
  std::size_t by_address = 0;
  // An address-order entry must match its record's expiry and address, and the record must be
  // inactive.
  for (const auto& [address, order] : inactive_by_address_) {
    if (order.empty()) fault << "address " << address << " has an empty entry; ";
    by_address += order.size();
    for (const auto& [expiry, id] : order) {
      auto it = records_.find(id);
      if (it == records_.end() || it->second.active || it->second.expires_at_ms != expiry ||
          it->second.source_address != address) {
        fault << "id " << id << " under address " << address << " has no such record; ";
      }
    }
  }
  if (by_address != with_address) {
    fault << "address orders hold " << by_address << " for " << with_address
          << " inactive records with an address; ";
  }
  return fault.str();
}

void GrantedSessionIds::insert(std::uint32_t id) {
  // Forgetting takes no memory, so only the insert can fail, and it changes nothing when it does.
  ids_.insert({id});
  // When the lowest runs are forgotten, floor_ rises to the last id forgotten. From then on
  // first_absent_from treats every id up to the floor as taken.
  if (const auto last = ids_.forget_lowest_runs_over(max_runs_)) {
    floor_ = std::max(floor_, static_cast<std::uint32_t>(*last));
  }
}

std::optional<std::uint64_t> GrantedSessionIds::first_absent_from(std::uint64_t from,
                                                                  std::uint64_t max) const {
  // With floor_ 10, a search from 3 starts at 11.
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
    // With records 1-3 and granted ids {4, 5}: the first pass finds 4 free here but 6 free there,
    // and the next pass from 6 finds 6 in both, so 6 is returned.
    auto free_here = ids_.first_absent_from(from, kMaxId);
    if (!free_here) return std::nullopt;
    auto free_there = also_taken.first_absent_from(*free_here, kMaxId);
    // Nullopt means every id through kMaxId is taken in one set or the other. The search starts at
    // 1, so 0 is never returned.
    if (!free_there) return std::nullopt;
    if (*free_there == *free_here) return static_cast<std::uint32_t>(*free_here);
    from = *free_there;
  }
}

std::size_t SessionRecords::live_sessions_of(std::uint64_t connection_id) const {
  auto it = live_by_owner_.find(connection_id);
  return it == live_by_owner_.end() ? 0 : it->second.size();
}

// An unknown owner gets a static empty set. The reference stays valid only until that owner's set
// changes.
const std::set<std::uint32_t>& SessionRecords::live_ids_of(std::uint64_t connection_id) const {
  static const std::set<std::uint32_t> kNone;
  auto it = live_by_owner_.find(connection_id);
  return it == live_by_owner_.end() ? kNone : it->second;
}

// Returns a copy taken under the lock, so no reference into the map outlives it.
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

// Acts only if the record exists and belongs to `connection_id`. A record that cannot be resumed
// is erased outright.
void mark_inactive_locked(SessionRegistry::Map& records, std::uint32_t session_id,
                          std::uint64_t connection_id, const ResumableBounds& bounds,
                          std::vector<SessionRecords::node_type>& dropped) noexcept {
  auto it = records.find(session_id);
  if (it == records.end() || it->second.owner_connection_id != connection_id) return;
  if (!it->second.resume_enabled) {
    records.erase(it);
    return;
  }
  // Copied, because trim_inactive may drop this very record and reads the address on every pass.
  const auto address = it->second.source_address;
  try {
    records.set_inactive(it);
  } catch (const std::bad_alloc&) {
    // No memory to keep it resumable: it goes, as a record past its expiry would, rather than
    // stay active for a connection that has gone.
    records.erase(it);
    return;
  }
  records.trim_inactive(bounds, address, dropped);
}

}  // namespace

Result<void> mark_session_inactive(SessionRegistry& registry, std::uint32_t session_id,
                                   std::uint64_t connection_id,
                                   const ResumableBounds& bounds) noexcept {
  // Dropped records (and their tokens) are destroyed after the lock is released.
  std::vector<SessionRecords::node_type> dropped;
  registry.with_lock([&](SessionRegistry::Map& records) {
    mark_inactive_locked(records, session_id, connection_id, bounds, dropped);
  });
  return {};
}

void mark_connection_sessions_inactive(SessionRegistry& registry, std::uint64_t connection_id,
                                       const ResumableBounds& bounds) noexcept {
  std::vector<SessionRecords::node_type> dropped;
  registry.with_lock([&](SessionRegistry::Map& records) {
    // Records of this connection that are already inactive stay as they are, so the live ones are
    // all there is to visit. Marking one takes it out of the live set (inactive or gone), so the
    // lowest left is the next; nothing is copied, so this needs no memory.
    std::optional<std::uint32_t> last;
    for (;;) {
      const auto& live = records.live_ids_of(connection_id);
      // (The same id twice would be an index out of step with its records: stop rather than spin.)
      if (live.empty() || *live.begin() == last) return;
      last = *live.begin();
      mark_inactive_locked(records, *last, connection_id, bounds, dropped);
    }
  });
}

// Profile id n sets bit n - 1, so {1, 3} gives 0b101 = 5. Repeated ids set the same bit, and an
// empty span gives 0. Only ids 1 to 32 fit.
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

// ORs each kind's bit. The result keeps only the low 16 bits.
std::uint16_t server_cache_object_bitmap(std::span<const CacheObjectKind> kinds) noexcept {
  std::uint16_t bitmap = 0;
  for (auto kind : kinds) bitmap = static_cast<std::uint16_t>(bitmap | kind.bitmap_bit());
  return bitmap;
}

// A size mismatch returns at once. Otherwise every byte is visited, and the volatile accumulator
// stops the loop from ending at the first differing byte.
bool constant_time_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

std::uint64_t unix_time_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  // A clock set before the epoch gives 0, not a wrapped value.
  if (us < 0) return 0;
  return static_cast<std::uint64_t>(us);
}

Result<ResumeToken> random_resume_token(std::size_t len) {
  std::vector<std::uint8_t> bytes(len);
  std::size_t filled = 0;
  while (filled < len) {
    // getrandom may fill fewer bytes than asked, so the loop continues from `filled`. EINTR
    // retries, and any other error fails. A length of 0 skips the loop and yields an empty token.
    const ssize_t got = ::getrandom(bytes.data() + filled, len - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The partly filled bytes are moved into a ResumeToken before the error is returned.
      ResumeToken wipe_partial(std::move(bytes));
      return unexpected(RuntimeError::internal("operating system random source failed"));
    }
    filled += static_cast<std::size_t>(got);
  }
  return ResumeToken(std::move(bytes));
}

}  // namespace qorv::runtime

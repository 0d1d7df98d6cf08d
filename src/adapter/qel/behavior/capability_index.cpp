/*
 * Holds decoded capability entries keyed by (scope, node), together with posting maps for lookup
 * by tag, derived key, region and kind. `apply` inserts or updates under the table lock and then
 * the postings lock, making room when the table is full. The shared room is ordered fairly by the
 * peer that brought each entry, while fold entries of kept nodes have a separate room.
 * `sweep_expired_entries` removes due entries in batches. Hooks for pushed-out entries and
 * departed nodes run only after both locks are released, and `generation` is bumped whenever the
 * set changes, so waiters can notice.
 */
#include "src/adapter/qel/behavior/capability_index.hpp"

#include "wire/src/mutex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

namespace qel::behavior {

namespace {

constexpr std::string_view kRegionPrefix = "scope:region:";
constexpr uint64_t kGraceSecs = 30;

// What is left of a relayed announcement's ttl at `now`.
uint32_t remaining_ttl(const CapabilityAnnouncement& a, WallTime now) {
  // A directly received announcement (hop 0), or a wall clock before the epoch, keeps the whole
  // ttl.
  if (a.hop_count == 0 || now < WallTime{}) return a.ttl_secs;
  const uint64_t now_ns = unix_nanos(now);
  // A timestamp in the future counts as age 0 rather than underflowing.
  const uint64_t age = now_ns > a.timestamp_ns ? (now_ns - a.timestamp_ns) / 1'000'000'000ull : 0;
  const uint64_t grace = age > kGraceSecs ? age - kGraceSecs : 0;
  // The first 30 s of age are forgiven. For example, ttl 300 with age 100 s gives a grace of 70,
  // leaving 230; an age of 30 s or less leaves the full 300, and an age of 400 s leaves 0.
  return grace >= a.ttl_secs ? 0 : static_cast<uint32_t>(a.ttl_secs - grace);
}

MonoTime expiry_of(MonoTime inserted_at, const std::optional<uint32_t>& ttl_secs) {
  // An entry with no ttl gets the default lifetime.
  const Nanos lifetime = ttl_secs ? Nanos(std::chrono::seconds(*ttl_secs)) : kCapabilityDefaultLifetime;
  // If adding the lifetime would overflow the signed nanosecond count, the entry expires at its
  // insertion time instead.
  if (inserted_at.time_since_epoch().count() > std::numeric_limits<int64_t>::max() - lifetime.count()) {
    return inserted_at;
  }
  return inserted_at + lifetime;
}

void post(TextPostings& map, std::string_view text, const CapabilityEntryKey& key) {
  auto it = map.find(text);
  // The posting set is created on the first key posted under a text.
  if (it == map.end()) it = map.emplace(std::string(text), PostingSet{}).first;
  it->second.insert(key);
}

void unpost(TextPostings& map, std::string_view text, const CapabilityEntryKey& key) {
  auto it = map.find(text);
  if (it == map.end()) return;
  it->second.erase(key);
  // Empty sets are erased, so a text appears in the map only while some entry posts it.
  if (it->second.empty()) map.erase(it);
}

// A new entry's key: the caller found no entry under it, so the node's set does not hold it.
void add_node_key(CapabilityEntryTable& t, const CapabilityEntryKey& key) { t.nodes[key.node_id].push_back(key); }

// True when the node held no other entry: it has left the index.
bool drop_node_key(CapabilityEntryTable& t, const CapabilityEntryKey& key) {
  auto it = t.nodes.find(key.node_id);
  if (it == t.nodes.end()) return false;
  // `std::erase` removes every copy of the key from the node's list; `add_node_key` only adds keys
  // that are not already there.
  std::erase(it->second, key);
  if (!it->second.empty()) return false;
  t.nodes.erase(it);
  return true;
}

void saturating_decrement(std::atomic<uint64_t>& counter) {
  uint64_t v = counter.load(std::memory_order_relaxed);
  // `compare_exchange_weak` reloads `v` on failure, so the loop retries until the decrement lands
  // or `v` is 0, and the counter never wraps below zero.
  while (v > 0 && !counter.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
  }
}

// Room bookkeeping; the caller holds the table's write lock.

bool is_kept(const CapabilityEntryTable& t, uint64_t node_id) { return t.kept && t.kept(node_id); }

// Puts the stored entry where it belongs, at the back: a kept node's fold entry in its node's fold
// share; an entry not kept in its peer's share of the shared room, which is in the departed pool
// unless that peer holds a session (`via_present`), and in the order of renewal.
void place(CapabilityRoom& room, const CapabilityEntryKey& key, StoredCapabilityEntry& s, bool kept,
           bool via_present) {
  // `next_place` only grows, so a larger place always means placed later, and each share keeps its
  // entries in placement order.
  s.kept = kept;
  s.place = room.next_place++;
  if (kept) {
    // A kept announcement entry (scope 0) occupies no room at all; only kept fold entries count
    // against the fold room.
    if (key.scope != 0) room.folds.add(key.node_id, s.place, key);
    return;
  }
  // The share belongs to the bringer, not to the entry's node. The share is marked departed when
  // the bringer holds no session.
  room.shared.add(s.via, s.place, key, !via_present);
  // `renewed` is ordered by (inserted_at, key), so its first element is the shared entry renewed
  // longest ago.
  room.renewed.emplace(s.inserted_at, key);
}

// Takes the stored entry out of where it is.
void unplace(CapabilityRoom& room, const CapabilityEntryKey& key, const StoredCapabilityEntry& s) {
  if (s.kept) {
    // Must mirror `place` exactly, using the same kept flag and place, or the orders would keep
    // stale keys.
    if (key.scope != 0) room.folds.remove(key.node_id, s.place, key);
    return;
  }
  room.shared.remove(s.via, s.place, key);
  room.renewed.erase({s.inserted_at, key});
}

// Moves the stored entry to the back of where it is, as put in `now` (a newer version from the peer
// that brought the one before, or of a node still kept), reusing the orders' nodes.
void renew(CapabilityRoom& room, const CapabilityEntryKey& key, StoredCapabilityEntry& s, MonoTime now,
           bool via_present) {
  const uint64_t place = room.next_place++;
  if (s.kept) {
    if (key.scope != 0) room.folds.move_to_back(key.node_id, s.place, place, key);
  } else {
    room.shared.move_to_back(s.via, s.place, place, key, !via_present);
    // Extracting and reinserting the node re-keys it without a new allocation. Since `now` is the
    // latest time, the end hint is where it belongs.
    auto node = room.renewed.extract({s.inserted_at, key});
    node.value().first = now;
    room.renewed.insert(room.renewed.end(), std::move(node));
  }
  // The stored place and time are updated last, after the orders have used the old values to find
  // the entry.
  s.place = place;
  s.inserted_at = now;
}

using StoredAt = decltype(CapabilityEntryTable::entries)::iterator;
// What an apply pushed out: its key and version, and whether it was its node's last entry.
struct Gone {
  CapabilityEntryKey key;
  uint64_t version = 0;
  bool last_of_node = false;
};

// Removes the stored entry with its posting keys, expiry and place; not its key in the node's set
// (the caller's).
void erase_stored(CapabilityEntryTable& t, CapabilityPostings& p, StoredAt it) {
  // The key is copied because `it` is erased at the end, while the steps before it still need the
  // key.
  const CapabilityEntryKey key = it->first;
  CapabilityIndex::remove_keys(p, key, it->second.entry);
  // `by_expiry` is keyed by (expires_at, key), so the stored expiry must still be the one it was
  // filed under.
  t.by_expiry.erase({it->second.expires_at, key});
  unplace(t.room, key, it->second);
  t.entries.erase(it);
}

Gone push_out(CapabilityEntryTable& t, CapabilityPostings& p, StoredAt it) {
  Gone gone{it->first, it->second.entry.version};
  erase_stored(t, p, it);
  // Dropping the node key after the erase reports whether this was the node's last entry, which
  // decides whether `node_left` fires.
  gone.last_of_node = drop_node_key(t, gone.key);
  return gone;
}

// The entry of the shared room that makes room next at `now`: the one renewed longest ago when
// that is stale, else the departed pool's first, else the first of the peer that brought the most.
std::optional<CapabilityEntryKey> next_in_line(const CapabilityRoom& room, MonoTime now) {
  // Staleness beats fairness: an entry not renewed for longer than `kCapabilityStaleAfter` goes
  // first, whoever brought it.
  if (!room.renewed.empty() && now - room.renewed.begin()->first > kCapabilityStaleAfter) {
    return room.renewed.begin()->second;
  }
  if (const auto departed = room.shared.next_departed()) return departed->second;
  if (const auto most = room.shared.next_to_give()) return most->second;
  return std::nullopt;
}

// Pushes out the shared room's next entry in line. An announcement entry of a node kept meanwhile
// is kept instead and the next is looked at, at most `kRoomLooks` times.
std::optional<Gone> push_out_shared(CapabilityEntryTable& t, CapabilityPostings& p, MonoTime now) {
  for (std::size_t look = 0; look < kRoomLooks; ++look) {
    const std::optional<CapabilityEntryKey> key = next_in_line(t.room, now);
    if (!key) return std::nullopt;
    auto it = t.entries.find(*key);
    // An announcement of a node that has become kept is moved to the kept placement, which takes
    // it out of the shared room, so the next look finds a different entry.
    if (key->scope == 0 && is_kept(t, key->node_id)) {
      unplace(t.room, *key, it->second);
      place(t.room, *key, it->second, true, true);
      continue;
    }
    return push_out(t, p, it);
  }
  // After `kRoomLooks` reclassifications without finding an entry to push out, nothing goes and
  // the caller decides.
  return std::nullopt;
}

// At the fold room's limit: pushes out the fold entry placed longest ago of the node holding the
// most, when it holds more than `node` would with one more; else nothing.
std::optional<Gone> push_out_fold(CapabilityEntryTable& t, CapabilityPostings& p, uint64_t node) {
  const CapabilityFairRoom& folds = t.room.folds;
  const auto next = folds.next_to_give();
  // The node gives up an entry only when it would still hold more than the requester afterwards.
  // With the largest share at 5 and `node` at 3, 5 > 4 and one goes; at 4 against 3, nothing goes.
  if (!next || folds.held_by(next->first) <= folds.held_by(node) + 1) return std::nullopt;
  return push_out(t, p, t.entries.find(next->second));
}

std::vector<CapabilityEntryKey> sorted_keys(const PostingSet& set) {
  // Copied and sorted so callers get a stable order, whatever the set's own order is.
  std::vector<CapabilityEntryKey> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

void CapabilityFairRoom::unlist(uint64_t holder, const CapabilityShare& share) {
  // The share must be non-empty; its first place is part of the listing key.
  const uint64_t first = share.entries.begin()->first;
  if (share.departed) {
    departed.erase({first, holder});
  } else {
    // `by_share` is keyed by (count, ~first, holder), so its last element is the largest share,
    // and among equal counts the one whose oldest entry was placed earliest, because the
    // complement reverses the order.
    by_share.erase({share.entries.size(), ~first, holder});
  }
}

void CapabilityFairRoom::list(uint64_t holder, const CapabilityShare& share) {
  const uint64_t first = share.entries.begin()->first;
  if (share.departed) {
    departed.emplace(first, holder);
  } else {
    by_share.emplace(share.entries.size(), ~first, holder);
  }
}

void CapabilityFairRoom::add(uint64_t holder, uint64_t place, const CapabilityEntryKey& key, bool gone) {
  // A listing is keyed by size and first place, so an existing share must be unlisted before it
  // changes and listed again afterwards.
  auto [it, fresh] = shares.try_emplace(holder);
  CapabilityShare& share = it->second;
  if (!fresh) unlist(holder, share);
  share.departed = gone;
  // Places only grow, so the end is the right hint.
  share.entries.emplace_hint(share.entries.end(), place, key);
  list(holder, share);
  ++entries;
}

void CapabilityFairRoom::remove(uint64_t holder, uint64_t place, const CapabilityEntryKey& key) {
  const auto it = shares.find(holder);
  if (it == shares.end()) return;
  CapabilityShare& share = it->second;
  unlist(holder, share);
  // `erase` returns 0 or 1, so the room total drops only when the entry was really in this share.
  entries -= share.entries.erase({place, key});
  if (share.entries.empty()) {
    shares.erase(it);
  } else {
    list(holder, share);
  }
}

void CapabilityFairRoom::move_to_back(uint64_t holder, uint64_t place, uint64_t new_place,
                                      const CapabilityEntryKey& key, bool gone) {
  CapabilityShare& share = shares.at(holder);
  // A change of the departed flag moves the share between the two orders, so it is unlisted before
  // and listed again after.
  const bool relist = share.departed != gone;
  if (relist) unlist(holder, share);
  const uint64_t first = share.entries.begin()->first;
  auto node = share.entries.extract({place, key});
  // The extracted node is re-keyed to the new place and reinserted at the back.
  node.value().first = new_place;
  share.entries.insert(share.entries.end(), std::move(node));
  const uint64_t now_first = share.entries.begin()->first;
  if (relist) {
    share.departed = gone;
    list(holder, share);
  } else if (now_first != first) {  // its count stays; its key moves only with its first entry
    if (share.departed) {
      auto order = departed.extract({first, holder});
      order.value().first = now_first;
      departed.insert(std::move(order));
    } else {
      const std::size_t count = share.entries.size();
      auto order = by_share.extract({count, ~first, holder});
      order.value() = {count, ~now_first, holder};
      by_share.insert(std::move(order));
    }
  }
}

void CapabilityFairRoom::depart(uint64_t holder, bool gone) {
  const auto it = shares.find(holder);
  // Nothing happens for a holder without a share, or when the flag is already what is asked.
  if (it == shares.end() || it->second.departed == gone) return;
  unlist(holder, it->second);
  it->second.departed = gone;
  list(holder, it->second);
}

std::size_t CapabilityFairRoom::held_by(uint64_t holder) const {
  const auto it = shares.find(holder);
  return it == shares.end() ? 0 : it->second.entries.size();
}

std::optional<std::pair<uint64_t, CapabilityEntryKey>> CapabilityFairRoom::next_to_give() const {
  if (by_share.empty()) return std::nullopt;
  // The holder at the back of `by_share` gives next, and it gives its oldest entry.
  const uint64_t holder = std::get<2>(*by_share.rbegin());
  return std::pair{holder, shares.at(holder).entries.begin()->second};
}

std::optional<std::pair<uint64_t, CapabilityEntryKey>> CapabilityFairRoom::next_departed() const {
  if (departed.empty()) return std::nullopt;
  // The departed pool is ordered by first place, so the departed share whose oldest entry was
  // placed earliest gives first.
  const uint64_t holder = departed.begin()->second;
  return std::pair{holder, shares.at(holder).entries.begin()->second};
}

std::size_t CapabilityEntryKeyHash::operator()(const CapabilityEntryKey& k) const {
  std::array<uint8_t, 16> bytes{};
  // The key is packed as eight little-endian bytes of scope followed by eight of node_id, and the
  // 16 bytes are hashed together.
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(k.scope >> (8 * i));
    bytes[8 + i] = static_cast<uint8_t>(k.node_id >> (8 * i));
  }
  return hasher(bytes);
}

std::optional<HardwareSummary> HardwareSummary::of(const HardwareView& view) {
  // A view with no GPU and no memory figure yields no summary at all.
  if (!view.gpu && view.memory_gb == 0) return std::nullopt;
  HardwareSummary s;
  if (view.gpu) s.vendor_name = std::string(gpu_vendor_name(view.gpu->vendor));
  if (view.memory_gb != 0) s.memory_gb = view.memory_gb;
  // The GPU count is narrowed to 8 bits.
  s.gpu_count = static_cast<uint8_t>(view.gpu_count());
  if (s.gpu_count > 0) s.total_vram_gb = view.total_gpu_memory_gb();
  return s;
}

CapabilityEntry CapabilityEntry::from_announcement(const CapabilityAnnouncement& a,
                                                   std::optional<identity::OwnerBinding> owner, WallTime now) {
  CapabilityEntry e;
  e.scope = 0;
  e.node_id = a.node_id;
  e.version = announcement_version(a.version);
  // Nanoseconds are converted to microseconds, truncating.
  e.timestamp_us = a.timestamp_ns / 1000;
  e.ttl_secs = remaining_ttl(a, now);
  e.tags.reserve(a.capabilities.tags.size());
  for (const Tag& t : a.capabilities.tags) {
    std::string text = t.text();
    // Only the first region tag counts. For example, "scope:region:eu" sets the region to "eu",
    // and a later region tag is still kept as a tag but does not change it.
    if (!e.region && std::string_view(text).starts_with(kRegionPrefix)) e.region = text.substr(kRegionPrefix.size());
    e.tags.push_back(std::move(text));
  }
  e.allowed_nodes = a.allowed_nodes;
  e.allowed_subnets = a.allowed_subnets;
  e.allowed_groups = a.allowed_groups;
  e.rtc_bootstrap = a.rtc_bootstrap;
  e.rtc_stun_addr = a.rtc_stun_addr;
  e.reflex_addr = a.reflex_addr;
  e.rtc_addr = a.rtc_addr;
  e.metadata = a.capabilities.metadata;
  e.noise_pubkey = a.noise_pubkey;
  e.owner = std::move(owner);
  e.hardware = HardwareSummary::of(hardware_view_of(a.capabilities.tags));
  e.kind = 0;
  // The entry records only whether a signature was present, not whether it verified; `apply` uses
  // this to refuse unsigned replacements.
  e.signed_announcement = a.signature.has_value();
  return e;
}

void GenerationCell::bump() {
  {
    wire::MutexLock l(lock_);
    // The value stops at the 64-bit maximum instead of wrapping, but waiters are notified either
    // way.
    if (value_ < std::numeric_limits<uint64_t>::max()) ++value_;
  }
  // Notification happens after the lock is released, so woken waiters can read the value at once.
  changed_.notify_waiters();
}

uint64_t GenerationCell::value() const {
  wire::ReaderLock l(lock_);
  return value_;
}

std::string CapabilityIndexError::text() const {
  return fmt::format("capability entry of node {:x} has version 0", node_id);
}

std::size_t sweep_expired_entries(CapabilityEntryTable& table, CapabilityPostings& postings,
                                  CapabilityIndexStats& stats, GenerationCell& generation, MonoTime now) {
  // The sweep runs in two phases. Due keys are gathered under the read lock, then removed under
  // the write locks, so a scan does not hold out writers.
  std::vector<CapabilityEntryKey> due;
  {
    wire::ReaderLock read(table.lock);
    uint64_t looked_at = 0;
    for (const auto& [expires_at, key] : table.by_expiry) {
      // The count includes the first entry that is not yet due, the one that stops the scan.
      ++looked_at;
      if (expires_at > now) break;
      due.push_back(key);
      // At most `kCapabilitySweepBatch` entries go per call, and the rest wait for the next sweep.
      if (due.size() == kCapabilitySweepBatch) break;
    }
    stats.sweep_looked_at.fetch_add(looked_at, std::memory_order_relaxed);
  }
  if (due.empty()) return 0;
  std::size_t removed = 0;
  std::vector<uint64_t> left;  // nodes whose last entry went
  {
    wire::MutexLock entries(table.lock);
    wire::MutexLock posted(postings.lock);
    for (const CapabilityEntryKey& key : due) {
      auto it = table.entries.find(key);
      if (it == table.entries.end() || it->second.expires_at > now) continue;  // replaced meanwhile
      erase_stored(table, postings, it);
      // The node is recorded here and its hook is called only after the locks are released.
      if (drop_node_key(table, key)) left.push_back(key.node_id);
      stats.expired.fetch_add(1, std::memory_order_relaxed);
      saturating_decrement(stats.live);
      ++removed;
    }
  }
  if (removed > 0) generation.bump();
  if (table.node_left) {
    // `node_left` runs outside both locks, so it may call back into the index.
    for (const uint64_t node : left) table.node_left(node);
  }
  return removed;
}

CapabilityIndex::CapabilityIndex(const Clock& clock, std::size_t max_entries)
    : clock_(&clock), max_entries_(max_entries) {}

Result<ApplyOutcome, CapabilityIndexError> CapabilityIndex::apply(CapabilityEntry e, std::size_t max_per_node,
                                                                  std::optional<uint64_t> via) {
  using R = Result<ApplyOutcome, CapabilityIndexError>;
  // Version 0 is refused before any lock is taken, and it counts as rejected.
  if (e.version == 0) {
    stats_->rejected.fetch_add(1, std::memory_order_relaxed);
    return R(Err{CapabilityIndexError{CapabilityIndexError::Kind::ZeroVersion, e.node_id}});
  }
  const CapabilityEntryKey key = e.key();
  // A direct entry is brought by its own node, so that node's share holds it.
  const uint64_t brought_by = via.value_or(key.node_id);
  // One comes from making room for the new entry and a second from draining past the bound.
  std::vector<Gone> gone;  // at most two
  const auto refuse = [&](ApplyOutcome outcome) {
    if (outcome == ApplyOutcome::Full) stats_->over_limit.fetch_add(1, std::memory_order_relaxed);
    stats_->rejected.fetch_add(1, std::memory_order_relaxed);
    return R(outcome);
  };
  ApplyOutcome outcome = ApplyOutcome::Inserted;
  {
    wire::MutexLock entries(table_->lock);
    wire::MutexLock posted(postings_->lock);
    CapabilityEntryTable& t = *table_;
    CapabilityRoom& room = t.room;
    const MonoTime now = clock_->now();
    auto it = t.entries.find(key);
    if (it != t.entries.end()) {
      // An equal or lower version is stale, and so is any unsigned entry replacing a signed one.
      // For example, held v5 signed against new v6 unsigned gives Stale.
      if (it->second.entry.version >= e.version ||
          (it->second.entry.signed_announcement && !e.signed_announcement)) {
        return refuse(ApplyOutcome::Stale);
      }
      const bool kept = is_kept(t, key.node_id);
      const bool fold = kept && key.scope != 0;
      const bool via_present = kept || is_kept(t, brought_by);
      // Postings are rewritten only when something they derive from changed, so a plain version
      // bump leaves them alone.
      if (!same_index_keys(it->second.entry, e)) {
        remove_keys(*postings_, key, it->second.entry);
        insert_keys(*postings_, key, e);
      }
      StoredCapabilityEntry& stored = it->second;
      const MonoTime expires = expiry_of(now, e.ttl_secs);
      // The old expiry key must be erased using the stored expiry before that expiry is
      // overwritten.
      t.by_expiry.erase({stored.expires_at, key});
      t.by_expiry.emplace(expires, key);
      // The placement is kept and the entry moved to the back, unless its kept status or (for a
      // shared entry) its bringer changed, in which case it is re-placed.
      if (stored.kept == kept && (kept || stored.via == brought_by)) {
        renew(room, key, stored, now, via_present);
        stored.via = brought_by;  // a kept entry's place does not depend on it
      } else {
        unplace(room, key, stored);
        stored.via = brought_by;
        stored.inserted_at = now;
        // A fold entry held in the shared room takes the fold room under its rule, or stays.
        bool take = kept;
        // A fold entry becoming kept moves into the fold room only if room can be made by pushing
        // out from a larger holder. Otherwise it stays in the shared room.
        if (fold && room.folds.entries >= fold_room()) {
          const std::optional<Gone> made = push_out_fold(t, *postings_, key.node_id);
          if (made) gone.push_back(*made);
          take = made.has_value();
        }
        place(room, key, stored, take, via_present);
      }
      stored.entry = std::move(e);
      stored.expires_at = expires;
      stats_->updated.fetch_add(1, std::memory_order_relaxed);
      outcome = ApplyOutcome::Updated;
    } else {
      // The per-node cap counts the entries the node already holds, so its existing entries are
      // never pushed out to fit a new one.
      if (const auto held = t.nodes.find(key.node_id); held != t.nodes.end() && held->second.size() >= max_per_node) {
        return refuse(ApplyOutcome::OverLimit);
      }
      const bool kept = is_kept(t, key.node_id);
      const bool fold = kept && key.scope != 0;
      // Measured before any push-out: the table is already past its bound, for example from kept
      // entries inserted while the room had nothing to give.
      const bool over = t.entries.size() > max_entries_;
      // A peer that brings an entry holding no session has no share of its own by then.
      const bool via_present = kept || is_kept(t, brought_by);
      // The bringer's share is marked departed so the shared room treats it as one to give first.
      if (!via_present) room.shared.depart(brought_by);
      if (fold && room.folds.entries >= fold_room()) {
        const std::optional<Gone> made = push_out_fold(t, *postings_, key.node_id);
        if (!made) return refuse(ApplyOutcome::Full);
        gone.push_back(*made);
      } else if (t.entries.size() >= max_entries_) {
        if (const std::optional<Gone> made = push_out_shared(t, *postings_, now)) {
          gone.push_back(*made);
        } else if (!kept && room.shared.entries == 0) {
          return refuse(ApplyOutcome::Full);
        }
      }
      // Past the bound: one more goes, so that what was taken past it drains.
      if (over && !gone.empty()) {
        // This second push-out happens only when the first one made room, so each insert past the
        // bound removes at most one extra entry.
        if (const std::optional<Gone> made = push_out_shared(t, *postings_, now)) gone.push_back(*made);
      }
      // Postings, expiry, stored entry, placement and node key are all added while both locks are
      // held, so readers never see a partial entry.
      insert_keys(*postings_, key, e);
      const MonoTime expires = expiry_of(now, e.ttl_secs);
      t.by_expiry.emplace(expires, key);
      auto stored = t.entries.emplace(key, StoredCapabilityEntry{std::move(e), now, expires, brought_by}).first;
      place(room, key, stored->second, kept, via_present);
      add_node_key(t, key);
      stats_->inserted.fetch_add(1, std::memory_order_relaxed);
      stats_->live.fetch_add(1, std::memory_order_relaxed);
    }
    // Each pushed-out entry is counted and lowers the live count.
    for (std::size_t i = 0; i < gone.size(); ++i) {
      stats_->pushed_out.fetch_add(1, std::memory_order_relaxed);
      saturating_decrement(stats_->live);
    }
    // Bumped for updates as well as inserts, because both change what lookups return.
    generation_->bump();
  }
  // Hooks run after both locks are released, so they may call back into the index without
  // deadlocking.
  for (const Gone& went : gone) {
    if (pushed_out_hook_) pushed_out_hook_(went.key, went.version);
    if (went.last_of_node && table_->node_left) table_->node_left(went.key.node_id);
  }
  return R(outcome);
}

// Taken under the table lock because `is_kept` reads this predicate during `apply`.
void CapabilityIndex::set_kept(std::function<bool(uint64_t node_id)> kept) {
  wire::MutexLock entries(table_->lock);
  table_->kept = std::move(kept);
}

void CapabilityIndex::set_pushed_out_hook(std::function<void(const CapabilityEntryKey&, uint64_t)> hook) {
  pushed_out_hook_ = std::move(hook);
}

void CapabilityIndex::set_node_left_hook(std::function<void(uint64_t node_id)> hook) {
  table_->node_left = std::move(hook);
}

// The peer's share is marked departed first. If the peer is no longer kept, its kept entries are
// moved into the shared room under the share of whoever brought them.
void CapabilityIndex::holder_left(uint64_t peer) {
  wire::MutexLock entries(table_->lock);
  CapabilityEntryTable& t = *table_;
  t.room.shared.depart(peer);
  if (is_kept(t, peer)) return;  // its lost session still stands, or a new one was installed
  const auto node = t.nodes.find(peer);
  if (node == t.nodes.end()) return;
  for (const CapabilityEntryKey& key : node->second) {
    StoredCapabilityEntry& s = t.entries.at(key);
    if (!s.kept) continue;
    unplace(t.room, key, s);
    // Each entry takes its bringer's presence, so one brought by another kept peer is not put in
    // the departed pool.
    place(t.room, key, s, false, is_kept(t, s.via));
  }
}

void CapabilityIndex::holder_joined(uint64_t peer) {
  wire::MutexLock entries(table_->lock);
  CapabilityEntryTable& t = *table_;
  // Checked under the lock, so a session that ended before this call leaves nothing to restore.
  if (!is_kept(t, peer)) return;  // its session went meanwhile
  t.room.shared.depart(peer, false);
  // Only the peer's own announcement entry (scope 0) is moved to the kept placement here; its fold
  // entries are handled when they are next applied.
  const auto it = t.entries.find(CapabilityEntryKey{0, peer});
  if (it == t.entries.end() || it->second.kept) return;
  unplace(t.room, it->first, it->second);
  place(t.room, it->first, it->second, true, true);
}

std::size_t CapabilityIndex::remove_node(uint64_t node_id) {
  wire::MutexLock entries(table_->lock);
  wire::MutexLock posted(postings_->lock);
  auto node = table_->nodes.find(node_id);
  if (node == table_->nodes.end()) return 0;
  std::size_t removed = 0;
  // Every entry is erased here, then the node's key list is dropped in one step, so
  // `drop_node_key` is not needed and no `node_left` hook fires.
  for (const CapabilityEntryKey& key : node->second) {
    auto it = table_->entries.find(key);
    if (it == table_->entries.end()) continue;
    erase_stored(*table_, *postings_, it);
    stats_->removed.fetch_add(1, std::memory_order_relaxed);
    saturating_decrement(stats_->live);
    ++removed;
  }
  table_->nodes.erase(node);
  if (removed > 0) generation_->bump();
  return removed;
}

uint64_t CapabilityIndex::retract_owners(uint64_t node_id, const identity::OrgId& org, uint32_t floor) {
  wire::MutexLock entries(table_->lock);
  auto node = table_->nodes.find(node_id);
  if (node == table_->nodes.end()) return 0;
  uint64_t count = 0;
  for (const CapabilityEntryKey& key : node->second) {
    auto it = table_->entries.find(key);
    if (it == table_->entries.end()) continue;
    auto& owner = it->second.entry.owner;
    // Only bindings of that organisation below the floor are cleared. Entries and their postings
    // stay, and the generation is left as it is.
    if (owner && owner->org_key == org && owner->generation < floor) {
      owner.reset();
      ++count;
    }
  }
  return count;
}

std::vector<std::string> CapabilityIndex::keys_of(const CapabilityEntry& entry) {
  std::vector<std::string> out;
  for (const std::string& text : entry.tags) {
    auto tag = Tag::parse(text);
    if (!tag) continue;
    const NamespacedTag* n = tag->namespaced();
    // Only software tags with a value can yield a derived key.
    if (n == nullptr || n->ns != TagNamespace::Software || !n->value) continue;
    if (is_indexed_field_key(n->key, "model.", "id")) {
      // For example, a software tag with key "model.0.id" and value "x" yields "model:x".
      out.push_back(fmt::format("model:{}", n->value->text));
    } else if (is_indexed_field_key(n->key, "tool.", "tool_id")) {
      out.push_back(fmt::format("tool:{}", n->value->text));
    }
  }
  // A summary with a vendor or at least one GPU posts "gpu:present", and a named vendor also posts
  // "gpu:vendor:<name>".
  if (const auto& hw = entry.hardware; hw && (hw->vendor_name || hw->gpu_count > 0)) {
    out.emplace_back("gpu:present");
    if (hw->vendor_name) out.push_back(fmt::format("gpu:vendor:{}", *hw->vendor_name));
  }
  return out;
}

void CapabilityIndex::insert_keys(CapabilityPostings& p, const CapabilityEntryKey& key, const CapabilityEntry& entry) {
  for (const std::string& text : entry.tags) post(p.tags, text, key);
  for (const std::string& derived : keys_of(entry)) post(p.derived, derived, key);
  if (entry.region) post(p.regions, *entry.region, key);
  // `operator[]` creates the kind's set on first use; `remove_keys` erases it again when it
  // becomes empty.
  p.kinds[entry.kind].insert(key);
}

void CapabilityIndex::remove_keys(CapabilityPostings& p, const CapabilityEntryKey& key, const CapabilityEntry& entry) {
  for (const std::string& text : entry.tags) unpost(p.tags, text, key);
  for (const std::string& derived : keys_of(entry)) unpost(p.derived, derived, key);
  if (entry.region) unpost(p.regions, *entry.region, key);
  if (auto it = p.kinds.find(entry.kind); it != p.kinds.end()) {
    it->second.erase(key);
    if (it->second.empty()) p.kinds.erase(it);
  }
}

bool CapabilityIndex::same_index_keys(const CapabilityEntry& a, const CapabilityEntry& b) {
  // Compares exactly what `insert_keys` reads: derived keys come only from the tags and hardware,
  // so equal inputs mean equal postings.
  return a.kind == b.kind && a.region == b.region && a.tags == b.tags && a.hardware == b.hardware;
}

std::vector<CapabilityEntryKey> CapabilityIndex::posted(PostingMap map, std::string_view key) const {
  wire::ReaderLock l(postings_->lock);
  // The choice of map is made under the postings reader lock, and the result is a sorted copy, so
  // callers hold no reference into the index.
  const TextPostings& m = map == PostingMap::Tag ? postings_->tags
                          : map == PostingMap::Derived ? postings_->derived
                                                       : postings_->regions;
  auto it = m.find(key);
  return it == m.end() ? std::vector<CapabilityEntryKey>{} : sorted_keys(it->second);
}

std::vector<CapabilityEntryKey> CapabilityIndex::posted_kind(uint8_t kind) const {
  wire::ReaderLock l(postings_->lock);
  auto it = postings_->kinds.find(kind);
  return it == postings_->kinds.end() ? std::vector<CapabilityEntryKey>{} : sorted_keys(it->second);
}

std::optional<uint64_t> CapabilityIndex::held_version(const CapabilityEntryKey& key) const {
  wire::ReaderLock l(table_->lock);
  auto it = table_->entries.find(key);
  if (it == table_->entries.end()) return std::nullopt;
  return it->second.entry.version;
}

std::optional<StoredCapabilityEntry> CapabilityIndex::stored(const CapabilityEntryKey& key) const {
  wire::ReaderLock l(table_->lock);
  auto it = table_->entries.find(key);
  if (it == table_->entries.end()) return std::nullopt;
  // Returns a copy taken under the reader lock, so it stays valid after later changes.
  return it->second;
}

std::size_t CapabilityIndex::size() const {
  wire::ReaderLock l(table_->lock);
  return table_->entries.size();
}

void CapabilityIndex::set_event_hook(std::shared_ptr<CapabilityEventHook> hook) {
  wire::MutexLock l(observer_->lock);
  observer_->hook = std::move(hook);
}

std::shared_ptr<CapabilityEventHook> CapabilityIndex::event_hook() const {
  wire::ReaderLock l(observer_->lock);
  // The shared pointer is copied under the lock, so the caller keeps the hook alive even if it is
  // replaced meanwhile.
  return observer_->hook;
}

}  // namespace qel::behavior

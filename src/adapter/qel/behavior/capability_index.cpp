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
  if (a.hop_count == 0 || now < WallTime{}) return a.ttl_secs;
  const uint64_t now_ns = unix_nanos(now);
  const uint64_t age = now_ns > a.timestamp_ns ? (now_ns - a.timestamp_ns) / 1'000'000'000ull : 0;
  const uint64_t grace = age > kGraceSecs ? age - kGraceSecs : 0;
  return grace >= a.ttl_secs ? 0 : static_cast<uint32_t>(a.ttl_secs - grace);
}

MonoTime expiry_of(MonoTime inserted_at, const std::optional<uint32_t>& ttl_secs) {
  const Nanos lifetime = ttl_secs ? Nanos(std::chrono::seconds(*ttl_secs)) : kCapabilityDefaultLifetime;
  if (inserted_at.time_since_epoch().count() > std::numeric_limits<int64_t>::max() - lifetime.count()) {
    return inserted_at;
  }
  return inserted_at + lifetime;
}

void post(TextPostings& map, std::string_view text, const CapabilityEntryKey& key) {
  auto it = map.find(text);
  if (it == map.end()) it = map.emplace(std::string(text), PostingSet{}).first;
  it->second.insert(key);
}

void unpost(TextPostings& map, std::string_view text, const CapabilityEntryKey& key) {
  auto it = map.find(text);
  if (it == map.end()) return;
  it->second.erase(key);
  if (it->second.empty()) map.erase(it);
}

// A new entry's key: the caller found no entry under it, so the node's set does not hold it.
void add_node_key(CapabilityEntryTable& t, const CapabilityEntryKey& key) { t.nodes[key.node_id].push_back(key); }

void drop_node_key(CapabilityEntryTable& t, const CapabilityEntryKey& key) {
  auto it = t.nodes.find(key.node_id);
  if (it == t.nodes.end()) return;
  std::erase(it->second, key);
  if (it->second.empty()) t.nodes.erase(it);
}

void saturating_decrement(std::atomic<uint64_t>& counter) {
  uint64_t v = counter.load(std::memory_order_relaxed);
  while (v > 0 && !counter.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
  }
}

// Room bookkeeping; the caller holds the table's write lock.

bool is_kept(const CapabilityEntryTable& t, uint64_t node_id) { return t.kept && t.kept(node_id); }

// The share's key in the give-up order.
std::tuple<uint64_t, uint64_t, uint64_t> share_key(uint64_t via, const CapabilityShare& share) {
  return {share.entries.size(), ~share.entries.begin()->first, via};
}

// Puts the stored entry at the back of the kept order, or of its peer's share. Places only grow,
// so the back is the end.
void place(CapabilityRoom& room, const CapabilityEntryKey& key, StoredCapabilityEntry& s, bool kept) {
  s.kept = kept;
  s.place = room.next_place++;
  if (kept) {
    room.kept.emplace_hint(room.kept.end(), s.place, key);
    return;
  }
  auto [it, fresh] = room.shares.try_emplace(s.via);
  CapabilityShare& share = it->second;
  if (!fresh) room.by_share.erase(share_key(s.via, share));
  share.entries.emplace_hint(share.entries.end(), s.place, key);
  room.by_share.insert(share_key(s.via, share));
}

// Moves the stored entry to the back of the order it is in (the same peer's share, or the kept
// order), reusing the orders' nodes.
void replace_at_back(CapabilityRoom& room, const CapabilityEntryKey& key, StoredCapabilityEntry& s) {
  const uint64_t old_place = s.place;
  s.place = room.next_place++;
  if (s.kept) {
    auto node = room.kept.extract({old_place, key});
    node.value().first = s.place;
    room.kept.insert(room.kept.end(), std::move(node));
    return;
  }
  CapabilityShare& share = room.shares.at(s.via);
  auto order = room.by_share.extract(share_key(s.via, share));
  auto node = share.entries.extract({old_place, key});
  node.value().first = s.place;
  share.entries.insert(share.entries.end(), std::move(node));
  order.value() = share_key(s.via, share);
  room.by_share.insert(std::move(order));
}

// Takes the stored entry out of the order it is in.
void unplace(CapabilityRoom& room, const CapabilityEntryKey& key, const StoredCapabilityEntry& s) {
  if (s.kept) {
    room.kept.erase({s.place, key});
    return;
  }
  const auto it = room.shares.find(s.via);
  if (it == room.shares.end()) return;
  CapabilityShare& share = it->second;
  room.by_share.erase(share_key(s.via, share));
  share.entries.erase({s.place, key});
  if (share.entries.empty()) {
    room.shares.erase(it);
  } else {
    room.by_share.insert(share_key(s.via, share));
  }
}

using StoredAt = decltype(CapabilityEntryTable::entries)::iterator;

// Removes the stored entry with its posting keys, expiry and place; not its key in the node's set
// (the caller's).
void erase_stored(CapabilityEntryTable& t, CapabilityPostings& p, StoredAt it) {
  const CapabilityEntryKey key = it->first;
  CapabilityIndex::remove_keys(p, key, it->second.entry);
  t.by_expiry.erase({it->second.expires_at, key});
  unplace(t.room, key, it->second);
  t.entries.erase(it);
}

// Makes room for one entry, the table at its bound: looks again at the kept entry looked at longest
// ago (back into the shared room when its node is no longer kept), then takes the first entry of
// the peer that brought the most (of those with as many, the one whose first entry is oldest); one
// of a node kept meanwhile moves to the kept order and the next is taken, at most `kRoomLooks`
// times. Returns the key and version of the entry that went.
std::optional<std::pair<CapabilityEntryKey, uint64_t>> make_room(CapabilityEntryTable& t, CapabilityPostings& p) {
  CapabilityRoom& room = t.room;
  if (!room.kept.empty()) {
    const CapabilityEntryKey key = room.kept.begin()->second;
    StoredCapabilityEntry& s = t.entries.at(key);
    if (is_kept(t, key.node_id)) {
      replace_at_back(room, key, s);
    } else {
      unplace(room, key, s);
      place(room, key, s, false);
    }
  }
  for (std::size_t look = 0; look < kRoomLooks && !room.by_share.empty(); ++look) {
    const uint64_t via = std::get<2>(*room.by_share.rbegin());
    const CapabilityEntryKey key = room.shares.at(via).entries.begin()->second;
    auto it = t.entries.find(key);
    if (is_kept(t, key.node_id)) {
      unplace(room, key, it->second);
      place(room, key, it->second, true);
      continue;
    }
    const uint64_t version = it->second.entry.version;
    erase_stored(t, p, it);
    drop_node_key(t, key);
    return std::pair{key, version};
  }
  return std::nullopt;
}

std::vector<CapabilityEntryKey> sorted_keys(const PostingSet& set) {
  std::vector<CapabilityEntryKey> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::size_t CapabilityEntryKeyHash::operator()(const CapabilityEntryKey& k) const {
  std::array<uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(k.scope >> (8 * i));
    bytes[8 + i] = static_cast<uint8_t>(k.node_id >> (8 * i));
  }
  return hasher(bytes);
}

std::optional<HardwareSummary> HardwareSummary::of(const HardwareView& view) {
  if (!view.gpu && view.memory_gb == 0) return std::nullopt;
  HardwareSummary s;
  if (view.gpu) s.vendor_name = std::string(gpu_vendor_name(view.gpu->vendor));
  if (view.memory_gb != 0) s.memory_gb = view.memory_gb;
  s.gpu_count = static_cast<uint8_t>(view.gpu_count());
  if (s.gpu_count > 0) s.total_vram_gb = view.total_gpu_memory_gb();
  return s;
}

CapabilityEntry CapabilityEntry::from_announcement(const CapabilityAnnouncement& a,
                                                   std::optional<identity::OwnerBinding> owner, WallTime now) {
  CapabilityEntry e;
  e.scope = 0;
  e.node_id = a.node_id;
  e.version = std::max<uint64_t>(a.version, 1);
  e.timestamp_us = a.timestamp_ns / 1000;
  e.ttl_secs = remaining_ttl(a, now);
  e.tags.reserve(a.capabilities.tags.size());
  for (const Tag& t : a.capabilities.tags) {
    std::string text = t.text();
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
  e.signed_announcement = a.signature.has_value();
  return e;
}

void GenerationCell::bump() {
  {
    wire::MutexLock l(lock_);
    if (value_ < std::numeric_limits<uint64_t>::max()) ++value_;
  }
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
  std::vector<CapabilityEntryKey> due;
  {
    wire::ReaderLock read(table.lock);
    uint64_t looked_at = 0;
    for (const auto& [expires_at, key] : table.by_expiry) {
      ++looked_at;
      if (expires_at > now) break;
      due.push_back(key);
      if (due.size() == kCapabilitySweepBatch) break;
    }
    stats.sweep_looked_at.fetch_add(looked_at, std::memory_order_relaxed);
  }
  if (due.empty()) return 0;
  std::size_t removed = 0;
  {
    wire::MutexLock entries(table.lock);
    wire::MutexLock posted(postings.lock);
    for (const CapabilityEntryKey& key : due) {
      auto it = table.entries.find(key);
      if (it == table.entries.end() || it->second.expires_at > now) continue;  // replaced meanwhile
      erase_stored(table, postings, it);
      drop_node_key(table, key);
      stats.expired.fetch_add(1, std::memory_order_relaxed);
      saturating_decrement(stats.live);
      ++removed;
    }
  }
  if (removed > 0) generation.bump();
  return removed;
}

CapabilityIndex::CapabilityIndex(const Clock& clock, std::size_t max_entries)
    : clock_(&clock), max_entries_(max_entries) {}

Result<ApplyOutcome, CapabilityIndexError> CapabilityIndex::apply(CapabilityEntry e, std::size_t max_per_node,
                                                                  std::optional<uint64_t> via) {
  using R = Result<ApplyOutcome, CapabilityIndexError>;
  if (e.version == 0) {
    stats_->rejected.fetch_add(1, std::memory_order_relaxed);
    return R(Err{CapabilityIndexError{CapabilityIndexError::Kind::ZeroVersion, e.node_id}});
  }
  const CapabilityEntryKey key = e.key();
  const uint64_t brought_by = via.value_or(key.node_id);
  std::optional<std::pair<CapabilityEntryKey, uint64_t>> pushed_out;
  {
    wire::MutexLock entries(table_->lock);
    wire::MutexLock posted(postings_->lock);
    CapabilityEntryTable& t = *table_;
    const MonoTime now = clock_->now();
    auto it = t.entries.find(key);
    if (it != t.entries.end()) {
      if (it->second.entry.version >= e.version ||
          (it->second.entry.signed_announcement && !e.signed_announcement)) {
        stats_->rejected.fetch_add(1, std::memory_order_relaxed);
        return R(ApplyOutcome::Stale);
      }
      if (!same_index_keys(it->second.entry, e)) {
        remove_keys(*postings_, key, it->second.entry);
        insert_keys(*postings_, key, e);
      }
      StoredCapabilityEntry& stored = it->second;
      const MonoTime expires = expiry_of(now, e.ttl_secs);
      t.by_expiry.erase({stored.expires_at, key});
      t.by_expiry.emplace(expires, key);
      const bool kept = is_kept(t, key.node_id);
      if (stored.kept == kept && (kept || stored.via == brought_by)) {
        replace_at_back(t.room, key, stored);
      } else {
        unplace(t.room, key, stored);
        stored.via = brought_by;
        place(t.room, key, stored, kept);
      }
      stored.entry = std::move(e);
      stored.inserted_at = now;
      stored.expires_at = expires;
      stats_->updated.fetch_add(1, std::memory_order_relaxed);
      generation_->bump();
      return R(ApplyOutcome::Updated);
    }
    if (const auto held = t.nodes.find(key.node_id); held != t.nodes.end() && held->second.size() >= max_per_node) {
      stats_->rejected.fetch_add(1, std::memory_order_relaxed);
      return R(ApplyOutcome::OverLimit);
    }
    const bool kept = is_kept(t, key.node_id);
    if (t.entries.size() >= max_entries_) {
      pushed_out = make_room(t, *postings_);
      if (pushed_out) {
        stats_->pushed_out.fetch_add(1, std::memory_order_relaxed);
        saturating_decrement(stats_->live);
      } else if (!(kept && key.scope == 0)) {
        stats_->over_limit.fetch_add(1, std::memory_order_relaxed);
        stats_->rejected.fetch_add(1, std::memory_order_relaxed);
        return R(ApplyOutcome::Full);
      }
    }
    insert_keys(*postings_, key, e);
    const MonoTime expires = expiry_of(now, e.ttl_secs);
    t.by_expiry.emplace(expires, key);
    auto stored = t.entries.emplace(key, StoredCapabilityEntry{std::move(e), now, expires, brought_by}).first;
    place(t.room, key, stored->second, kept);
    add_node_key(t, key);
    stats_->inserted.fetch_add(1, std::memory_order_relaxed);
    stats_->live.fetch_add(1, std::memory_order_relaxed);
    generation_->bump();
  }
  if (pushed_out && pushed_out_hook_) pushed_out_hook_(pushed_out->first, pushed_out->second);
  return R(ApplyOutcome::Inserted);
}

void CapabilityIndex::set_kept(std::function<bool(uint64_t node_id)> kept) {
  wire::MutexLock entries(table_->lock);
  table_->kept = std::move(kept);
}

void CapabilityIndex::set_pushed_out_hook(std::function<void(const CapabilityEntryKey&, uint64_t)> hook) {
  pushed_out_hook_ = std::move(hook);
}

std::size_t CapabilityIndex::remove_node(uint64_t node_id) {
  wire::MutexLock entries(table_->lock);
  wire::MutexLock posted(postings_->lock);
  auto node = table_->nodes.find(node_id);
  if (node == table_->nodes.end()) return 0;
  std::size_t removed = 0;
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
    if (n == nullptr || n->ns != TagNamespace::Software || !n->value) continue;
    if (is_indexed_field_key(n->key, "model.", "id")) {
      out.push_back(fmt::format("model:{}", n->value->text));
    } else if (is_indexed_field_key(n->key, "tool.", "tool_id")) {
      out.push_back(fmt::format("tool:{}", n->value->text));
    }
  }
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
  return a.kind == b.kind && a.region == b.region && a.tags == b.tags && a.hardware == b.hardware;
}

std::vector<CapabilityEntryKey> CapabilityIndex::posted(PostingMap map, std::string_view key) const {
  wire::ReaderLock l(postings_->lock);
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

std::optional<StoredCapabilityEntry> CapabilityIndex::stored(const CapabilityEntryKey& key) const {
  wire::ReaderLock l(table_->lock);
  auto it = table_->entries.find(key);
  if (it == table_->entries.end()) return std::nullopt;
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
  return observer_->hook;
}

}  // namespace qel::behavior

/*
 * Keeps two sharded maps: channel name to a shared ChannelEntry, and peer to that peer's
 * PeerSubscriptions. Each entry has its own mutex guarding the plain subscribers, the queue groups
 * (a member list, a peer-to-index map and a lazily built snapshot) and each peer's group
 * placements. Adding places the peer in the entry under the channel's shard lock, then records the
 * subscription in the peer's list. Removal unlists from the peer first, evicts from the entry,
 * then drops the entry under its shard lock if it is empty.
 */
#include "src/adapter/qel/channel/channel_roster.hpp"

#include "wire/src/mutex.hpp"

#include <algorithm>

namespace qel::channel {

bool ChannelEntry::has_subscriber(uint64_t peer) const {
  wire::MutexLock lock(mu_);
  return subscribers_.contains(peer);
}

// Copied out and sorted, so callers get peer ids in ascending order.
std::vector<uint64_t> ChannelEntry::subscribers() const {
  wire::MutexLock lock(mu_);
  std::vector<uint64_t> out(subscribers_.begin(), subscribers_.end());
  std::sort(out.begin(), out.end());
  return out;
}

// An unknown group gives null. The snapshot is built on first read and shared until a join or an
// eviction in that group resets it.
ChannelEntry::Group ChannelEntry::group(const std::string& name) const {
  wire::MutexLock lock(mu_);
  auto it = groups_.find(name);
  if (it == groups_.end()) return nullptr;
  const Members& m = it->second;
  if (!m.snapshot) m.snapshot = std::make_shared<const std::vector<uint64_t>>(m.list);
  return m.snapshot;
}

bool ChannelEntry::empty() const {
  wire::MutexLock lock(mu_);
  return subscribers_.empty() && groups_.empty();
}

void ChannelEntry::update_entry(uint64_t peer) {
  wire::MutexLock lock(mu_);
  evict_locked(peer);
}

uint64_t ChannelEntry::members_moved() const {
  wire::MutexLock lock(mu_);
  return moved_;
}

bool ChannelEntry::in_group_locked(const std::string& group, uint64_t peer) const {
  auto it = groups_.find(group);
  return it != groups_.end() && it->second.at.contains(peer);
}

// A peer already in the group is left alone. Otherwise it is appended and `at` records its index;
// for example, list [5, 7] and joining 9 gives at[9] = 2.
void ChannelEntry::join_locked(const std::string& group, uint64_t peer) {
  Members& m = groups_[group];
  if (!m.at.emplace(peer, m.list.size()).second) return;
  m.list.push_back(peer);
  m.snapshot.reset();
  placements_[peer].insert(group);
}

// Removes one placement per call: a plain subscription if there is one, else the peer's first
// group in its placement set. Group removal swaps the last member into the freed slot; for list
// [5, 7, 9], evicting 5 gives [9, 7] with at[9] = 0 and counts one move. An emptied group is
// erased.
void ChannelEntry::evict_locked(uint64_t peer) {
  if (subscribers_.erase(peer) > 0) return;
  auto placed = placements_.find(peer);
  if (placed == placements_.end()) return;
  const auto first = placed->second.begin();
  auto group = groups_.find(*first);
  placed->second.erase(first);
  if (placed->second.empty()) placements_.erase(placed);
  if (group == groups_.end()) return;
  Members& m = group->second;
  const auto at = m.at.find(peer);
  if (at == m.at.end()) return;
  const size_t index = at->second;
  m.at.erase(at);
  if (index + 1 != m.list.size()) {
    m.list[index] = m.list.back();
    m.at[m.list[index]] = index;
    ++moved_;
  }
  m.list.pop_back();
  m.snapshot.reset();
  if (m.list.empty()) groups_.erase(group);
}

// Keyed by (channel, handle), so a repeated pair is refused; `per_channel` counts the peer's
// subscriptions on each channel.
bool ChannelRoster::PeerSubscriptions::add(const Subscription& s) {
  if (!at.emplace(std::pair{s.channel.str(), s.handle}, list.size()).second) return false;
  list.push_back(s);
  ++per_channel[s.channel.str()];
  return true;
}

// Uses the same swap-with-last removal as group members. The channel's count is decremented and
// erased at zero.
bool ChannelRoster::PeerSubscriptions::remove(const Subscription& s, std::atomic<uint64_t>& moved) {
  const auto it = at.find(std::pair{s.channel.str(), s.handle});
  if (it == at.end()) return false;
  const size_t index = it->second;
  at.erase(it);
  if (index + 1 != list.size()) {
    list[index] = std::move(list.back());
    at[std::pair{list[index].channel.str(), list[index].handle}] = index;
    moved.fetch_add(1, std::memory_order_relaxed);
  }
  list.pop_back();
  if (auto c = per_channel.find(s.channel.str()); c != per_channel.end() && --c->second == 0) per_channel.erase(c);
  return true;
}

void ChannelRoster::add_to_peer(uint64_t peer, const wire::ChannelName& channel, uint64_t handle) {
  peers_.update(peer, [&](PeerSubscriptions* subs, std::optional<PeerSubscriptions>& insert) {
    PeerSubscriptions& held = subs ? *subs : insert.emplace();
    (void)held.add(Subscription{channel, handle});
    return 0;
  });
}

// A new entry is filled before it is inserted, all under the channel shard lock, which `remove`
// relies on when it judges an entry empty.
void ChannelRoster::subscribe(uint64_t peer, const wire::ChannelName& channel, uint64_t handle) {
  channels_.update(channel.str(), [&](std::shared_ptr<ChannelEntry>* existing,
                                      std::optional<std::shared_ptr<ChannelEntry>>& insert) {
    std::shared_ptr<ChannelEntry> e = existing ? *existing : std::make_shared<ChannelEntry>();
    {
      wire::MutexLock lock(e->mu_);
      e->subscribers_.insert(peer);
    }
    if (!existing) insert = std::move(e);
    return 0;
  });
  add_to_peer(peer, channel, handle);
}

void ChannelRoster::join_group(uint64_t peer, const wire::ChannelName& channel, const std::string& group,
                               uint64_t handle) {
  channels_.update(channel.str(), [&](std::shared_ptr<ChannelEntry>* existing,
                                      std::optional<std::shared_ptr<ChannelEntry>>& insert) {
    std::shared_ptr<ChannelEntry> e = existing ? *existing : std::make_shared<ChannelEntry>();
    {
      wire::MutexLock lock(e->mu_);
      e->join_locked(group, peer);
    }
    if (!existing) insert = std::move(e);
    return 0;
  });
  add_to_peer(peer, channel, handle);
}

// If the peer already sits where asked (the named group, or the plain subscribers when no group is
// given), nothing changes. Otherwise one existing placement is evicted first, so a peer in group
// "g" asked for no group moves to the plain set.
void ChannelRoster::insert(uint64_t peer, const wire::ChannelName& channel,
                           const std::optional<std::string_view>& group) {
  channels_.update(channel.str(), [&](std::shared_ptr<ChannelEntry>* existing,
                                      std::optional<std::shared_ptr<ChannelEntry>>& insert) {
    std::shared_ptr<ChannelEntry> e = existing ? *existing : std::make_shared<ChannelEntry>();
    {
      wire::MutexLock lock(e->mu_);
      const std::string name = group ? std::string(*group) : std::string();
      const bool placed = group ? e->in_group_locked(name, peer) : e->subscribers_.contains(peer);
      if (!placed) {
        e->evict_locked(peer);
        if (!group) {
          e->subscribers_.insert(peer);
        } else {
          e->join_locked(name, peer);
        }
      }
    }
    if (!existing) insert = std::move(e);
    return 0;
  });
  peers_.update(peer, [&](PeerSubscriptions* subs, std::optional<PeerSubscriptions>& insert) {
    PeerSubscriptions& held = subs ? *subs : insert.emplace();
    // The peer's list gains a subscription with `kPeerSubscriptionHandle` only when it holds none
    // on this channel yet.
    if (!held.per_channel.contains(channel.str())) (void)held.add(Subscription{channel, kPeerSubscriptionHandle});
    return 0;
  });
}

void ChannelRoster::remove(const Subscription& subscription, uint64_t peer, const std::function<void()>& between) {
  const std::string& name = subscription.channel.str();
  // Unlisted first: an insert racing this lists the channel again after placing the peer, so the
  // peer is never left in an entry its own list does not name (its departure would miss it).
  peers_.with_write(peer, [&](auto& map, const auto& k) {
    auto it = map.find(k);
    if (it == map.end()) return;
    (void)it->second.remove(subscription, moved_);
    if (it->second.list.empty()) map.erase(it);
  });
  if (between) between();
  // The entry is fetched outside the shard lock and may already be gone, in which case eviction is
  // skipped.
  if (auto e = entry(name)) e->update_entry(peer);
  // Subscribing fills an entry under this shard's lock, so an entry seen empty here stays empty.
  channels_.with_write(name, [&](auto& map, const auto& k) {
    auto it = map.find(k);
    if (it != map.end() && it->second->empty()) map.erase(it);
  });
}

// Takes the peer's list whole, then evicts one placement per subscription and drops each entry
// that ends up empty. Returns the subscriptions taken.
std::vector<Subscription> ChannelRoster::remove_peer(uint64_t peer) {
  std::vector<Subscription> subs;
  peers_.with_write(peer, [&](auto& map, const auto& k) {
    auto it = map.find(k);
    if (it == map.end()) return;
    subs = std::move(it->second.list);
    map.erase(it);
  });
  for (const Subscription& s : subs) {
    const std::string& name = s.channel.str();
    if (auto e = entry(name)) e->update_entry(peer);
    channels_.with_write(name, [&](auto& map, const auto& k) {
      auto it = map.find(k);
      if (it != map.end() && it->second->empty()) map.erase(it);
    });
  }
  return subs;
}

// Null when the channel has no entry.
std::shared_ptr<ChannelEntry> ChannelRoster::entry(std::string_view channel) const {
  return channels_.get(std::string(channel)).value_or(nullptr);
}

std::vector<Subscription> ChannelRoster::subscriptions_of(uint64_t peer) const {
  std::vector<Subscription> out;
  peers_.with_read(peer, [&](const PeerSubscriptions& subs) { out = subs.list; });
  return out;
}

bool ChannelRoster::has_peer(uint64_t peer) const { return peers_.with_read(peer, [](const auto&) {}); }

bool ChannelRoster::holds(uint64_t peer, std::string_view channel) const {
  bool found = false;
  peers_.with_read(peer, [&](const PeerSubscriptions& subs) {
    found = subs.per_channel.find(std::string(channel)) != subs.per_channel.end();
  });
  return found;
}

// Counts subscriptions, one per (channel, handle), not distinct channels.
size_t ChannelRoster::channel_count(uint64_t peer) const {
  size_t n = 0;
  peers_.with_read(peer, [&](const PeerSubscriptions& subs) { n = subs.list.size(); });
  return n;
}

}  // namespace qel::channel

#pragma once
// Which peers subscribe to which channels.
//
// Each channel has an entry holding its direct subscribers and its named subscriber groups; a
// reader of a group gets a list that is its own (a snapshot, the same object while the group does
// not change), so a reader holding the old list keeps a consistent copy. Each peer has the list of
// its subscriptions (channel name and the subscription's handle). A channel entry left empty and a
// peer left without subscriptions are removed. Thread-safe: the maps lock per shard, one shard at
// a time; a channel entry has a lock of its own, taken inside a channel shard's lock or alone.
//
// What a peer's request changes costs the same however many peers share the channel and however
// many subscriptions the peer holds: a channel entry knows in which groups each member sits, a
// group where each member is in its list, and a peer's list where each of its subscriptions is.

#include "wire/src/channel/name.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/sharded_map.hpp"
#include "wire/src/thread_annotations.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qel::channel {

// The handle of subscriptions that peers make through the membership server.
inline constexpr uint64_t kPeerSubscriptionHandle = 0;

struct Subscription {
  wire::ChannelName channel;
  uint64_t handle = 0;
  friend bool operator==(const Subscription&, const Subscription&) = default;
};

class ChannelEntry {
 public:
  using Group = std::shared_ptr<const std::vector<uint64_t>>;

  bool has_subscriber(uint64_t peer) const;
  std::vector<uint64_t> subscribers() const;
  // The group's current list, or null.
  Group group(const std::string& name) const;
  bool empty() const;

  // Removes `peer` from the direct subscribers; when it was not one, from the first group (by
  // name) that lists it (the last member takes its slot; an emptied group is removed).
  void update_entry(uint64_t peer);

  // Group members moved within their lists, over the entry's life (a removal moves at most one).
  uint64_t members_moved() const;

 private:
  friend class ChannelRoster;
  struct Members {
    std::vector<uint64_t> list;                  // the last member takes a freed slot
    std::unordered_map<uint64_t, size_t> at;     // member -> its index in `list`
    mutable Group snapshot;                      // made at the first read after a change
  };
  void evict_locked(uint64_t peer) QEL_REQUIRES(mu_);
  bool in_group_locked(const std::string& group, uint64_t peer) const QEL_REQUIRES(mu_);
  // Adds `peer` at the end of the group's list, the group made on first use; a member stays put.
  void join_locked(const std::string& group, uint64_t peer) QEL_REQUIRES(mu_);
  mutable wire::Mutex mu_;
  std::unordered_set<uint64_t> subscribers_ QEL_GUARDED_BY(mu_);
  std::map<std::string, Members> groups_ QEL_GUARDED_BY(mu_);
  std::unordered_map<uint64_t, std::set<std::string>> placements_ QEL_GUARDED_BY(mu_);  // member -> its groups
  uint64_t moved_ QEL_GUARDED_BY(mu_) = 0;
};

class ChannelRoster {
 public:
  // Records `peer` as a direct subscriber of `channel` under `handle`.
  void subscribe(uint64_t peer, const wire::ChannelName& channel, uint64_t handle);
  // Adds `peer` to a named subscriber group of `channel`, and the subscription to the peer.
  void join_group(uint64_t peer, const wire::ChannelName& channel, const std::string& group, uint64_t handle);
  // A peer's subscription as the membership server makes it (handle `kPeerSubscriptionHandle`):
  // the peer sits in the channel either as a direct subscriber (no group) or in exactly one group.
  // When its place already is the one asked for, the channel entry is left as it is; otherwise
  // its earlier place, if any, is given up (`ChannelEntry::update_entry`) for the new one, the
  // group made on first use. The peer's subscription list gains the channel unless it holds it
  // already (under any handle).
  void insert(uint64_t peer, const wire::ChannelName& channel, const std::optional<std::string_view>& group);

  // Removes the subscription from the peer and the peer from the channel's entry, in that order,
  // so that a peer an insert places in an entry behind a racing removal is still listed, and its
  // departure takes it; drops an emptied channel entry and a peer left without subscriptions.
  // Absent items are no-ops. `between` (a test seam: what another thread may do meanwhile) runs
  // between the peer's list and the channel entry.
  void remove(const Subscription& subscription, uint64_t peer, const std::function<void()>& between = {});
  // Takes a departed peer out of the roster: its subscription list leaves the peers map, the peer
  // leaves every channel entry the list names, and entries left empty are dropped. Returns the
  // list (empty for an unknown peer) so the caller can release the handles when it is done.
  std::vector<Subscription> remove_peer(uint64_t peer);

  std::shared_ptr<ChannelEntry> entry(std::string_view channel) const;
  // A copy of the peer's subscriptions (empty for an unknown peer).
  std::vector<Subscription> subscriptions_of(uint64_t peer) const;
  bool has_peer(uint64_t peer) const;
  // Whether the peer's subscription list names `channel`; how many subscriptions it holds. Neither
  // copies the list.
  bool holds(uint64_t peer, std::string_view channel) const;
  size_t channel_count(uint64_t peer) const;
  size_t channel_count() const { return channels_.size(); }
  // Subscriptions moved within the peers' lists, over the roster's life (a removal moves at most
  // one).
  uint64_t subscriptions_moved() const { return moved_.load(std::memory_order_relaxed); }

 private:
  void add_to_peer(uint64_t peer, const wire::ChannelName& channel, uint64_t handle);

  // A peer's subscriptions, in the order taken (the last takes a freed slot), with where each
  // sits and how many name each channel.
  struct PeerSubscriptions {
    std::vector<Subscription> list;
    std::map<std::pair<std::string, uint64_t>, size_t> at;  // (channel, handle) -> index in `list`
    std::unordered_map<std::string, size_t> per_channel;    // channel -> subscriptions naming it
    bool add(const Subscription& s);  // false when held already
    // False when not held; `moved` counts the subscription that took its slot.
    bool remove(const Subscription& s, std::atomic<uint64_t>& moved);
  };

  wire::ShardedMap<std::string, std::shared_ptr<ChannelEntry>> channels_;
  wire::ShardedMap<uint64_t, PeerSubscriptions> peers_;
  std::atomic<uint64_t> moved_{0};
};

}  // namespace qel::channel

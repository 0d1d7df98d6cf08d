#include "src/adapter/qel/channel/channel_roster.hpp"

#include "wire/src/mutex.hpp"

#include <algorithm>

namespace qel::channel {

bool ChannelEntry::has_subscriber(uint64_t peer) const {
  wire::MutexLock lock(mu_);
  return subscribers_.contains(peer);
}

std::vector<uint64_t> ChannelEntry::subscribers() const {
  wire::MutexLock lock(mu_);
  std::vector<uint64_t> out(subscribers_.begin(), subscribers_.end());
  std::sort(out.begin(), out.end());
  return out;
}

ChannelEntry::Group ChannelEntry::group(const std::string& name) const {
  wire::MutexLock lock(mu_);
  auto it = groups_.find(name);
  return it == groups_.end() ? nullptr : it->second;
}

bool ChannelEntry::empty() const {
  wire::MutexLock lock(mu_);
  return subscribers_.empty() && groups_.empty();
}

void ChannelEntry::update_entry(uint64_t peer) {
  wire::MutexLock lock(mu_);
  evict_locked(peer);
}

void ChannelEntry::evict_locked(uint64_t peer) {
  if (subscribers_.erase(peer) > 0) return;
  for (auto it = groups_.begin(); it != groups_.end(); ++it) {
    const auto& list = *it->second;
    auto pos = std::find(list.begin(), list.end(), peer);
    if (pos == list.end()) continue;
    auto copy = std::make_shared<std::vector<uint64_t>>(list);
    const auto index = static_cast<size_t>(pos - list.begin());
    (*copy)[index] = copy->back();
    copy->pop_back();
    if (copy->empty()) {
      groups_.erase(it);
    } else {
      it->second = std::move(copy);
    }
    return;
  }
}

void ChannelRoster::add_to_peer(uint64_t peer, const wire::ChannelName& channel, uint64_t handle) {
  peers_.update(peer, [&](std::vector<Subscription>* subs, std::optional<std::vector<Subscription>>& insert) {
    Subscription s{channel, handle};
    if (!subs) {
      insert = std::vector<Subscription>{std::move(s)};
    } else if (std::find(subs->begin(), subs->end(), s) == subs->end()) {
      subs->push_back(std::move(s));
    }
    return 0;
  });
}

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
      auto& slot = e->groups_[group];
      auto list = slot ? std::make_shared<std::vector<uint64_t>>(*slot) : std::make_shared<std::vector<uint64_t>>();
      if (std::find(list->begin(), list->end(), peer) == list->end()) list->push_back(peer);
      slot = std::move(list);
    }
    if (!existing) insert = std::move(e);
    return 0;
  });
  add_to_peer(peer, channel, handle);
}

void ChannelRoster::insert(uint64_t peer, const wire::ChannelName& channel,
                           const std::optional<std::string_view>& group) {
  channels_.update(channel.str(), [&](std::shared_ptr<ChannelEntry>* existing,
                                      std::optional<std::shared_ptr<ChannelEntry>>& insert) {
    std::shared_ptr<ChannelEntry> e = existing ? *existing : std::make_shared<ChannelEntry>();
    {
      wire::MutexLock lock(e->mu_);
      bool placed = false;
      if (!group) {
        placed = e->subscribers_.contains(peer);
      } else if (auto it = e->groups_.find(std::string(*group)); it != e->groups_.end()) {
        placed = std::find(it->second->begin(), it->second->end(), peer) != it->second->end();
      }
      if (!placed) {
        e->evict_locked(peer);
        if (!group) {
          e->subscribers_.insert(peer);
        } else {
          auto& slot = e->groups_[std::string(*group)];
          auto list = slot ? std::make_shared<std::vector<uint64_t>>(*slot) : std::make_shared<std::vector<uint64_t>>();
          list->push_back(peer);
          slot = std::move(list);
        }
      }
    }
    if (!existing) insert = std::move(e);
    return 0;
  });
  peers_.update(peer, [&](std::vector<Subscription>* subs, std::optional<std::vector<Subscription>>& insert) {
    Subscription s{channel, kPeerSubscriptionHandle};
    if (!subs) {
      insert = std::vector<Subscription>{std::move(s)};
    } else if (std::none_of(subs->begin(), subs->end(), [&](const Subscription& x) { return x.channel == channel; })) {
      subs->push_back(std::move(s));
    }
    return 0;
  });
}

void ChannelRoster::remove(const Subscription& subscription, uint64_t peer) {
  const std::string& name = subscription.channel.str();
  if (auto e = entry(name)) e->update_entry(peer);
  peers_.with_write(peer, [&](auto& map, const auto& k) {
    auto it = map.find(k);
    if (it == map.end()) return;
    auto& subs = it->second;
    auto pos = std::find(subs.begin(), subs.end(), subscription);
    if (pos != subs.end()) subs.erase(pos);
    if (subs.empty()) map.erase(it);
  });
  // Subscribing fills an entry under this shard's lock, so an entry seen empty here stays empty.
  channels_.with_write(name, [&](auto& map, const auto& k) {
    auto it = map.find(k);
    if (it != map.end() && it->second->empty()) map.erase(it);
  });
}

std::vector<Subscription> ChannelRoster::remove_peer(uint64_t peer) {
  std::vector<Subscription> subs;
  peers_.with_write(peer, [&](auto& map, const auto& k) {
    auto it = map.find(k);
    if (it == map.end()) return;
    subs = std::move(it->second);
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

std::shared_ptr<ChannelEntry> ChannelRoster::entry(std::string_view channel) const {
  return channels_.get(std::string(channel)).value_or(nullptr);
}

std::vector<Subscription> ChannelRoster::subscriptions_of(uint64_t peer) const {
  return peers_.get(peer).value_or(std::vector<Subscription>{});
}

bool ChannelRoster::has_peer(uint64_t peer) const { return peers_.with_read(peer, [](const auto&) {}); }

bool ChannelRoster::holds(uint64_t peer, std::string_view channel) const {
  bool found = false;
  peers_.with_read(peer, [&](const std::vector<Subscription>& subs) {
    found = std::any_of(subs.begin(), subs.end(), [&](const Subscription& s) { return s.channel.view() == channel; });
  });
  return found;
}

size_t ChannelRoster::channel_count(uint64_t peer) const {
  size_t n = 0;
  peers_.with_read(peer, [&](const std::vector<Subscription>& subs) { n = subs.size(); });
  return n;
}

}  // namespace qel::channel

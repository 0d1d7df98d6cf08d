/*
 * Registers a subscriber in the node's channel tables and, when the last shared reference goes,
 * undoes that registration. subscribe appends to the channel's list, claims the name only if it is
 * free and raises the registration counter. The destructor calls release, which removes the
 * element and name, raises the counter again and drains the call and task lists under mu_. It then
 * completes those calls, and the node's calls owned by this subscriber, with OwnerDropped, running
 * the gathered completions after every lock is let go.
 */
#include "src/adapter/qel/mesh/delivery/channel_subscription.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/mutex.hpp"

#include <algorithm>
#include <utility>

namespace qel::mesh {

namespace {

// One outcome value shared by every completion made during release.
const pelorin::CallOutcome kOwnerDropped = pelorin::CallOutcome::of(pelorin::CallOutcome::Kind::OwnerDropped);

// The lambda always reports a change, so watchers wake on each registration and release.
void raise(runtime::watch::Sender<uint64_t>& counter) {
  counter.send_if_modified([](uint64_t& v) {
    ++v;
    return true;
  });
}

// Completes one call of the subscription's own list with OwnerDropped.
void drop_call(const SubscriptionCall& call, uint64_t owner, pelorin::CallCompletions& completions) {
  // A caller node already gone, or a table that no longer holds the key, falls through to
  // signalling the caller directly.
  if (const std::shared_ptr<NodeEntry> entry = call.caller_node.lock()) {
    wire::MutexLock lock(entry->mutex);
    if (entry->pending.calls.contains(call.key)) {
      pelorin::complete_pending_call(entry->pending, call.key, owner, kOwnerDropped, completions);
      return;
    }
  }
  if (call.signal) completions.add(call.signal, nullptr, kOwnerDropped);
}

}  // namespace

std::shared_ptr<ChannelSubscription> ChannelSubscription::subscribe(SubscriptionNode node, uint16_t channel_key,
                                                                    uint64_t subscriber_id, std::string name,
                                                                    std::shared_ptr<SubscriberSink> sink) {
  if (node.registry == nullptr || !sink) bug("a channel subscription needs its node's registry and a sink");
  const DeliveryTables& d = node.delivery;
  // Two registrations with the same id and sink both append; release then removes only the first
  // match.
  d.subscribers->update(channel_key, [&](std::vector<ChannelSubscriber>* list,
                                         std::optional<std::vector<ChannelSubscriber>>& insert) {
    if (list != nullptr) {
      list->push_back(ChannelSubscriber{subscriber_id, sink});
    } else {
      insert = std::vector<ChannelSubscriber>{ChannelSubscriber{subscriber_id, sink}};
    }
    return 0;
  });
  // An existing holder keeps the name unchanged, so release later erases it only for the id
  // recorded there.
  d.channel_names->update(name, [&](uint64_t* holder, std::optional<uint64_t>& insert) {
    if (holder == nullptr) insert = subscriber_id;
    return 0;
  });
  raise(*d.registrations);
  return std::shared_ptr<ChannelSubscription>(
      new ChannelSubscription(std::move(node), channel_key, subscriber_id, std::move(name), std::move(sink)));
}

ChannelSubscription::ChannelSubscription(SubscriptionNode node, uint16_t channel_key, uint64_t subscriber_id,
                                         std::string name, std::shared_ptr<SubscriberSink> sink)
    : node_(std::move(node)),
      channel_key_(channel_key),
      subscriber_id_(subscriber_id),
      name_(std::move(name)),
      sink_(std::move(sink)) {}

ChannelSubscription::~ChannelSubscription() { release(); }

void ChannelSubscription::add_call(SubscriptionCall call) {
  wire::MutexLock lock(mu_);
  calls_.push_back(std::move(call));
}

void ChannelSubscription::adopt_task(runtime::JoinHandle<void> task) {
  wire::MutexLock lock(mu_);
  tasks_.push_back(std::move(task));
}

void ChannelSubscription::release() {
  const DeliveryTables& d = node_.delivery;
  pelorin::CallCompletions completions;  // runs last, after every lock below
  std::shared_ptr<SubscriberSink> removed;

  // 1. The subscriber element; the channel's entry when none is left.
  const bool emptied = d.subscribers->with_write(channel_key_, [&](auto& map, const auto& key) {
    const auto it = map.find(key);
    if (it == map.end()) return false;
    auto& list = it->second;
    const auto mine = std::find_if(list.begin(), list.end(), [&](const ChannelSubscriber& s) {
      return s.id == subscriber_id_ && s.sink == sink_;
    });
    if (mine == list.end()) return false;
    removed = std::move(mine->sink);
    list.erase(mine);
    return list.empty();
  });
  // The second lock re-checks that the list is still empty, since another subscribe may have
  // appended between the two locks.
  if (emptied) {
    d.subscribers->with_write(channel_key_, [&](auto& map, const auto& key) {
      const auto it = map.find(key);
      if (it != map.end() && it->second.empty()) map.erase(it);
    });
  }
  // Dropping the sink here, outside any table lock, lets its destructor take those locks.
  removed.reset();

  // 2. The name, unless another subscriber holds it.
  d.channel_names->with_write(name_, [&](auto& map, const auto& key) {
    const auto it = map.find(key);
    if (it != map.end() && it->second == subscriber_id_) map.erase(it);
  });

  // 3. The registration-change counter.
  raise(*d.registrations);

  // 4. The subscription's own calls.
  std::vector<SubscriptionCall> calls;
  std::vector<runtime::JoinHandle<void>> tasks;
  {
    wire::MutexLock lock(mu_);
    // The lists are swapped out under mu_ and handled without it, so drop_call takes node locks
    // without holding mu_.
    calls = std::exchange(calls_, {});
    tasks = std::exchange(tasks_, {});
  }
  for (const SubscriptionCall& call : calls) drop_call(call, subscriber_id_, completions);

  // 5. The node's calls owned by this subscriber.
  if (const std::shared_ptr<NodeEntry> entry = node_.registry->get(node_.instance)) {
    wire::MutexLock lock(entry->mutex);
    pelorin::complete_pending_calls_where(
        entry->pending, [&](const pelorin::PendingCall& c) { return c.owner == subscriber_id_; }, kOwnerDropped,
        completions);
  }

  // 6. The tasks go with `tasks`, detached; the completions run after it.
  completions.run();
}

}  // namespace qel::mesh

#pragma once
// A channel subscription: what makes event data of one channel reach a local consumer's sink. It
// is shared by its holders; when the last one lets go, its release takes back everything it
// registered in the node, in this order:
//   1. its element (same subscriber id and sink) in the channel's subscriber list, later elements
//      keeping their order; the channel's entry goes when the list is left empty;
//   2. its channel name, when the name table still gives it to this subscriber id;
//   3. the registration-change counter is raised by one (its watchers woken);
//   4. every call waiting in the subscription's own call list completes with OwnerDropped: through
//      the caller node's pending-call table while that node's entry lives (the owner check applies;
//      a call the table no longer holds gets the outcome directly), otherwise directly;
//   5. every call of the node's registry entry not yet completed whose owner is this subscriber id
//      completes with OwnerDropped;
//   6. the background tasks are detached.
//
// Thread-safety: each table is changed under its own lock, one at a time; sinks are released and
// completions run after every lock is let go, so a completion may take those locks again. The
// release runs on the thread that drops the last reference.

#include "src/adapter/qel/mesh/delivery/delivery_tables.hpp"
#include "src/adapter/qel/mesh/core/node_registry.hpp"
#include "src/adapter/qel/pelorin/pending_call_table.hpp"
#include "src/runtime/task.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qel::mesh {

// A call made on behalf of a subscription: the caller node's registry entry, the call's key in
// that entry's table and the caller's signal.
struct SubscriptionCall {
  std::weak_ptr<NodeEntry> caller_node;
  pelorin::PendingCallKey key;
  std::shared_ptr<pelorin::CallSignal> signal;
};

// What a subscription's release reaches in its node.
struct SubscriptionNode {
  DeliveryTables delivery;
  NodeRegistry* registry = nullptr;  // the registry that holds the node's entry
  uint64_t instance = 0;             // the node's instance number
};

class ChannelSubscription {
 public:
  // Registers `sink` as subscriber `subscriber_id` of channel `channel_key` (appended to the list)
  // under `name` (kept in the name table unless another subscriber registered it), raises the
  // registration-change counter and returns the registered subscription. `registry` must be set
  // and outlive the subscription.
  static std::shared_ptr<ChannelSubscription> subscribe(SubscriptionNode node, uint16_t channel_key,
                                                        uint64_t subscriber_id, std::string name,
                                                        std::shared_ptr<SubscriberSink> sink);

  ChannelSubscription(const ChannelSubscription&) = delete;
  ChannelSubscription& operator=(const ChannelSubscription&) = delete;
  ~ChannelSubscription();

  uint16_t channel_key() const noexcept { return channel_key_; }
  uint64_t subscriber_id() const noexcept { return subscriber_id_; }
  const std::string& name() const noexcept { return name_; }

  // Adds a call to the subscription's own list.
  void add_call(SubscriptionCall call);
  // Keeps a background task of the subscription; detached by the release.
  void adopt_task(runtime::JoinHandle<void> task);

 private:
  ChannelSubscription(SubscriptionNode node, uint16_t channel_key, uint64_t subscriber_id, std::string name,
                      std::shared_ptr<SubscriberSink> sink);
  void release();

  const SubscriptionNode node_;
  const uint16_t channel_key_;
  const uint64_t subscriber_id_;
  const std::string name_;
  const std::shared_ptr<SubscriberSink> sink_;
  wire::Mutex mu_;
  std::vector<SubscriptionCall> calls_ QEL_GUARDED_BY(mu_);
  std::vector<runtime::JoinHandle<void>> tasks_ QEL_GUARDED_BY(mu_);
};

}  // namespace qel::mesh

#pragma once
// The relay side of sensing deliveries: when this node relays a stream to further subscribers it
// keeps, per relayed stream, a registration (the last delivery decided and a continuity lease), a
// subscription table of the downstream subscribers, their pacing, and a replay guard of the
// deliveries already seen.
//
// `register_subscriber` adds or refreshes a downstream subscriber and, when the subscriber is new
// to a stream that already has a delivery, hands back that delivery as a replay (the subscriber is
// then counted as served with it). `decide_delivery` turns one verified delivery into the list of
// subscribers that are to receive it now: none for a stream without registration or a delivery
// the guard does not find fresh; a subscriber is served when it was never served, the status
// changed, or its pace allows; otherwise it is marked suppressed.
//
// A plain value: it lives in the relay state behind the relay-state mutex.

#include "src/adapter/qel/behavior/sensing/attestation.hpp"
#include "src/adapter/qel/behavior/sensing/continuity.hpp"
#include "src/adapter/qel/behavior/sensing/delivery_state.hpp"
#include "src/adapter/qel/behavior/sensing/replay_guard.hpp"
#include "src/adapter/qel/behavior/sensing/table.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qel::sensing {

struct DeliveryRegistration {
  std::optional<DeliverySummary> last;
  ContinuityRecord continuity;
};

// One subscriber that is to receive a delivery.
struct DeliveryDecision {
  SensingSubscriber subscriber = SensingSubscriber::local();
  SensingKey key;
  DeliverySummary summary;
  bool paced = false;  // the registration's lease is Paced after this delivery

  friend bool operator==(const DeliveryDecision&, const DeliveryDecision&) = default;
};

struct Replay {
  SensingSubscriber subscriber = SensingSubscriber::local();
  DeliverySummary delivery;
};

struct RegisterOutcome {
  UpsertOutcome upsert;
  std::optional<Replay> replay;
};

struct DeliveryTable {
  explicit DeliveryTable(uint64_t subscriber_limit, uint32_t multiplier)
      : subscriptions(subscriber_limit), multiplier(multiplier) {}

  DeliveryReplayGuard seen;
  SensingTable subscriptions;
  std::map<SensingKey, DeliveryRegistration, SensingKeyByNode> registrations;  // a node's streams one range
  SubscriberStates states;
  uint32_t multiplier;
  uint64_t states_visited = 0;  // pacing states the prunes looked at, since the table was made

  RegisterOutcome register_subscriber(const SensingKey& key, const SensingSubscriber& subscriber, Duration interval,
                                      const Key32& scope, Duration ttl, MonoTime now);
  std::vector<DeliveryDecision> decide_delivery(MonoTime now, const DeliverySummary& summary, bool paced);
  // Removes every pacing state whose subscriber holds no subscription to its stream any more, or
  // one that has expired at now.
  void prune_states(MonoTime now);
  // The same for the pacing states of one stream only.
  void prune_states(const SensingKey& key, MonoTime now);
};

}  // namespace qel::sensing

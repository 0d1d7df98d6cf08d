/*
 * Reads and retires relayed interests in a RelayState. clone_controlled_interest returns a copy of
 * a held record. retire_relayed_stream drops one stream's registration and the run of subscriber
 * states that starts at first_subscriber_of(key). It then forgets the relayed interest only if no
 * active node's stream still has an effective interval at now.
 */
#include "src/adapter/qel/behavior/sensing/relay_state.hpp"

namespace qel::sensing {

std::optional<InterestRecord> clone_controlled_interest(const RelayState& relay, const std::string& name,
                                                        const Key32& interest_key) {
  const auto it = relay.interests.find({name, interest_key});
  if (it == relay.interests.end()) return std::nullopt;
  return it->second.record;
}

void retire_relayed_stream(RelayState& relay, const SensingKey& key, MonoTime now) {
  DeliveryTable& d = relay.deliveries;
  d.registrations.erase(key);
  auto state = d.states.lower_bound(first_subscriber_of(key));
  while (state != d.states.end() && state->first.key == key) state = d.states.erase(state);
  const auto it = relay.interests.find({key.name, key.interest_key});
  if (it == relay.interests.end()) return;
  for (uint64_t n : it->second.active) {
    if (d.subscriptions.effective_interval(SensingKey{key.name, key.interest_key, n}, now)) return;
  }
  relay.interests.erase(it);
}

}  // namespace qel::sensing

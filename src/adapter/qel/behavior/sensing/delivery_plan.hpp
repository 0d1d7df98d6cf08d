#pragma once
// Planning the relayed interests of one capability name against a fresh set of candidates.
//
// For each relayed interest of the name the controller selects again. Active nodes still selected
// (as primary or standby) stay active; the others are retired (their relay subscriptions and
// registration go, and the stream is listed for release). New primaries are added only while fewer
// nodes are active than the selection has primaries, each only when the downstream subscribers
// carried over from the interest's active streams leave its stream with a live subscriber; a
// carried subscriber that no kept stream holds is registered on the first kept stream that
// accepts it. An interest left without an active node is dropped; a controller refusal leaves an
// interest as it was.
//
// Pure over the relay state; the caller holds the relay-state mutex. Applying the plan (the sends,
// the node's own subscriptions) is the mesh's.

#include "src/adapter/qel/behavior/sensing/controller.hpp"
#include "src/adapter/qel/behavior/sensing/relay_state.hpp"
#include "wire/src/clock.hpp"

#include <span>
#include <string>
#include <vector>

namespace qel::sensing {

struct StreamAssignment {
  SensingKey key;
  SensingInterest interest;
};

struct SensingPlan {
  std::vector<SensingKey> releases;           // in the order they were retired
  std::vector<StreamAssignment> assignments;  // in the order they were added
  bool changed = false;                       // an active or standby list changed, or an interest went
};

// The key every tag of a `Tags` target must be carried under, and the scope of registrations: the
// organisation's audience key for an organisation-scoped interest, else its scope.
Key32 match_root_of(const ControlledInterest& interest);

SensingPlan plan_sensing_deliveries(RelayState& relay, const std::string& name,
                                    std::span<const SensingCandidate> candidates, MonoTime now);

}  // namespace qel::sensing

#pragma once
// What a node keeps for hole punching: the traversal requests it made and waits on (by target),
// the punch confirmations it waits for (by the node that is to hear its punch), the introducer's
// per-requester request windows and the target's per-introducer introduction windows (swept by
// the node's periodic sweep), and the count of target-role punches in flight.
//
// A value of shared handles: a copy shares the tables. The maps lock one shard per access; the
// counters are atomics.

#include "src/adapter/qel/mesh/traversal/rate_window.hpp"
#include "src/adapter/qel/mesh/traversal/traversal_message.hpp"
#include "src/runtime/oneshot.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/sharded_map.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <variant>

namespace qel::mesh {

// What an introducer answered a punch request with.
using TraversalAnswer = std::variant<Introduction, RefusalReason>;

struct PendingTraversal {
  uint64_t introducer = 0;
  uint32_t request_id = 0;
  runtime::oneshot::Sender<TraversalAnswer> reply;
};

struct PendingConfirmation {
  uint64_t relay = 0;  // the introducer expected to pass the confirmation on
  runtime::oneshot::Sender<PunchConfirmation> reply;
};

struct TraversalCounters {
  std::atomic<uint64_t> refusals_sent{0};          // tag 4 sent as introducer
  std::atomic<uint64_t> introductions_sent{0};     // pairs of tag 2 sent as introducer
  std::atomic<uint64_t> confirmations_relayed{0};
  std::atomic<uint64_t> forged_confirmations{0};   // origin other than the sending peer: not relayed
  std::atomic<uint64_t> introductions_refused{0};  // unsolicited, refused by the target role
  std::atomic<uint64_t> punches_refused{0};        // an address not believed to be the peer's
  std::atomic<uint64_t> punches_started{0};
};

struct TraversalTables {
  std::shared_ptr<wire::ShardedMap<uint64_t, PendingTraversal>> requests;         // target -> request
  std::shared_ptr<wire::ShardedMap<uint64_t, PendingConfirmation>> confirmations;  // origin -> waiter
  std::shared_ptr<RateWindowMap> request_windows;       // requester -> window
  std::shared_ptr<RateWindowMap> introduction_windows;  // introducer -> window
  std::shared_ptr<std::atomic<uint64_t>> punches_in_flight;
  std::shared_ptr<std::atomic<uint32_t>> next_request_id;
  std::shared_ptr<TraversalCounters> counters;

  static TraversalTables create() {
    return TraversalTables{std::make_shared<wire::ShardedMap<uint64_t, PendingTraversal>>(),
                           std::make_shared<wire::ShardedMap<uint64_t, PendingConfirmation>>(),
                           std::make_shared<RateWindowMap>(),
                           std::make_shared<RateWindowMap>(),
                           std::make_shared<std::atomic<uint64_t>>(0),
                           std::make_shared<std::atomic<uint32_t>>(1),
                           std::make_shared<TraversalCounters>()};
  }
};

}  // namespace qel::mesh

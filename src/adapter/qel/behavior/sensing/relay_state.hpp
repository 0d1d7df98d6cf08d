#pragma once
// The relay state: what a node keeps when it relays and plans sensing interests for others. The
// controller's limits, the interests it relays (each with the nodes serving it now and its
// standbys), and the delivery table of the relayed streams' downstream subscribers.
//
// A node starts without one; while none is installed every relay step is skipped. The slot is a
// mutex around the optional state: take it alone (never with another sensing lock held) and do
// not call out while holding it.

#include "src/adapter/qel/behavior/sensing/controller.hpp"
#include "src/adapter/qel/behavior/sensing/delivery_table.hpp"
#include "src/adapter/qel/behavior/sensing/interest.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::sensing {

// One interest as a subscriber asked for it: addressed to `node` (the stream's serving node; absent
// only in the copy a controlled interest keeps), at `interval`, for a lease of `ttl`.
struct InterestRecord {
  std::optional<uint64_t> node;
  Duration interval;
  Duration ttl;
  SensingInterest interest;
  bool org_scoped = false;
  Key32 org_key{};  // org_scoped: the organisation key; else the interest's owner root

  // A copy addressed to `node` at `interval` for `ttl`.
  InterestRecord addressed_to(uint64_t node_id, Duration at, Duration lease) const {
    InterestRecord copy = *this;
    copy.node = node_id;
    copy.interval = at;
    copy.ttl = lease;
    return copy;
  }
};

// One relayed interest.
struct ControlledInterest {
  InterestRecord record;           // record.interest is the interest itself
  std::vector<uint64_t> active;    // the nodes serving it now, in plan order
  std::vector<uint64_t> standbys;  // none of them in `active`

  bool org_scoped() const { return record.org_scoped; }
  const Key32& scope() const { return record.org_key; }
};

struct RelayState {
  RelayState(SensingController limits, uint64_t subscriber_limit, uint32_t multiplier)
      : controller(limits), deliveries(subscriber_limit, multiplier) {}

  SensingController controller;
  Duration lease_bound = Duration::from_secs(30);  // the longest lease a relayed interest is granted
  std::map<std::pair<std::string, Key32>, ControlledInterest> interests;
  DeliveryTable deliveries;
};

// A copy of the record the relayed interest (name, interest key) carries; none when it is not
// relayed.
std::optional<InterestRecord> clone_controlled_interest(const RelayState& relay, const std::string& name,
                                                        const Key32& interest_key);

// Ends the relaying of one stream: its registration and pacing states go, and so does its
// relayed interest unless a stream of it at another of the interest's active nodes still has a
// live downstream subscriber at now.
void retire_relayed_stream(RelayState& relay, const SensingKey& key, MonoTime now);

// The relay state's slot behind its own mutex; every call holds it for its own span only.
class SharedRelayState {
 public:
  // Runs `f(slot)` under the lock, where `slot` is the optional state (absent until installed), and
  // returns what it returns (never a reference into it).
  template <typename F>
  auto with(F&& f) {
    wire::MutexLock lock(mu_);
    return std::forward<F>(f)(state_);
  }

  bool installed() {
    wire::MutexLock lock(mu_);
    return state_.has_value();
  }
  // The relay's decisions for one verified delivery (`DeliveryTable::decide_delivery`); none while
  // no state is installed.
  std::vector<DeliveryDecision> decide_delivery(MonoTime now, const DeliverySummary& summary, bool paced) {
    wire::MutexLock lock(mu_);
    if (!state_) return {};
    return state_->deliveries.decide_delivery(now, summary, paced);
  }
  // Installs a fresh state, replacing any installed before.
  void install(SensingController limits, uint64_t subscriber_limit, uint32_t multiplier, Duration lease_bound) {
    wire::MutexLock lock(mu_);
    state_.emplace(limits, subscriber_limit, multiplier);
    state_->lease_bound = lease_bound;
  }

 private:
  wire::Mutex mu_;
  std::optional<RelayState> state_ QEL_GUARDED_BY(mu_);  // absent until installed
};

}  // namespace qel::sensing

#pragma once
// This node's own sensing interests: one interest, served by one addressed node (this node or
// another), at one interval, kept as the stream's `LocalInterest` subscription (leased for the
// node's longest interval, so the caller registers again to keep it).
//
// `register_local_interest` applies one change for the addressed node and says what is left to
// send:
//   Register  checks the interval (non-zero, at most the node's longest) and the root (the node's
//             sensing root, or the audience's key with the authority it was loaded under still
//             installed), subscribes, and then: for this node, admits the stream into the window
//             (a full window takes the subscription back; a window minimum above the interval
//             raises the stream's floor, deactivates the window entry when nobody is left, and
//             fails asking the caller to drop the registration); for another node, replays the
//             stream's latest delivery to the consumed lease once and asks the serving node at
//             most once per forward window: a kind-1 interest sent at once, or, under an
//             audience, a plan for `send_to_audience` (kind 4).
//   Keep      nothing.
//   Withdraw  ends the subscriptions of the interest at the addressed node; streams of other nodes
//             left without subscribers are listed for withdrawal in the plan.
// Only registrations of key kind 1 (an addressed node) do anything; any other kind gives an empty
// plan. Failures are values, never logged.
//
// Locks, never taken the other way: the caller's audience operation lock, `registration_lock`, the
// subscription table's mutex (the authority install lock inside it for the audience check); the
// delivery state's and window's mutexes one at a time. `send_to_audience` takes no sensing lock;
// run it after releasing the caller's lock. Sends are spawned or queued, never awaited.

#include "src/adapter/qel/behavior/sensing/org_audience.hpp"
#include "src/adapter/qel/mesh/org/authority_stamp.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_context.hpp"
#include "wire/src/result.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qel::mesh {

struct LocalInterestChange {
  enum class Kind : uint8_t { Register = 1, Keep = 2, Withdraw = 3 };

  Kind kind = Kind::Keep;
  std::shared_ptr<const sensing::SensingInterest> interest;  // Register and Withdraw
  Duration interval;                                         // Register: the requested interval

  static LocalInterestChange keep() { return {}; }
  static LocalInterestChange register_at(std::shared_ptr<const sensing::SensingInterest> i, Duration at) {
    return {Kind::Register, std::move(i), at};
  }
  static LocalInterestChange withdraw(std::shared_ptr<const sensing::SensingInterest> i) {
    return {Kind::Withdraw, std::move(i), {}};
  }
  // What removing an audience member asks of the registration.
  static LocalInterestChange of(const sensing::MemberRemoval& removal);
};

// What is left to send after a successful change.
struct LocalInterestPlan {
  std::vector<sensing::SensingKey> withdrawals;  // streams of other nodes a Withdraw cleared
  uint64_t node = 0;                             // the addressed node
  // Present when an organisation-scoped interest still has to go to `node`.
  std::shared_ptr<const sensing::SensingInterest> interest;
  Duration duration_c;  // the stream's effective interval
  Duration duration_d;  // the lease asked of the serving node: the node's longest interval
  bool queued = false;  // withdrawals leave through the node's send queue

  bool empty() const { return withdrawals.empty() && !interest; }
};

struct LocalInterestError {
  enum class Kind : uint8_t {
    SensingDisabled,      // "sensing is disabled"
    IntervalOutOfRange,   // "interval {} out of range (max {})"
    RootMismatch,         // "the interest's owner root is not this node's sensing root"
    AuthorityChanged,     // "the organisation authority changed"
    IntervalBelowFloor,   // "interval below the stream's floor {}"
    SubscriptionRefused,  // "the subscription table refused the subscription"
    WindowRefused,        // "the sensing window refused the stream"
  };

  Kind kind = Kind::SensingDisabled;
  Duration requested;              // IntervalOutOfRange
  Duration max;                    // IntervalOutOfRange
  Duration floor;                  // IntervalBelowFloor
  bool drop_registration = false;  // the caller retries once, then drops the registration

  std::string text() const;
  friend bool operator==(const LocalInterestError&, const LocalInterestError&) = default;
};

// An organisation audience with the authority state it was loaded under.
struct AudienceBinding {
  sensing::OrgAudience audience;
  AuthorityStamp stamp;
};

// `key_kind` is the kind of the registration key the caller works on; `org_scoped` its
// organisation-scope flag.
Result<LocalInterestPlan, LocalInterestError> register_local_interest(const SensingContext& ctx, uint8_t key_kind,
                                                                      uint64_t node, LocalInterestChange change,
                                                                      const AudienceBinding* audience, bool org_scoped);

// Sends what the plan lists: with an audience whose key is the interest's owner root and an
// interest addressed exactly to the plan's node, one kind-4 interest (through the send queue);
// then one kind-2 withdrawal per listed stream, to its serving node (queued or spawned as the plan
// says). Nothing is reported.
void send_to_audience(const SensingContext& ctx, LocalInterestPlan plan, const sensing::OrgAudience* audience);

}  // namespace qel::mesh

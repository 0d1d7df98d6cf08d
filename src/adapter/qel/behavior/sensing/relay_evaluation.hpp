#pragma once
// Relayed (kind-0) interests: a peer asks this node to choose the serving nodes of an interest.
//
// `evaluate_sensing_interest` checks the message (kind 0, sent by the node it names, an interest
// that opens, its owner root this node's sensing root) and hands it to `evaluate_interest`, which
// creates the relayed interest on first sight (primaries and standbys from the controller) or
// leaves an existing one as it stands, and registers the sender as a downstream subscriber of the
// stream of every active node. Nothing changes before every check has passed; each refusal moves
// the statistics the way its code says.
//
// Pure functions over the relay state: the caller holds the relay-state mutex for each call.

#include "src/adapter/qel/behavior/sensing/commitment.hpp"
#include "src/adapter/qel/behavior/sensing/controller.hpp"
#include "src/adapter/qel/behavior/sensing/relay_state.hpp"
#include "src/adapter/qel/behavior/sensing/sensing_stats.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qel::sensing {

struct EvaluationOutcome {
  enum class Code : uint8_t {
    TooManyMatches = 0,   // the controller's refusal (`numbers`)
    NoneAccepted = 1,     // "no serving node accepted the subscriber"
    OverMax = 2,          // the controller's refusal (`numbers`)
    ScopeConflict = 3,    // "the relayed interest is held under another scope"
    NotRelayable = 5,     // "the message is not a relayable interest"
    NodeMismatch = 6,     // "the message names node {:x}, sent by {:x}" (`numbers`)
    BadConstraints = 7,   // "constraints refused (code {}, {} bytes)" (`numbers`)
    BadKey = 8,           // "interest key refused (code {})" (`numbers`)
    RootMismatch = 9,     // "owner root refused (detail {})"
  };

  Code code = Code::NotRelayable;
  std::pair<uint64_t, uint64_t> numbers{};  // as the code says
  uint8_t detail = 0;                       // RootMismatch: 0, 1 or 2

  std::string text() const;
  friend bool operator==(const EvaluationOutcome&, const EvaluationOutcome&) = default;
};

struct RelayEvaluation {
  std::string name;
  Key32 interest_key{};
  std::vector<uint64_t> nodes;     // the active nodes the sender was registered with, in order
  std::vector<uint64_t> accepted;  // those whose registration was accepted
  std::vector<Replay> replays;     // last deliveries handed back by the registrations
  bool created = false;            // the relayed interest was created by this evaluation
};

// Registers `sender` with the relayed interest `interest` (created when absent), at interval `c`
// for a lease of `d`. Refusals: the controller's (0, 2), NoneAccepted (the interest is forgotten
// when no active stream has a subscriber left), ScopeConflict.
Result<RelayEvaluation, EvaluationOutcome> evaluate_interest(RelayState& relay, const SensingInterest& interest,
                                                             uint64_t sender, Duration c, Duration d,
                                                             std::span<const SensingCandidate> candidates,
                                                             MonoTime now);

// The checks of a received kind-0 message and then `evaluate_interest` with its interval and the
// lease min(duration_d, the relay's lease bound). `expected_root` stands for the root the message
// must carry; `root` is this node's sensing root.
Result<RelayEvaluation, EvaluationOutcome> evaluate_sensing_interest(RelayState& relay, const SensingMessage& message,
                                                                     uint64_t sender, const Key32& expected_root,
                                                                     const Key32& root, SensingStats& stats,
                                                                     std::span<const SensingCandidate> candidates,
                                                                     MonoTime now);

// Whether the relay would plan the kind-0 `message` afresh: it opens to an interest that the relay
// does not hold (only then does `evaluate_sensing_interest` read its candidates). Counts nothing.
bool needs_candidates(const RelayState& relay, const SensingMessage& message);

// For each accepted node in order whose stream (name, interest key, node) has an effective
// interval in `subscriptions` at now: the node and that interval.
std::vector<std::pair<uint64_t, Duration>> relay_targets(std::span<const uint64_t> accepted,
                                                         const SensingTable& subscriptions, const std::string& name,
                                                         const Key32& interest_key, MonoTime now);

}  // namespace qel::sensing

#pragma once
// The runtime's one record of what it believes about the cluster, and the fold that moves it on
// by one event.
//
// `apply` reads "now" as the state's `now` (the time of the last tick) when present, else the
// clock; a `Tick` always reads the clock, stores it in `now` and expires what is due at or before
// it (avoid entries, daemon restart gates, a freeze). Deadlines that operators set (a freeze's ttl,
// a drain window) saturate at the latest representable instant instead of overflowing. Removals
// that name no entry change nothing.
//
// Single writer: only the event-loop task applies events and reads the state (reconcile and the
// snapshot builder run on that task). No lock guards it.

#include "src/adapter/qel/grivix/action.hpp"
#include "src/adapter/qel/grivix/daemon_record.hpp"
#include "src/adapter/qel/grivix/event.hpp"
#include "src/adapter/qel/grivix/maintenance.hpp"
#include "src/adapter/qel/grivix/node_report.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/crypto/siphash.hpp"
#include "wire/src/duration.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel::grivix {

// A daemon as the state keys it: registered name and id.
struct DaemonKey {
  std::string name;
  uint64_t id = 0;
  friend bool operator==(const DaemonKey&, const DaemonKey&) = default;
};

struct DaemonKeyHasher {
  wire::SipHasher sip;
  std::size_t operator()(const DaemonKey& key) const { return sip(static_cast<uint64_t>(sip(key.name)) ^ key.id); }
};

template <typename V>
using U64Map = std::unordered_map<uint64_t, V, wire::SipHasher>;
template <typename V>
using DaemonMap = std::unordered_map<DaemonKey, V, DaemonKeyHasher>;

// A peer the local node avoids, and until when.
struct AvoidEntry {
  std::string reason;
  MonoTime until{};
  friend bool operator==(const AvoidEntry&, const AvoidEntry&) = default;
};

struct MemberList {
  std::vector<uint64_t> members;
  uint64_t tag = 0;
  friend bool operator==(const MemberList&, const MemberList&) = default;
};

struct ChainNode {  // (chain, victim) of a forced eviction, (chain, target) of a forced cutover
  uint64_t chain = 0;
  uint64_t node = 0;
  friend bool operator==(const ChainNode&, const ChainNode&) = default;
};

struct GrivixState {
  std::vector<ChainNode> pending_evictions;  // forced evictions, consumed by reconcile
  std::vector<ChainNode> pending_cutovers;   // forced cutovers, consumed by reconcile
  NodeMaintenanceState maintenance;          // the local node's
  std::optional<MonoTime> now;               // the last tick's time
  std::optional<MonoTime> freeze_until;      // a freeze is in effect while this lies after `now`
  DaemonMap<DaemonRecord> daemons;
  U64Map<std::set<uint64_t>> chain_holders;  // chain -> nodes holding a replica
  U64Map<uint64_t> chain_leaders;            // chain -> elected leader
  U64Map<wire::Duration> node_rtt;
  U64Map<uint8_t> node_health;
  U64Map<uint8_t> node_maintenance;  // node -> index of its last known maintenance state
  U64Map<NodeReport> node_reports;
  U64Map<MemberList> member_lists;
  U64Map<AvoidEntry> avoid_list;                   // peer -> why and until when it is avoided
  DaemonMap<MonoTime> restart_backoff_emitted;     // kept by reconcile
  U64Map<MonoTime> chain_last_eviction;            // kept by reconcile
  std::deque<QueuedAction> action_log;             // kept by the event loop

  // Folds one event in. `local_node` is the runtime's own node id. Signed and ICE commands are
  // left alone here: only the commit path, once it has verified one, applies it as `Admin`.
  void apply(const GrivixEvent& event, uint64_t local_node, const Clock& clock);

  // Whether a freeze is in effect at `at`.
  bool frozen_at(MonoTime at) const { return freeze_until && at < *freeze_until; }

 private:
  MonoTime now_or(const Clock& clock) const { return now ? *now : clock.now(); }

  void tick(MonoTime at);
  void daemon_event(const GrivixEvent::DaemonEvent& e);
  void admin(const AdminEvent& command, uint64_t local_node, MonoTime at);
  void maintenance_transition(const GrivixEvent::MaintenanceTransition& e, uint64_t local_node);
};

}  // namespace qel::grivix
